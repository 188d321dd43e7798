#include "utils/open_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "utils/sprintf.h"

namespace tarqo {

namespace {

// The soft limit the process started with, when RaiseOpenFileLimit changed it.
struct StartLimit {
  bool raised = false;
  rlimit original{};
};

StartLimit& Started() {
  static StartLimit limit;
  return limit;
}

std::once_flag& RaisedOnce() {
  static std::once_flag once;
  return once;
}

// The errno of a probe for one more descriptor: EMFILE or ENFILE when none
// is left, else 0.
int ProbeDescriptor() {
  const int saved = errno;
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int e = fd < 0 ? errno : 0;
  if (fd >= 0) ::close(fd);
  errno = saved;
  return e == EMFILE || e == ENFILE ? e : 0;
}

}  // namespace

void RaiseOpenFileLimit() {
  std::call_once(RaisedOnce(), [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    const rlimit original = limit;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    Started().original = original;
    Started().raised = true;
  });
}

long OpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur);
}

bool OpenFilesExhausted() { return ProbeDescriptor() != 0; }

std::string NameOpenFilesExhaustion(std::string_view why) {
  switch (ProbeDescriptor()) {
    case EMFILE:
      return Sprintf("%s: too many open files (this process holds all the %d descriptors its limit allows)",
                     why, OpenFileLimit());
    case ENFILE: return Sprintf("%s: too many open files in system", why);
    default: return std::string(why);
  }
}

int StartChild(pid_t* pid, const std::string& file, char* const argv[], char* const envp[], int stdoutFd,
               bool ownGroup) {
  if (file.empty()) return ENOENT;
  // Everything the child needs is made before the fork: between the fork
  // and the new program, only system calls are safe (other threads may have
  // held the allocator's locks).
  std::vector<std::string> candidates;
  if (file.find('/') != std::string::npos) {
    candidates.push_back(file);
  } else {
    const char* path = std::getenv("PATH");
    const std::string dirs = path ? path : "/bin:/usr/bin";
    for (size_t from = 0;;) {
      const size_t colon = dirs.find(':', from);
      const size_t n = colon == std::string::npos ? std::string::npos : colon - from;
      const std::string dir = dirs.substr(from, n);
      candidates.push_back((dir.empty() ? "." : dir) + "/" + file);
      if (colon == std::string::npos) break;
      from = colon + 1;
    }
  }
  std::vector<const char*> paths;
  for (const std::string& c : candidates) paths.push_back(c.c_str());
  const StartLimit start = Started();

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  // No signal is handled in the child before its handlers are reset.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t child = ::fork();
  if (child == 0) {
    for (int sig = 1; sig < NSIG; sig++) {
      struct sigaction sa {};
      if (::sigaction(sig, nullptr, &sa) != 0) continue;
      const bool handled =
          (sa.sa_flags & SA_SIGINFO) != 0 || (sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN);
      if (!handled) continue;
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(sig, &dfl, nullptr);
    }
    if (ownGroup) ::setpgid(0, 0);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    if (start.raised) ::setrlimit(RLIMIT_NOFILE, &start.original);
    int err = 0;
    const int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || (in != 0 && ::dup2(in, 0) < 0) || ::dup2(stdoutFd, 1) < 0) err = errno;
    if (in > 0) ::close(in);
    if (err == 0) {
      // As posix_spawnp: a missing or unreadable candidate gives way to the next.
      bool denied = false;
      err = ENOENT;
      for (const char* p : paths) {
        ::execve(p, argv, envp);
        if (errno == EACCES) {
          denied = true;
        } else if (errno != ENOENT && errno != ENOTDIR) {
          err = errno;
          break;
        }
      }
      if (err == ENOENT && denied) err = EACCES;
    }
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  const int forkErr = errno;
  // Set on both sides, so that the group exists whichever runs first.
  if (child > 0 && ownGroup) ::setpgid(child, child);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    return forkErr;
  }
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return err;
  }
  *pid = child;
  return 0;
}

}  // namespace tarqo
