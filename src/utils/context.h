// Context: the request-scoped values, deadline and cancellation that every
// call which waits, retries or does I/O takes, as Go's context.Context.
// A Context is immutable and cheap to copy (two shared pointers); derived
// contexts are made with WithValue, WithCancel, WithDeadline and WithTimeout.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "utils/ferrors/error.h"
#include "utils/signal.h"
#include "utils/time.h"

namespace tarqo {

// A key for context values. Keys compare by identity, so each component
// defines its own as a private static object and no two components collide,
// whatever their names:
//   namespace { const ContextKey kTenantKey{"tenant"}; }
class ContextKey {
 public:
  explicit constexpr ContextKey(const char* name) : name_(name) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  const char* Name() const { return name_; }

 private:
  const char* name_;
};

// The error of a context that was cancelled: "context canceled".
const Error& Canceled();
// The error of a context whose deadline passed: "context deadline exceeded".
const Error& DeadlineExceeded();

namespace context_detail {
struct ValueNode;
struct CancelState;
}  // namespace context_detail

class Context {
 public:
  // The background context: no values, no deadline, never cancelled.
  Context() = default;

  // The value stored under key by this context or its ancestors, or null.
  const std::any* Value(const ContextKey& key) const;
  // The value under key when it holds a T, else null.
  template <class T>
  const T* ValueAs(const ContextKey& key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Fires when the context is cancelled or its deadline passes. The
  // background context's signal never fires.
  Signal Done() const;
  // No error while the context is live; afterwards Canceled(),
  // DeadlineExceeded() or the error its parent ended with.
  Error Err() const;
  // The deadline, if the context has one.
  std::optional<Time> Deadline() const;

 private:
  friend Context WithValue(const Context&, const ContextKey&, std::any);
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, const Time&);
  friend Context NewMergedContext(const Context&, const Context&);

  std::shared_ptr<const context_detail::ValueNode> values_;
  std::shared_ptr<context_detail::CancelState> cancel_;
};

// Cancels a context and its descendants; safe to call more than once and
// from any task. Call it when the work is done to release the context.
using CancelFunc = std::function<void()>;

Context Background();
Context TODO();
// A child carrying value under key.
Context WithValue(const Context& parent, const ContextKey& key, std::any value);
// A child that ends when cancel is called or the parent ends.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at the deadline (or the parent's, if earlier).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, const Time& deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// A context whose deadline, done signal and error are those of main and whose
// values come from values alone (main's values are not seen).
Context NewMergedContext(const Context& main, const Context& values);
// The merged context of a fresh background context and ctx's values: work
// started on behalf of a request keeps its tenant, request id and log
// settings but does not end when the request does.
Context WrapBackgroundContext(const Context& ctx);

}  // namespace tarqo
