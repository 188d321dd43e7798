#include "cmd/cmd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "prompt/prompt.h"
#include "utils/ferrors/ferrors.h"
#include "utils/sprintf.h"

namespace tarqo::cmd {

namespace {

// The length of the white-space rune (Go's unicode.IsSpace) that starts at
// s[i], or 0.
size_t SpaceAt(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned c = b(i);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;    // U+1680
  if (c == 0xE2 && b(i + 1) == 0x80) {
    unsigned d = b(i + 2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty()) {
    size_t n = SpaceAt(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  // From the end: a white-space rune is at most three bytes long.
  while (!s.empty()) {
    size_t cut = 0;
    for (size_t n = 1; n <= 3 && n <= s.size() && cut == 0; n++) {
      if (SpaceAt(s, s.size() - n) == n) cut = n;
    }
    if (cut == 0) break;
    s.remove_suffix(cut);
  }
  return s;
}

}  // namespace

std::string TrimSpace(std::string_view s) { return std::string(Trim(s)); }

std::string lineFmt(std::string_view first, std::string_view second, std::string_view text) {
  std::string_view rest = Trim(text);
  std::string out;
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    out.append(first).append(second).append(Trim(line));
    if (nl == std::string_view::npos) break;
    out += '\n';
    rest.remove_prefix(nl + 1);
  }
  return out;
}

bool RequiredFlagErr::Is(const Error& target) const { return As<RequiredFlagErr>(target) != nullptr; }

Error ErrRequiredFlag(std::string_view flag) {
  return Error::WithPayload(Sprintf("--%s flag must be specified", flag), RequiredFlagErr{std::string(flag)});
}

Result<std::string> ReadFromPipe(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return Errorf("stat /dev/stdin: %s", std::strerror(errno));
  if (S_ISCHR(st.st_mode)) return Error::New("failed to read from stdin");
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return data;
    } else if (errno != EINTR) {
      return Errorf("read /dev/stdin: %s", std::strerror(errno));
    }
  }
}

Result<std::string> ReadFromStdinPipe() { return ReadFromPipe(STDIN_FILENO); }

Result<std::string> Prompt(const std::string& label, bool hidden) { return prompt::Line(label, hidden); }

Result<std::string> PromptWithConfirmation(const std::string& label, bool hidden) {
  return prompt::LineWithConfirmation(label, hidden);
}

cmdline::RunFunc RequireStringFlags(std::vector<std::string> names) {
  return [names = std::move(names)](cmdline::Command& command, const cmdline::Args&) -> Error {
    for (const std::string& name : names) {
      auto value = command.AllFlags().GetString(name);
      if (!value.ok()) return value.error();
      if (Trim(*value).empty()) return ErrRequiredFlag(name);
    }
    return {};
  };
}

void InstallPreRunE(cmdline::Command& command, cmdline::RunFunc step) {
  cmdline::RunFunc existing = std::move(command.PreRun);
  if (!existing) {
    command.PreRun = std::move(step);
    return;
  }
  command.PreRun = [existing = std::move(existing), step = std::move(step)](cmdline::Command& c,
                                                                             const cmdline::Args& args) -> Error {
    if (Error err = existing(c, args)) return err;
    return step(c, args);
  };
}

}  // namespace tarqo::cmd
