// An exception raised in a callback that a C library calls (libcurl,
// libgit2, libarchive) must not unwind through the library's own frames:
// the library would be left half-way, its locks held and its memory lost.
// The callback catches it, returns the library's error code instead, and the
// code that called the library throws it again once the call has returned.
#pragma once

#include <exception>
#include <utility>

namespace tarqo {

class CallbackFault {
 public:
  // Runs f and returns its result; an exception it throws is kept (the
  // first one) and `failed`, the library's error code, returned instead.
  template <class R, class F>
  R Guard(R failed, F&& f) noexcept {
    try {
      return std::forward<F>(f)();
    } catch (...) {
      if (!fault_) fault_ = std::current_exception();
      return failed;
    }
  }

  // A callback raised an exception since the last Rethrow.
  bool Raised() const { return static_cast<bool>(fault_); }

  // Throws the kept exception again, if any: after the library call.
  void Rethrow() {
    if (fault_) std::rethrow_exception(std::exchange(fault_, nullptr));
  }

 private:
  std::exception_ptr fault_;
};

}  // namespace tarqo
