// The tool's standard output: one checked stream behind std::cout, so that
// every printer's writes are checked and output that cannot be written (a
// full disk, a closed standard output) fails the command instead of
// vanishing while it reports success.
#pragma once

#include <mutex>
#include <streambuf>
#include <string>
#include <string_view>

#include "utils/ferrors/error.h"
#include "utils/osfile.h"

namespace tarqo::cmdutil {

// What the standard output is writing (see StdoutScope).
enum class Written {
  Message,   // everything not named below: messages, tables, progress and debug lines
  Document,  // a document the user asked for: JSON, YAML, a query's result, a diff, a token
  Secrets,   // what the user asked to see in clear (env --show-secret)
};

// A stream buffer that writes to a file descriptor and keeps the first
// write failure; after one, further output is dropped. It never reports a
// failure to its stream, so that printers carry on alike and the failure is
// told once, by Err. Output is collected up to 64 KiB; on a terminal a
// line is written as it ends, a part of one at a flush. Safe for
// concurrent writers.
//
// It is also where text is made fit to show, one line at a time (a line
// ends with "\n", a flush or a change of what is written): messages have
// their URL passwords masked (MaskURLPasswords) wherever they go, and on a
// terminal everything is escaped (EscapeTerminal, lines and tabs kept)
// with passwords masked, except for Secrets. A Document or Secrets written
// to a file or a pipe keeps its bytes as they are, as scripts expect.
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

  // What follows is of the given kind, until the matching End.
  void Begin(Written kind);
  void End(Written kind);

  // Whether text of the kind, written now, has its URL passwords masked.
  bool Masks(Written kind);

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  void Append(const char* s, size_t n);
  bool KeptAsIs() const;  // with mu_ held
  void ShowLine();        // with mu_ held: line_ to pending_, made fit to show
  void Drain();           // with mu_ held

  std::mutex mu_;
  const int fd_;
  const bool closed_;
  const bool terminal_;
  std::string line_;  // the line being written, not yet shown
  std::string pending_;
  int documents_ = 0;  // open scopes of each kind
  int secrets_ = 0;
  int errno_ = 0;  // the first failure
};

// Marks what the standard output writes while it lives (on any thread) as a
// document or as secrets asked for; does nothing when the checked stream is
// not installed.
class StdoutScope {
 public:
  explicit StdoutScope(Written kind);
  ~StdoutScope();
  StdoutScope(const StdoutScope&) = delete;
  StdoutScope& operator=(const StdoutScope&) = delete;

 private:
  Written kind_;
};

// Writes a whole document on the standard output as StdoutScope(Document).
void PrintDocument(std::string_view text);

// Whether the standard output masks the URL passwords of text of the kind
// written now: false for a document to a file or a pipe and for secrets
// asked for, and when the checked stream is not installed.
bool StdoutMasks(Written kind);

// Makes std::cout write through a CheckedOutput over file descriptor 1. Run
// first in main, before any file is opened: a standard stream that was
// closed is held by /dev/null, so that no file opened later takes its
// number and receives what was meant for the terminal.
void InstallCheckedStdout();

// Whether descriptor 1 was closed when the program started (InstallCheckedStdout
// then gave its number to /dev/null).
bool StdoutClosedAtStart();

// Writes a file named on the command line (WriteFileThrough). A name that
// stands for the standard output ("/dev/stdout", "/dev/fd/1",
// "/proc/self/fd/1", or a link to one of them) fails as the standard output
// does when it was closed at start ("writing the output: bad file
// descriptor"): the name would reach the /dev/null that holds descriptor 1
// and the file would be lost. An explicit "/dev/null" is written as usual.
Error WriteNamedFile(const std::string& path, std::string_view data, const WriteThroughOptions& o = {});
// Whether the path stands for this process's descriptor 1, by its names:
// each link on the way is followed until a name of descriptor 1 is met.
bool NamesStdout(const std::string& path);

// Flushes std::cout and returns the first failure of the standard output,
// as CheckedOutput::Err; none when the checked stream is not installed.
Error FlushStdout();

// A stream buffer for the standard error stream: every line through
// ShownText (URL passwords masked, everything that would drive a terminal
// escaped, lines and tabs kept), written whole when it ends or on a flush.
// Errors, warnings and notices often carry text from outside (a service's
// answer, a file or system name, a URL with its password): none of it may
// clear the screen, set the window title or show a password. The
// interactive prompts draw their controls on the descriptor itself, not
// through this. Safe for concurrent writers.
class EscapedOutput final : public std::streambuf {
 public:
  explicit EscapedOutput(int fd) : fd_(fd) {}

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  void Show(std::string_view text);  // with mu_ held

  std::mutex mu_;
  const int fd_;
  std::string line_;
};

// Makes std::cerr write through an EscapedOutput over file descriptor 2,
// flushed at every line end and explicit flush (not after every operation,
// so that a line is seen whole).
void InstallEscapedStderr();

}  // namespace tarqo::cmdutil
