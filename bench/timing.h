// Wall-clock timing for the benchmark programs that print their own figures.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace tarqo::bench {

// The middle value of the runs.
inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Milliseconds that fn takes.
inline double Measure(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace tarqo::bench
