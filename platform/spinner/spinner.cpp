/*
 * Draws an animation from a background thread, with mu_ guarding the options, the active flag and
 * the thread handle. Start launches Run, which redraws the line and sleeps until the interval ends
 * or a stop is requested; Stop ends the thread and only then cleans up the line. The mutex is also
 * held while writing, so output from different methods does not mix.
 */
#include "spinner/spinner.h"

#include <unistd.h>

#include <cerrno>

#include "utils/terminal.h"

namespace spinner {

Spinner::Spinner(Options opts) : opts_(std::move(opts)) {
  // Run takes the frame index modulo the number of frames, so the list must not be empty.
  if (opts_.frames.empty()) opts_.frames = {"|", "/", "-", "\\"};
  // The texts often name things from outside (a pod, a URL): drawn as every
  // message is shown, on the one line the spinner owns.
  opts_.prefix = tarqo::ShownText(opts_.prefix, tarqo::Layout::Escaped);
  opts_.suffix = tarqo::ShownText(opts_.suffix, tarqo::Layout::Escaped);
  opts_.finalMsg = tarqo::ShownText(opts_.finalMsg);
}

// Restores the line and the cursor when the owner has not called Stop.
Spinner::~Spinner() { Stop(); }

void Spinner::Write(const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(opts_.fd, s.data() + off, s.size() - off);
    if (n < 0) {
      // An interrupted write is repeated and a partial one continued; other errors drop the rest
      // of the text.
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<size_t>(n);
  }
}

void Spinner::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (active_ || !::isatty(opts_.fd)) return;
  active_ = true;
  if (opts_.hideCursor) Write("\033[?25l");
  // The new thread blocks on mu_ until Start returns, so it draws after the cursor is hidden.
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void Spinner::Run(std::stop_token stop) {
  size_t i = 0;
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop.stop_requested()) {
    Write("\r\033[K" + opts_.prefix + opts_.frames[i % opts_.frames.size()] + opts_.suffix);
    ++i;
    // The wait releases mu_, which lets SetSuffix, Active and Stop in. The constant false
    // predicate keeps a spurious wake-up from drawing early.
    wake_.wait_for(lock, stop, opts_.interval, [] { return false; });
  }
}

void Spinner::Stop() {
  std::jthread running;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!active_) return;
    active_ = false;
    // Taking the thread out under the lock leaves a second concurrent Stop nothing to join. The
    // join comes after the unlock, because Run needs mu_ to leave its wait and would otherwise
    // deadlock.
    running = std::move(thread_);
  }
  running.request_stop();
  running.join();
  std::lock_guard<std::mutex> lock(mu_);
  Write("\r\033[K");
  if (opts_.hideCursor) Write("\033[?25h");
  if (!opts_.finalMsg.empty()) Write(opts_.finalMsg);
}

bool Spinner::Active() const {
  std::lock_guard<std::mutex> lock(mu_);
  return active_;
}

void Spinner::SetSuffix(std::string suffix) {
  std::lock_guard<std::mutex> lock(mu_);
  opts_.suffix = tarqo::ShownText(suffix, tarqo::Layout::Escaped);
}

}  // namespace spinner
