// Timers (nanoseconds) and counters of compiling and evaluating, named as the
// reference names them ("timer_rego_query_eval_ns", ...). One collector may
// be shared by a compile and the evaluations after it; it is not
// synchronised: use one per task.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "rego/value/value.h"

namespace rego {

struct Metrics {
  std::map<std::string, int64_t> values;
  void Add(const std::string& name, int64_t v) { values[name] += v; }
  void Clear() { values.clear(); }
  // {"timer_...": n, ...}
  Value AsValue() const;
};

// Adds the time from construction to destruction to a timer.
class ScopedTimer {
 public:
  ScopedTimer(Metrics* m, const char* name)
      : m_(m), name_(name), start_(m ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point()) {}
  ~ScopedTimer() {
    if (m_)
      m_->Add(name_, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count());
  }
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

 private:
  Metrics* m_;
  const char* name_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace rego
