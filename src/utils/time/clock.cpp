#include "utils/time/clock.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace tarqo::time {

namespace {

using NowFunc = std::function<Time()>;

std::atomic<const NowFunc*>& NowSlot() {
  static std::atomic<const NowFunc*>* slot = new std::atomic<const NowFunc*>(nullptr);
  return *slot;
}

// Every function ever installed stays alive: a reader may still be calling a
// replaced one. Replacing happens in tests, a handful of times.
void Keep(const NowFunc* f) {
  static std::mutex* mu = new std::mutex;
  static std::vector<const NowFunc*>* kept = new std::vector<const NowFunc*>;
  std::lock_guard<std::mutex> lock(*mu);
  kept->push_back(f);
}

class SystemClockImpl : public Clock {
 public:
  Time Now(const Context&) const override { return time::Now(); }
};

const ContextKey kClockKey{"clock"};

}  // namespace

Time Now() {
  const NowFunc* f = NowSlot().load(std::memory_order_acquire);
  return f ? (*f)() : Time::Now();
}

void SetNow(std::function<Time()> now) {
  const NowFunc* f = now ? new NowFunc(std::move(now)) : nullptr;
  if (f) Keep(f);
  NowSlot().store(f, std::memory_order_release);
}

const std::shared_ptr<const Clock>& SystemClock() {
  static const auto* clock = new std::shared_ptr<const Clock>(std::make_shared<SystemClockImpl>());
  return *clock;
}

Context WithClock(const Context& ctx, std::shared_ptr<const Clock> clock) {
  return WithValue(ctx, kClockKey, std::move(clock));
}

std::shared_ptr<const Clock> GetClock(const Context& ctx) {
  const auto* c = ctx.ValueAs<std::shared_ptr<const Clock>>(kClockKey);
  return c && *c ? *c : SystemClock();
}

}  // namespace tarqo::time
