/*
 * Formats help text, reads input from files, pipes and prompts, and chains checks that run before
 * a command. ReadFileOrStdin leads either to the named-file reader or to ReadFromPipe, and both
 * share the limit held by MaxInputBytes. Both prompt functions pass their answer through
 * NamingTheFlag, which adds the flag to a read error. RequireStringFlags builds a step that
 * InstallPreRunE can put behind a command's existing one.
 */
#include "cmd/cmd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "nethttp/io.h"
#include "prompt/prompt.h"
#include "utils/ferrors/ferrors.h"
#include "utils/osfile.h"
#include "utils/sprintf.h"
#include "utils/utf8.h"

namespace tarqo::cmd {

std::string TrimSpace(std::string_view s) { return std::string(utf8::TrimSpace(s)); }

// The text is trimmed as a whole first, so outer blank lines vanish while inner ones keep their
// prefixes. Empty text still passes the loop once and gives the prefixes alone.
std::string lineFmt(std::string_view first, std::string_view second, std::string_view text) {
  std::string_view rest = utf8::TrimSpace(text);
  std::string out;
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    out.append(first).append(second).append(utf8::TrimSpace(line));
    if (nl == std::string_view::npos) break;
    out += '\n';
    rest.remove_prefix(nl + 1);
  }
  return out;
}

// Compares the payload's type and never the flag's name.
bool RequiredFlagErr::Is(const Error& target) const { return As<RequiredFlagErr>(target) != nullptr; }

Error ErrRequiredFlag(std::string_view flag) {
  return Error::WithPayload(Sprintf("--%s flag must be specified", flag), RequiredFlagErr{std::string(flag)});
}

// Returns a reference to the one shared limit, so an assignment through it changes later reads.
size_t& MaxInputBytes() {
  static size_t limit = nethttp::kMaxAnswerBytes;
  return limit;
}

Result<std::string> ReadFromPipe(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return Errorf("stat /dev/stdin: %s", std::strerror(errno));
  // Checked before any read, as reading from a terminal would wait for someone to type.
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return Error::New("failed to read from stdin");
  return ReadOpenFile(fd, "/dev/stdin", MaxInputBytes());
}

Result<std::string> ReadFromStdinPipe() { return ReadFromPipe(STDIN_FILENO); }

Result<std::string> ReadFileOrStdin(const std::string& name) {
  if (name == "-") return ReadFromStdinPipe();
  return ReadNamedFile(name, MaxInputBytes());
}

namespace {

Result<std::string> NamingTheFlag(Result<std::string> answer, std::string_view flag) {
  // Answers that differ are a typing mistake, not unreadable input, so that error gets no hint
  // about a flag.
  if (answer.ok() || flag.empty() || Is(answer.error(), prompt::ErrNoMatch())) return answer;
  // Wrapping with %w keeps the first error recognizable to Is.
  return Errorf("%w (use %s)", answer.error(), flag);
}

}  // namespace

Result<std::string> Prompt(const std::string& label, bool hidden, std::string_view flag) {
  return NamingTheFlag(prompt::Line(label, hidden), flag);
}

Result<std::string> PromptWithConfirmation(const std::string& label, bool hidden, std::string_view flag) {
  return NamingTheFlag(prompt::LineWithConfirmation(label, hidden), flag);
}

cmdline::RunFunc RequireStringFlags(std::vector<std::string> names) {
  // The names are moved into the step, which runs long after this call has returned.
  return [names = std::move(names)](cmdline::Command& command, const cmdline::Args&) -> Error {
    for (const std::string& name : names) {
      auto value = command.AllFlags().GetString(name);
      if (!value.ok()) return value.error();
      if (utf8::TrimSpace(*value).empty()) return ErrRequiredFlag(name);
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
    // An error from the earlier step ends the chain, so the new one does not run.
    if (Error err = existing(c, args)) return err;
    return step(c, args);
  };
}

}  // namespace tarqo::cmd
