// RecoverPanic: runs an operation and takes a fault (an exception) it raises,
// so that one failing task does not end the process unless asked to.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "utils/context.h"
#include "utils/ferrors/error.h"

namespace tarqo {

// The value a fault was raised with: an error (a thrown tarqo::Error, or the
// error of damaged stored data), else the fault's text (what() of a standard
// exception).
struct PanicValue {
  Error err;
  std::string text;
  std::exception_ptr fault;

  std::string String() const { return err ? err.Message() : text; }
};

using PanicHandler = std::function<void(const PanicValue&)>;

// Runs op. When op raises a fault, the fault is taken: the handler (if any)
// gets its value; with logIt an error-level event with the stack is written
// (the error of the fault, or the error "panic" with the text under "panic");
// with raiseAgain the fault is raised again afterwards.
void RecoverPanic(const PanicHandler& handler, bool logIt, const Context& ctx, bool raiseAgain,
                  const std::function<void()>& op);

}  // namespace tarqo
