// Threads with a stack of a chosen size, for the long-lived threads that a
// process runs many of (one per watched resource): the default stack
// reserves 8 MiB each. Starting one fails with an error, never an exception.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

#include "utils/ferrors/result.h"

namespace tarqo {

// The stack of such threads: the smallest the code must work on (deep input
// is checked against it), larger where sanitizers make frames larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kSmallThreadStack = size_t(8) << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr size_t kSmallThreadStack = size_t(8) << 20;
#else
inline constexpr size_t kSmallThreadStack = size_t(1) << 20;
#endif
#else
inline constexpr size_t kSmallThreadStack = size_t(1) << 20;
#endif

// A running thread, joined or detached by its owner (as std::thread; one
// still joinable when dropped is detached).
class Thread {
 public:
  Thread() = default;
  // Runs fn on a new thread with a stack of stackBytes; an exception fn
  // lets out ends the process, as on std::thread.
  static Result<Thread> Start(std::function<void()> fn, size_t stackBytes = kSmallThreadStack);

  Thread(Thread&& o) noexcept : id_(o.id_), running_(o.running_) { o.running_ = false; }
  Thread& operator=(Thread&& o) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() { Detach(); }

  bool Joinable() const { return running_; }
  void Join();
  void Detach();

 private:
  pthread_t id_{};
  bool running_ = false;
};

}  // namespace tarqo
