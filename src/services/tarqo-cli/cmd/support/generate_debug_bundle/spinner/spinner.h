// The spinner of one collection step: eight frames every 100 ms on a
// terminal (nothing drawn elsewhere), and at the end one status line through
// the standard logger: " done  <message>", or " error <message>" followed by
// a line with two blanks and the error.
#pragma once

#include <memory>
#include <string>

#include "spinner/spinner.h"
#include "utils/ferrors/error.h"

namespace tarqo::support::spinner {

class Spinner {
 public:
  static std::unique_ptr<Spinner> New(std::string message);

  Spinner& Start();
  Spinner& WithErr(Error err);
  // Stops and erases the animation, then writes the status line.
  void Stop();

  // The status line Stop writes.
  std::string StatusLine() const;

  Error Err;
  std::string Message;

 private:
  explicit Spinner(std::string message);
  ::spinner::Spinner s_;
};

}  // namespace tarqo::support::spinner
