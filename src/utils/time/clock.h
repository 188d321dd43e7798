// The clock: the current time, replaceable process-wide (tests, the logger)
// and per request context (evaluations with their own clock).
#pragma once

#include <functional>
#include <memory>

#include "utils/context.h"
#include "utils/time.h"

namespace tarqo::time {

// The process-wide current-time function; the system's wall clock unless replaced.
Time Now();
// Replaces the current-time function for the whole process (tests); an empty
// function restores the wall clock.
void SetNow(std::function<Time()> now);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now(const Context& ctx) const = 0;
};

// The default clock: ignores the context and reads time::Now().
const std::shared_ptr<const Clock>& SystemClock();

// A child context carrying clock under the key "clock".
Context WithClock(const Context& ctx, std::shared_ptr<const Clock> clock);
// The clock the context carries, else the system clock.
std::shared_ptr<const Clock> GetClock(const Context& ctx);

}  // namespace tarqo::time

namespace tarqo {
using time::GetClock;
}  // namespace tarqo
