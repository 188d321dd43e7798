// Result<T>: a value or an Error, like absl::StatusOr.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>

#include "utils/ferrors/error.h"

namespace tarqo {

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(const T& v) : value_(v) {}
  Result(T&& v) : value_(std::move(v)) {}
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Error> &&
             !std::is_same_v<std::decay_t<U>, Result> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, std::nullptr_t>)
  Result(U&& v) : value_(std::in_place, std::forward<U>(v)) {}
  // An error result; the error must not be empty.
  Result(Error e) : error_(std::move(e)) { assert(error_ && "Result built from an empty Error"); }

  bool ok() const noexcept { return !error_; }
  explicit operator bool() const noexcept { return ok(); }

  const Error& error() const& noexcept { return error_; }
  Error error() && noexcept { return std::move(error_); }

  T& value() & { assert(ok()); return *value_; }
  const T& value() const& { assert(ok()); return *value_; }
  T&& value() && { assert(ok()); return std::move(*value_); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The value, or `fallback` when this is an error.
  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Error error_;
};

inline const Error& ToError(const Error& e) { return e; }
template <class T>
const Error& ToError(const Result<T>& r) { return r.error(); }

}  // namespace tarqo

#define TARQO_CONCAT_INNER_(a, b) a##b
#define TARQO_CONCAT_(a, b) TARQO_CONCAT_INNER_(a, b)

// Returns the error of `expr` (an Error or a Result) from the enclosing function.
// The error is copied (a cheap shared handle): a reference into a temporary
// Result would dangle.
#define TARQO_RETURN_IF_ERROR(expr)                                \
  do {                                                             \
    if (::tarqo::Error tarqo_err_ = ::tarqo::ToError(expr))       \
      return tarqo_err_;                                           \
  } while (0)

// `lhs` = the value of the Result `expr`, or return its error.
#define TARQO_ASSIGN_OR_RETURN(lhs, expr) \
  TARQO_ASSIGN_OR_RETURN_IMPL_(TARQO_CONCAT_(tarqo_res_, __LINE__), lhs, expr)
#define TARQO_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                 \
  if (!tmp.ok()) return std::move(tmp).error();      \
  lhs = std::move(tmp).value()
