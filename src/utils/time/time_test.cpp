#include <gtest/gtest.h>

#include <thread>

#include "utils/time/backoff.h"
#include "utils/time/clock.h"

namespace tarqo::time {
namespace {

TEST(Backoff, DelaysWithinTheirBounds) {
  EXPECT_EQ(Backoff(0), Duration());
  for (int i = 0; i < 200; i++) {
    Duration one = Backoff(1), neg = Backoff(-5), cap = Backoff(11), far = Backoff(1000), two = Backoff(2);
    EXPECT_GE(one, 1280 * Millisecond);
    EXPECT_LT(one, 1920 * Millisecond);
    EXPECT_GE(two, Duration(2048000000));
    EXPECT_LT(two, Duration(3072000000));
    EXPECT_GE(neg, 800 * Millisecond);
    EXPECT_LT(neg, 1200 * Millisecond);
    for (Duration d : {cap, far}) {
      EXPECT_GE(d, 96 * Second);
      EXPECT_LT(d, 144 * Second);
    }
  }
}

TEST(Backoff, ScaleShortensEveryDelay) {
  SetBackoffScale(0.001);
  Duration scaled = Backoff(1);
  SetBackoffScale(1);
  EXPECT_GE(scaled, 1280 * Microsecond);
  EXPECT_LT(scaled, 1920 * Microsecond);
  EXPECT_GE(Backoff(1), 1280 * Millisecond);
}

TEST(Wait, EndsWithTheTimeOrTheSignal) {
  EXPECT_FALSE(WaitBackoff(Signal(), 0));
  EXPECT_FALSE(Wait(Signal::Make(), 5 * Millisecond));
  Signal done = Signal::Make();
  done.Close();
  auto start = Signal::Clock::now();
  EXPECT_TRUE(Wait(done, Hour));
  EXPECT_TRUE(WaitBackoff(done, 20));
  EXPECT_LT(Signal::Clock::now() - start, std::chrono::seconds(5));

  Signal later = Signal::Make();
  std::thread t([later] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    later.Close();
  });
  EXPECT_TRUE(Wait(later, Hour));
  t.join();
}

TEST(Timer, CancelStopsIt) {
  auto [timer, cancel] = TimerWithCancel(5 * Millisecond);
  cancel();
  EXPECT_FALSE(timer.WaitFor(20 * Millisecond));
  auto [fired, cancel2] = TimerWithCancel(Duration());
  EXPECT_TRUE(fired.WaitFor(Second));
  cancel2();  // after firing: harmless
}

class FixedClock : public Clock {
 public:
  explicit FixedClock(Time t) : t_(t) {}
  Time Now(const Context&) const override { return t_; }

 private:
  Time t_;
};

TEST(Clock, ReplaceableProcessWideAndPerContext) {
  Time fixed = Time::DateUTC(2020, 5, 6, 7, 8, 9);
  EXPECT_LT((GetClock(Background())->Now(Background()) - Time::Now()).Abs(), Second);
  SetNow([fixed] { return fixed; });
  EXPECT_EQ(Now(), fixed);
  EXPECT_EQ(GetClock(Background())->Now(Background()), fixed);
  SetNow(nullptr);
  EXPECT_NE(Now(), fixed);

  Time other = Time::DateUTC(2001, 1, 1);
  Context ctx = WithClock(Background(), std::make_shared<FixedClock>(other));
  EXPECT_EQ(GetClock(ctx)->Now(ctx), other);
}

}  // namespace
}  // namespace tarqo::time
