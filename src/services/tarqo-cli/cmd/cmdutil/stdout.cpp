#include "services/tarqo-cli/cmd/cmdutil/stdout.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "utils/osfile.h"
#include "utils/sprintf.h"
#include "utils/terminal.h"

namespace tarqo::cmdutil {

namespace {

constexpr size_t kCollect = 64 * 1024;

CheckedOutput*& Installed() {
  static CheckedOutput* out = nullptr;
  return out;
}

}  // namespace

CheckedOutput::CheckedOutput(int fd, bool closed)
    : fd_(fd), closed_(closed), terminal_(!closed && ::isatty(fd) == 1) {}

void CheckedOutput::Append(const char* s, size_t n) {
  if (n == 0) return;
  std::lock_guard lock(mu_);
  if (errno_ != 0) return;
  if (closed_) {
    // Nothing reaches a descriptor that was closed; a command that prints
    // nothing still succeeds.
    errno_ = EBADF;
    return;
  }
  pending_.append(s, n);
  if (terminal_ || pending_.size() >= kCollect) Drain();
}

void CheckedOutput::Drain() {
  size_t off = 0;
  while (off < pending_.size() && errno_ == 0) {
    ssize_t n = ::write(fd_, pending_.data() + off, pending_.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A standard output left non-blocking by another program: wait for room.
      pollfd p{fd_, POLLOUT, 0};
      (void)::poll(&p, 1, -1);
    } else {
      errno_ = n < 0 ? errno : EIO;
    }
  }
  pending_.clear();
}

Error CheckedOutput::Err() {
  std::lock_guard lock(mu_);
  Drain();
  if (errno_ == 0 || errno_ == EPIPE) return {};
  return Errorf("writing the output: %s", ErrnoText(errno_));
}

CheckedOutput::int_type CheckedOutput::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  Append(&ch, 1);
  return c;
}

std::streamsize CheckedOutput::xsputn(const char* s, std::streamsize n) {
  if (n > 0) Append(s, static_cast<size_t>(n));
  return n;
}

int CheckedOutput::sync() {
  std::lock_guard lock(mu_);
  Drain();
  return 0;
}

void InstallCheckedStdout() {
  const bool closed = ::fcntl(1, F_GETFD) == -1;
  while (::fcntl(0, F_GETFD) == -1 || ::fcntl(1, F_GETFD) == -1 || ::fcntl(2, F_GETFD) == -1) {
    int fd = ::open("/dev/null", O_RDWR);
    if (fd < 0) break;
    if (fd > 2) {
      ::close(fd);
      break;
    }
  }
  // Never destroyed: output written while the process ends still goes through it.
  Installed() = new CheckedOutput(1, closed);
  std::cout.rdbuf(Installed());
}

Error FlushStdout() {
  if (Installed() == nullptr) return {};
  std::cout.flush();
  return Installed()->Err();
}

std::streamsize EscapedOutput::xsputn(const char* s, std::streamsize n) {
  if (n <= 0) return 0;
  // A whole text at a time (a string written with << comes in one piece),
  // so that a character of several bytes is seen whole.
  const std::string shown = EscapeTerminal(std::string_view(s, static_cast<size_t>(n)), Layout::Kept);
  std::string_view rest = shown;
  while (!rest.empty()) {
    ssize_t w = ::write(fd_, rest.data(), rest.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;  // as for an unwritable standard error: nothing else to tell it to
    rest.remove_prefix(static_cast<size_t>(w));
  }
  return n;
}

EscapedOutput::int_type EscapedOutput::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  xsputn(&ch, 1);
  return c;
}

void InstallEscapedStderr() {
  // Never destroyed, as the checked standard output.
  static auto* escaped = new EscapedOutput(2);
  std::cerr.rdbuf(escaped);
}

}  // namespace tarqo::cmdutil
