// Small helpers shared by every command group: help-text formatting, the
// missing-flag error, reading piped standard input, the plain line prompts
// and a pre-run check for required text flags.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmdline/command.h"
#include "utils/ferrors/result.h"

namespace tarqo::cmd {

// Formats long help (first = second = "") and examples (first = "  "): the
// text trimmed, split at "\n", every line trimmed and given `first` and then
// `second` in front (blank lines too), joined with "\n".
std::string lineFmt(std::string_view first, std::string_view second, std::string_view text);

// The text without white space at either end, as Go's strings.TrimSpace:
// Unicode white space (no-break space, U+2000..U+200A, U+3000, ...) too.
std::string TrimSpace(std::string_view s);

// The error of a flag that must be given.
struct RequiredFlagErr {
  std::string Flag;
  // Any RequiredFlagErr matches, whatever its flag.
  bool Is(const Error& target) const;
};
// "--%s flag must be specified".
Error ErrRequiredFlag(std::string_view flag);

// The most the readers below take of one input: the answer bound (256 MiB),
// past which they fail naming the input (see ReadNamedFile). Tests lower it.
size_t& MaxInputBytes();

// The bytes of standard input; a terminal or another device there fails
// with "failed to read from stdin" (the data must be piped in).
Result<std::string> ReadFromStdinPipe();
// The same over a given descriptor (tests).
Result<std::string> ReadFromPipe(int fd);
// The bytes of a file the user named (ReadNamedFile: a regular file or a
// FIFO, never a device or a directory), or of standard input
// (ReadFromStdinPipe) for the name "-".
Result<std::string> ReadFileOrStdin(const std::string& name);

// The plain line prompts: label and ": " on the standard error stream, one
// line read from standard input (hidden input from the terminal without
// echo), the answer trimmed. A read failure names the question and the flag
// that answers it instead: "unable to read the password: standard input is
// not a terminal (use --password)".
Result<std::string> Prompt(const std::string& label, bool hidden, std::string_view flag = "");
// Asks twice, the second time as "Confirm <label>"; "inputs do not match"
// when the answers differ.
Result<std::string> PromptWithConfirmation(const std::string& label, bool hidden, std::string_view flag = "");

// A pre-run step that fails with ErrRequiredFlag for the first named text
// flag that is blank after trimming; flag read errors are returned as they are.
cmdline::RunFunc RequireStringFlags(std::vector<std::string> names);

// Installs a pre-run step on the command, after its existing one when it has one.
void InstallPreRunE(cmdline::Command& command, cmdline::RunFunc step);

}  // namespace tarqo::cmd
