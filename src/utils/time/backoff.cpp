#include "utils/time/backoff.h"

#include <atomic>

#include "utils/rand.h"

namespace tarqo::time {

namespace {
std::atomic<double> gScale{1};
}  // namespace

void SetBackoffScale(double factor) { gScale.store(factor, std::memory_order_relaxed); }

Duration Backoff(int64_t count) {
  if (count == 0) return Duration();
  constexpr double kSecond = 1e9, kMax = 120 * kSecond;
  double d = kSecond;
  while (d < kMax && count > 0) {
    d *= 1.6;
    count--;
  }
  if (d > kMax) d = kMax;
  d *= 1 + 0.2 * (2 * RandFloat64() - 1);
  d *= gScale.load(std::memory_order_relaxed);
  if (d < 0) return Duration();
  return Duration(static_cast<int64_t>(d));
}

bool Wait(const Signal& done, Duration d) {
  auto [timer, cancel] = TimerWithCancel(d);
  int which = WaitAny({done, timer});
  cancel();
  return which == 0;
}

bool WaitBackoff(const Signal& done, int64_t count) { return Wait(done, Backoff(count)); }

std::pair<Signal, std::function<void()>> TimerWithCancel(Duration d) {
  Signal timer = Signal::After(d);
  return {timer, [timer] { timer.StopTimer(); }};
}

}  // namespace tarqo::time
