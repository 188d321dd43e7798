// Interactive terminal prompts: text input (default, validation, completion
// candidates), hidden input, a selection list and a yes/no question. They
// draw on the output terminal and read keys from the input terminal in raw
// mode, restoring the terminal's settings when they return. Plain line reading
// (for prompts that work on pipes too) and hidden line reading are here as well.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "utils/ferrors/error.h"
#include "utils/ferrors/result.h"

namespace prompt {

// The file descriptors a prompt reads keys from and draws on. The input must
// be a terminal: otherwise the prompt fails with the terminal's error.
struct Terminal {
  int in = 0;
  int out = 1;
};

// The user pressed Ctrl-C ("^C"), or the input ended / Ctrl-D on an empty
// answer ("^D"). Compare with tarqo::Is.
const tarqo::Error& ErrInterrupt();
const tarqo::Error& ErrEOF();
// ReadLine and ReadPassword met the end of the input first: "EOF".
const tarqo::Error& ErrEndOfLines();
// The two answers of LineWithConfirmation differ: "inputs do not match".
const tarqo::Error& ErrNoMatch();

using Validator = std::function<tarqo::Error(const std::string&)>;
using Suggester = std::function<std::vector<std::string>(const std::string&)>;

// Rejects an empty answer with "Value is required".
Validator Required();

struct InputSpec {
  std::string label;
  Validator validate;         // none: every answer is taken
  std::string defaultValue;   // taken when the answer is empty (not for hidden input)
  bool hidden = false;        // typed without echo; no default, no completion
  Suggester suggest;          // completion candidates for the typed text (Tab takes one)
};

// Asks until an answer passes the check (a rejected answer shows the check's
// message and the question stays open). Returns the answer, or the default
// when the answer is empty.
tarqo::Result<std::string> Input(const InputSpec& spec, Terminal t = {});

struct SelectSpec {
  std::string label;
  std::vector<std::string> items;
  size_t start = 0;     // the item selected at first
  size_t pageSize = 10; // items shown at once
};

// Arrow keys (or j/k, Ctrl-N/Ctrl-P) move, Enter chooses, "/" starts a search
// that narrows the list to items containing the typed text (any case).
// Returns the chosen item's index in spec.items.
tarqo::Result<size_t> Select(const SelectSpec& spec, Terminal t = {});

// A yes/no question with no preselected: Enter alone answers no.
tarqo::Result<bool> Confirm(const std::string& label, Terminal t = {});

// Candidates of `list` whose lower-case form contains the lower-case typed
// text, in list order.
Suggester ContainsSuggester(std::vector<std::string> list);

// Failure rule of the interactive prompts: writes "Prompt failed: %v" and a line
// end on the failure stream (standard error) and ends the process with status 1.
void Fail(const tarqo::Error& err);
// Tests replace the stream and the exit; with an exit that returns, Fail returns too.
void SetFailureHooksForTesting(std::ostream* err, std::function<void(int)> exit);

// The value of a prompt, or Fail with its error (returning T{} only when a
// test's exit hook returns).
template <class T>
T OrFail(tarqo::Result<T> r) {
  if (r.ok()) return std::move(r).value();
  Fail(r.error());
  return T{};
}

// Reads one line from `in`, up to and including "\n", and returns it without
// the line end (and without a "\r" before it). The end of input before a "\n"
// fails with "EOF". Lines are taken from the stream's own buffer, so nothing
// beyond the line is lost for the next read.
tarqo::Result<std::string> ReadLine(std::istream& in);

// Reads one line from the terminal `fd` with echo off and returns it without
// the line end; fails when `fd` is not a terminal or the input ends first.
tarqo::Result<std::string> ReadPassword(int fd);

// The plain line prompt: writes the label and ": " on `err`, reads a line (from
// the terminal `ttyFd` without echo when hidden, else from `in`), writes a line
// end on `err` whatever happened, and returns the answer trimmed of white
// space. A read failure names the question: "unable to read the <label>: "
// and the cause, "standard input is not a terminal" when `ttyFd` is none (a
// hidden question is then not shown at all) and the input ended, "the input
// ended" on a terminal.
struct LineIO {
  std::istream* in;
  std::ostream* err;
  int ttyFd = 0;
};
LineIO StdLineIO();
tarqo::Result<std::string> Line(const std::string& label, bool hidden, LineIO io = StdLineIO());
// Asks twice, the second time as "Confirm <label>" (its failure names "the
// <label> confirmation"); fails with "inputs do not match" when the answers
// differ. The first failure is returned unchanged.
tarqo::Result<std::string> LineWithConfirmation(const std::string& label, bool hidden, LineIO io = StdLineIO());

}  // namespace prompt
