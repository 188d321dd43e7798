// Runs the workers of a concurrency test on threads of their own, each
// beginning only once all are up, so that they meet rather than run one after
// another as the threads happen to start.
#pragma once

#include <latch>
#include <thread>
#include <vector>

namespace tarqo::testing {

// Calls fn(0) .. fn(threads - 1) at once, one thread each, and returns when
// all have ended.
template <class F>
void RunTogether(int threads, F&& fn) {
  std::latch start(threads);
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(threads));
  for (int t = 0; t < threads; t++) {
    workers.emplace_back([&start, &fn, t] {
      start.arrive_and_wait();
      fn(t);
    });
  }
  for (auto& w : workers) w.join();
}

}  // namespace tarqo::testing
