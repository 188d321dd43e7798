#include "services/tarqo-cli/cmd/cmdutil/stdout.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "utils/fsops.h"
#include "utils/osfile.h"
#include "utils/redact.h"
#include "utils/sprintf.h"
#include "utils/terminal.h"

namespace tarqo::cmdutil {

namespace {

constexpr size_t kCollect = 64 * 1024;

CheckedOutput*& Installed() {
  static CheckedOutput* out = nullptr;
  return out;
}

// Writes all of text to fd; an error is not told (as for an unwritable
// standard error: there is nothing else to tell it to).
void WriteQuietly(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t w = ::write(fd, text.data(), text.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    text.remove_prefix(static_cast<size_t>(w));
  }
}

}  // namespace

CheckedOutput::CheckedOutput(int fd, bool closed)
    : fd_(fd), closed_(closed), terminal_(!closed && ::isatty(fd) == 1) {}

bool CheckedOutput::KeptAsIs() const { return !terminal_ && (documents_ > 0 || secrets_ > 0); }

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
  if (KeptAsIs()) {
    pending_.append(s, n);
  } else {
    // Shown a line at a time, so that a URL or a character of several bytes
    // written in pieces is seen whole.
    line_.append(s, n);
    // Only the new piece is searched: a long line written in small pieces
    // is not searched again and again.
    if (const size_t end = std::string_view(s, n).rfind('\n'); end != std::string_view::npos) {
      std::string rest(s + end + 1, n - end - 1);
      line_.resize(line_.size() - rest.size());
      ShowLine();
      line_ = std::move(rest);
    }
  }
  if (terminal_ || pending_.size() >= kCollect) Drain();
}

void CheckedOutput::ShowLine() {
  if (line_.empty()) return;
  if (terminal_) {
    pending_ += secrets_ > 0 ? EscapeTerminal(line_, Layout::Kept) : ShownText(line_);
  } else {
    pending_ += MaskURLPasswords(line_);
  }
  line_.clear();
}

void CheckedOutput::Begin(Written kind) {
  std::lock_guard lock(mu_);
  ShowLine();
  if (kind == Written::Document) documents_++;
  if (kind == Written::Secrets) secrets_++;
}

void CheckedOutput::End(Written kind) {
  std::lock_guard lock(mu_);
  ShowLine();
  if (kind == Written::Document && documents_ > 0) documents_--;
  if (kind == Written::Secrets && secrets_ > 0) secrets_--;
}

bool CheckedOutput::Masks(Written kind) {
  std::lock_guard lock(mu_);
  const bool secrets = secrets_ > 0 || kind == Written::Secrets;
  const bool document = documents_ > 0 || kind == Written::Document;
  return terminal_ ? !secrets : !secrets && !document;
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
  ShowLine();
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
  ShowLine();
  Drain();
  return 0;
}

namespace {

bool& ClosedAtStart() {
  static bool closed = false;
  return closed;
}

// Whether an absolute path without links in its folders is a name of this
// process's descriptor 1 in /dev or /proc.
bool IsStdoutName(std::string_view p) {
  if (p == "/dev/stdout" || p == "/dev/fd/1") return true;
  auto digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const std::string self = "/proc/" + std::to_string(::getpid()) + "/";
  if (!p.starts_with(self)) return false;
  std::string_view rest = p.substr(self.size());  // "fd/1" or "task/<tid>/fd/1"
  if (rest == "fd/1") return true;
  if (rest.size() <= 10 || !rest.starts_with("task/") || !rest.ends_with("/fd/1")) return false;
  return digits(rest.substr(5, rest.size() - 10));
}

}  // namespace

bool NamesStdout(const std::string& path) {
  auto cwd = fsops::Getwd();
  // Not cleaned by its text: ".." after a link leads where the kernel
  // takes it ("l/../fd/1" with l a link to /proc/self/fd is descriptor 1).
  std::string at = path.starts_with('/') || !cwd.ok() ? path : *cwd + "/" + path;
  for (int links = 0; links < 40; links++) {
    // The folders' links are resolved ("/proc/self/fd" is /proc/<pid>/fd),
    // the last name is looked at before it is followed: /proc/self/fd/1
    // itself leads to whatever holds descriptor 1.
    const size_t slash = at.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : at.substr(0, slash);
    const std::string base = slash == std::string::npos ? at : at.substr(slash + 1);
    char* real = ::realpath(dir.c_str(), nullptr);
    // A folder that cannot be resolved cannot be written in either.
    if (!real) return false;
    dir = real;
    std::free(real);
    at = dir == "/" ? "/" + base : dir + "/" + base;
    if (IsStdoutName(at)) return true;
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
    if (n <= 0) return false;
    target.resize(static_cast<size_t>(n));
    at = target.starts_with('/') ? target : dir + "/" + target;
  }
  return false;
}

bool StdoutClosedAtStart() { return ClosedAtStart(); }

Error WriteNamedFile(const std::string& path, std::string_view data, const WriteThroughOptions& o) {
  if (StdoutClosedAtStart() && NamesStdout(path)) return Errorf("writing the output: %s", ErrnoText(EBADF));
  return WriteFileThrough(path, data, o);
}

void InstallCheckedStdout() {
  const bool closed = ::fcntl(1, F_GETFD) == -1;
  ClosedAtStart() = closed;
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

StdoutScope::StdoutScope(Written kind) : kind_(kind) {
  if (Installed() == nullptr) return;
  std::cout.flush();
  Installed()->Begin(kind_);
}

StdoutScope::~StdoutScope() {
  if (Installed() == nullptr) return;
  std::cout.flush();
  Installed()->End(kind_);
}

void PrintDocument(std::string_view text) {
  StdoutScope document(Written::Document);
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cout.flush();
}

bool StdoutMasks(Written kind) { return Installed() != nullptr && Installed()->Masks(kind); }

void EscapedOutput::Show(std::string_view text) {
  if (!text.empty()) WriteQuietly(fd_, ShownText(text));
}

std::streamsize EscapedOutput::xsputn(const char* s, std::streamsize n) {
  if (n <= 0) return 0;
  std::lock_guard lock(mu_);
  const std::string_view piece(s, static_cast<size_t>(n));
  if (const size_t end = piece.rfind('\n'); end != std::string_view::npos) {
    line_.append(piece.substr(0, end + 1));
    Show(line_);
    line_.assign(piece.substr(end + 1));
  } else {
    line_.append(piece);
  }
  return n;
}

EscapedOutput::int_type EscapedOutput::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  xsputn(&ch, 1);
  return c;
}

int EscapedOutput::sync() {
  std::lock_guard lock(mu_);
  Show(line_);
  line_.clear();
  return 0;
}

void InstallEscapedStderr() {
  // Never destroyed, as the checked standard output.
  static auto* escaped = new EscapedOutput(2);
  std::cerr.rdbuf(escaped);
  std::cerr.unsetf(std::ios_base::unitbuf);
}

}  // namespace tarqo::cmdutil
