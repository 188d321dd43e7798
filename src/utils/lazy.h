// Lazy: an initialisation done once; a failed one is tried again next time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "utils/ferrors/error.h"

namespace tarqo {

class Lazy {
 public:
  // No error once initialised (without locking after the first success);
  // else runs init under the lock and returns its error, staying
  // uninitialised when it fails.
  Error Do(const std::function<Error()>& init);
  bool Done() const { return done_.load(std::memory_order_acquire) == 1; }
  // Marks it uninitialised: the next Do initialises again.
  void Reset() { done_.store(0, std::memory_order_release); }

 private:
  std::atomic<uint32_t> done_{0};
  std::mutex m_;
};

}  // namespace tarqo
