/*
 * Runs init under double-checked locking: the flag is tested again because another caller may have
 * finished while this one waited.
 */
#include "utils/lazy.h"

namespace tarqo {

Error Lazy::Do(const std::function<Error()>& init) {
  if (done_.load(std::memory_order_acquire) == 1) return {};
  std::lock_guard<std::mutex> lock(m_);
  if (done_.load(std::memory_order_relaxed) == 0) {
    if (Error err = init()) return err;
    done_.store(1, std::memory_order_release);
  }
  return {};
}

}  // namespace tarqo
