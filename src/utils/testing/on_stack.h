// Runs a function on a thread with a stack of a given size, so that tests can
// show that the deepest input the code accepts fits a small thread stack.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace tarqo::testing {

// One mebibyte: the smallest stack the code must work on.
inline constexpr size_t kSmallStack = size_t(1) << 20;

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
