#include "services/tarqo-cli/cmd/support/generate_debug_bundle/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "utils/osfile.h"
#include "utils/redact.h"
#include "utils/remove_on_signal.h"
#include "utils/sprintf.h"

namespace tarqo::support::stdlog {
namespace {

struct State {
  std::mutex mu;
  int fd = -1;
  std::string dir;
  std::string name;
  // The collected data goes when a signal ends the run.
  RemoveOnSignal dirOnSignal;
};

State& S() {
  static auto* s = new State();
  return *s;
}

// 0, or the errno of a write that failed.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

void Print(std::string_view text) {
  // The archive keeps what the terminal shows, less its escapes: a step's
  // error may name a URL with its password.
  std::string line = MaskURLPasswords(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  State& s = S();
  std::lock_guard lock(s.mu);
  std::cerr << line << std::flush;
  if (s.fd < 0) return;
  if (int e = WriteAll(s.fd, line)) {
    // A cut log (a full disk) is no member of the archive: it goes, and
    // later lines reach the standard error stream only.
    const std::string logs = s.dir + "/logs.txt";
    ::close(s.fd);
    s.fd = -1;
    ::unlink(logs.c_str());
    std::cerr << Sprintf("failed to write file %q: %s", logs, Sprintf("write %s: %s", logs, ErrnoText(e))) << std::endl;
  }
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
  s.dirOnSignal = RemoveOnSignal(dir);
  s.dir = std::move(dir);
  s.name = std::move(name);
  return {};
}

const std::string& StagingDir() { return S().dir; }
const std::string& StagingName() { return S().name; }

Error RemoveWorkArea() {
  State& s = S();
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
