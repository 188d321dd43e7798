/*
 * Spreads the calls over threads that draw the next index from a shared counter, so a slow call
 * holds up only its own thread.
 */
#include "utils/pmap.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace tarqo {

Error PMapIndexes(int n, int workers, const std::function<Error(int)>& f) {
  if (workers < 1) workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  if (workers <= 1 || n < 2) {
    for (int i = 0; i < n; i++)
      if (Error err = f(i)) return err;
    return {};
  }
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  Error first;
  auto work = [&] {
    while (!failed.load()) {
      int i = next.fetch_add(1);
      if (i >= n) return;
      if (Error err = f(i)) {
        std::lock_guard<std::mutex> lock(mu);
        if (!first) first = err;
        failed.store(true);
        return;
      }
    }
  };
  {
    // The inner scope joins the threads at its end, so first can be returned without the lock.
    std::vector<std::jthread> threads;
    for (int w = 0; w < std::min(workers, n); w++) threads.emplace_back(work);
  }
  return first;
}

}  // namespace tarqo
