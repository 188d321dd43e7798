#include "services/tarqo-cli/cmd/support/generate_debug_bundle/log/log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>

#include "utils/osfile.h"
#include "utils/sprintf.h"

namespace tarqo::support::stdlog {
namespace {

struct State {
  std::mutex mu;
  int fd = -1;
  std::string dir;
  std::string name;
  std::string partialArchive;
};

State& S() {
  static auto* s = new State();
  return *s;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void Print(std::string_view text) {
  std::string line(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  State& s = S();
  std::lock_guard lock(s.mu);
  WriteAll(2, line);
  if (s.fd >= 0) WriteAll(s.fd, line);
}

void Println(std::initializer_list<std::string_view> operands) {
  std::string line;
  bool first = true;
  for (auto op : operands) {
    if (!first) line += ' ';
    first = false;
    line += op;
  }
  Print(line);
}

Error InitWorkArea() {
  State& s = S();
  std::lock_guard lock(s.mu);
  if (s.fd >= 0) return {};
  auto made = MkdirTemp("", "tarqo-support-*");
  if (!made.ok()) return made.error();
  std::string dir = *made;
  std::string name = dir.substr(dir.rfind('/') + 1);
  std::string logs = dir + "/logs.txt";
  int fd = ::open(logs.c_str(), O_RDWR | O_CREAT | O_APPEND | O_SYNC | O_CLOEXEC, 0666);
  if (fd < 0) return Errorf("open %s: %s", logs, ErrnoText(errno));
  s.fd = fd;
  s.dir = std::move(dir);
  s.name = std::move(name);
  return {};
}

const std::string& StagingDir() { return S().dir; }
const std::string& StagingName() { return S().name; }

Error RemoveWorkArea() {
  State& s = S();
  std::string partial;
  {
    std::lock_guard lock(s.mu);
    partial = s.partialArchive;
  }
  if (!partial.empty()) ::unlink(partial.c_str());
  if (s.dir.empty()) return {};
  // A step still running may add a file while the tree goes: try again.
  std::error_code ec;
  for (int i = 0; i < 5; i++) {
    ec.clear();
    std::filesystem::remove_all(s.dir, ec);
    if (!ec) break;
  }
  if (ec) return Errorf("unlinkat %s: %s", s.dir, ec.message());
  return {};
}

namespace {

int signalPipe[2] = {-1, -1};

// Only what is safe in a signal handler: the work is done by the watcher.
void OnSignal(int sig) {
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(signalPipe[1], &b, 1);
}

}  // namespace

void RemoveWorkAreaOnSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(signalPipe, O_CLOEXEC) != 0) return;
    std::thread([] {
      unsigned char b = 0;
      while (::read(signalPipe[0], &b, 1) < 0 && errno == EINTR) {
      }
      int sig = b;
      (void)RemoveWorkArea();
      ::signal(sig, SIG_DFL);
      ::kill(::getpid(), sig);
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    // A hang-up ignored from the start (nohup) stays ignored.
    struct sigaction hup {};
    if (::sigaction(SIGHUP, nullptr, &hup) == 0 && hup.sa_handler != SIG_IGN) ::sigaction(SIGHUP, &sa, nullptr);
  });
}

void SetPartialArchive(std::string path) {
  State& s = S();
  std::lock_guard lock(s.mu);
  s.partialArchive = std::move(path);
}

Error CloseLogFile() {
  State& s = S();
  std::lock_guard lock(s.mu);
  if (s.fd < 0) return {};
  int fd = s.fd;
  s.fd = -1;
  if (::close(fd) != 0) return Errorf("close %s/logs.txt: %s", s.dir, ErrnoText(errno));
  return {};
}

}  // namespace tarqo::support::stdlog
