// Runs a function on a thread with a stack of a given size, so that tests can
// show that the deepest input the code accepts fits a small thread stack.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace tarqo::testing {

// One mebibyte: the smallest stack the code must work on.
inline constexpr size_t kSmallStack = size_t(1) << 20;

// How much larger sanitizers make stack frames: code that recurses checks its
// depth against a stack this many times the product's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kSanitizerFrames = 8;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr size_t kSanitizerFrames = 8;
#else
inline constexpr size_t kSanitizerFrames = 1;
#endif
#else
inline constexpr size_t kSanitizerFrames = 1;
#endif

inline void OnStack(size_t bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t t;
  pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        (*static_cast<const std::function<void()>*>(p))();
        return nullptr;
      },
      const_cast<std::function<void()>*>(&fn));
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace tarqo::testing
