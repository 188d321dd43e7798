// The tool's standard output: one checked stream behind std::cout, so that
// every printer's writes are checked and output that cannot be written (a
// full disk, a closed standard output) fails the command instead of
// vanishing while it reports success.
#pragma once

#include <mutex>
#include <streambuf>
#include <string>

#include "utils/ferrors/error.h"

namespace tarqo::cmdutil {

// A stream buffer that writes to a file descriptor and keeps the first
// write failure; after one, further output is dropped. It never reports a
// failure to its stream, so that printers carry on alike and the failure is
// told once, by Err. Output is collected up to 64 KiB, and written at once
// on a terminal. Safe for concurrent writers.
class CheckedOutput final : public std::streambuf {
 public:
  // closed: the descriptor was not open when the program started; the first
  // byte written then fails as a write to a closed descriptor would.
  explicit CheckedOutput(int fd, bool closed = false);

  // Writes what is collected; then the first failure as "writing the
  // output: <reason>". None when everything was written, and none when the
  // reader of a pipe has gone away (a closed pipe, as "| head" leaves, ends
  // the output quietly, as shells expect).
  Error Err();

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  void Append(const char* s, size_t n);
  void Drain();  // with mu_ held

  std::mutex mu_;
  const int fd_;
  const bool closed_;
  const bool terminal_;
  std::string pending_;
  int errno_ = 0;  // the first failure
};

// Makes std::cout write through a CheckedOutput over file descriptor 1. Run
// first in main, before any file is opened: a standard stream that was
// closed is held by /dev/null, so that no file opened later takes its
// number and receives what was meant for the terminal.
void InstallCheckedStdout();

// Flushes std::cout and returns the first failure of the standard output,
// as CheckedOutput::Err; none when the checked stream is not installed.
Error FlushStdout();

// A stream buffer that writes to a file descriptor at once (unbuffered, as
// std::cerr is) with everything that would drive a terminal escaped
// (EscapeTerminal, lines and tabs kept). Errors, warnings and notices often
// carry text from outside (a service's answer, a file or system name): none
// of it may clear the screen or set the window title. The interactive
// prompts draw their controls on the descriptor itself, not through this.
class EscapedOutput final : public std::streambuf {
 public:
  explicit EscapedOutput(int fd) : fd_(fd) {}

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  const int fd_;
};

// Makes std::cerr write through an EscapedOutput over file descriptor 2.
void InstallEscapedStderr();

}  // namespace tarqo::cmdutil
