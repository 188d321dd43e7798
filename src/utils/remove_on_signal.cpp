#include "utils/remove_on_signal.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "utils/fsops.h"

namespace tarqo {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// A path to remove, one (with back) to rename back there, or an undo.
struct Entry {
  std::string path;
  std::string back;
  std::function<void()> undo;
};

struct Registry {
  // Recursive: a step may register and release paths, and an undo may take
  // steps of its own.
  std::recursive_mutex mu;
  std::map<uint64_t, Entry> paths;  // by id: registration order
  uint64_t next = 1;
};

Registry& R() {
  static auto* r = new Registry();
  return *r;
}

int notifyPipe[2] = {-1, -1};
// The process that registers (and whose watcher reads notifyPipe).
std::atomic<pid_t> owner{0};

sigset_t HandledSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  return set;
}

// Only what is safe in a signal handler. The thread stops here for good:
// whatever it was doing (filling the folder, renaming it into place) must
// not go on while the watcher removes the registered paths and ends the
// process.
void OnSignal(int sig) {
  unsigned char b = static_cast<unsigned char>(sig);
  // A child forked without exec has no watcher: it ends as by default.
  if (getpid() != owner || write(notifyPipe[1], &b, 1) != 1) {
    signal(sig, SIG_DFL);
    raise(sig);  // delivered when the handler returns
    return;
  }
  for (;;) pause();
}

// Takes back every registered undo, then renames back and removes the
// registered paths; nothing escapes (out of memory: what is left stays). The
// registry's lock is held throughout, so that no step runs meanwhile and
// none is cut in two; it is waited for five seconds at most (steps are
// short, and no thread is stopped by a signal while it holds it). With
// ending, it stays held: the process ends next, and no step may begin in the
// meantime on a thread the signal did not stop.
void RemoveAllRegistered(bool ending) noexcept {
  try {
    std::unique_lock lock(R().mu, std::defer_lock);
    for (int i = 0; i < 5000 && !lock.try_lock(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!lock.owns_lock()) return;
    std::vector<std::function<void()>> undos;
    for (const auto& [id, entry] : R().paths) {
      if (entry.undo) undos.push_back(entry.undo);
    }
    for (auto it = undos.rbegin(); it != undos.rend(); ++it) {
      try {
        (*it)();
      } catch (...) {
      }
    }
    // Read after the undos: one may let go of a path that must now stay.
    std::vector<Entry> entries;
    for (const auto& [id, entry] : R().paths) {
      if (!entry.undo) entries.push_back(entry);
    }
    // What was moved aside goes back first: the folders it waits in are
    // among the paths removed after.
    for (const Entry& e : entries) {
      if (!e.back.empty()) (void)rename(e.path.c_str(), e.back.c_str());
    }
    for (const Entry& e : entries) {
      if (e.back.empty()) (void)fsops::RemoveAll(e.path);
    }
    if (ending) lock.release();
  } catch (...) {
  }
}

void Watch() {
  unsigned char b = 0;
  while (read(notifyPipe[0], &b, 1) < 0 && errno == EINTR) {
  }
  const int sig = b;
  RemoveAllRegistered(true);
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  _exit(128 + sig);
}

// Starts the watcher and installs the handlers, once. The watcher runs with
// every signal blocked, so the handler never stops it.
void Install() {
  static std::once_flag once;
  std::call_once(once, [] {
    owner = getpid();
    if (pipe2(notifyPipe, O_CLOEXEC) != 0) return;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    bool started = true;
    try {
      std::thread(Watch).detach();
    } catch (...) {
      started = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!started) return;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sa.sa_mask = HandledSet();
    for (int sig : kSignals) {
      // A signal ignored from the start (nohup, a background job, a pipe
      // whose reader may go) stays ignored.
      struct sigaction now {};
      if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) sigaction(sig, &sa, nullptr);
    }
  });
}

// The registry changes with the handled signals blocked, so that no thread
// is ever stopped by the handler while it holds the registry's lock.
template <typename F>
void Locked(F f) {
  struct Blocked {
    sigset_t old;
    Blocked() {
      sigset_t set = HandledSet();
      pthread_sigmask(SIG_BLOCK, &set, &old);
    }
    ~Blocked() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
  } blocked;
  std::lock_guard lock(R().mu);
  f(R());
}

}  // namespace

void RemoveRegisteredPaths() {
  // Nothing was registered yet, or a child forked without exec.
  if (owner == 0 || getpid() != owner) return;
  RemoveAllRegistered(false);
}

RemoveOnSignal::RemoveOnSignal(std::string path) : RemoveOnSignal(std::move(path), std::string()) {}

RemoveOnSignal::RemoveOnSignal(std::string path, std::string back, std::function<void()> undo)
    : unwinding_(std::uncaught_exceptions()) {
  Install();
  Locked([&](Registry& r) {
    id_ = r.next++;
    r.paths.emplace(id_, Entry{std::move(path), std::move(back), std::move(undo)});
  });
}

RemoveOnSignal RemoveOnSignal::RenameBack(std::string moved, std::string path) {
  return RemoveOnSignal(std::move(moved), std::move(path));
}

RemoveOnSignal RemoveOnSignal::Undo(std::function<void()> undo) {
  return RemoveOnSignal(std::string(), std::string(), std::move(undo));
}

void RemoveOnSignal::Step(const std::function<void()>& f) {
  Locked([&](Registry&) { f(); });
}

RemoveOnSignal::RemoveOnSignal(RemoveOnSignal&& other) noexcept : id_(other.id_), unwinding_(other.unwinding_) {
  other.id_ = 0;
}

RemoveOnSignal& RemoveOnSignal::operator=(RemoveOnSignal&& other) noexcept {
  if (this != &other) {
    Release();
    id_ = other.id_;
    unwinding_ = other.unwinding_;
    other.id_ = 0;
  }
  return *this;
}

RemoveOnSignal::~RemoveOnSignal() {
  // Left to RemoveRegisteredPaths when an exception ends the holder's work.
  if (std::uncaught_exceptions() > unwinding_) return;
  Release();
}

void RemoveOnSignal::Release() {
  if (id_ == 0) return;
  Locked([&](Registry& r) { r.paths.erase(id_); });
  id_ = 0;
}

}  // namespace tarqo
