/*
 * Checks contexts from the outside: lookup and shadowing of values, the spread of cancellation
 * from parent to child, the choice between deadlines, and merged contexts. The last test exercises
 * the signals and timers that contexts wait on. Several cases use a second thread to close or
 * reset a signal while the main thread waits; the long timeouts there are ceilings, so a passing
 * run ends much sooner.
 */
#include "utils/context.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "utils/ferrors/ferrors.h"

namespace tarqo {
namespace {

const ContextKey kKeyA{"a"};
const ContextKey kKeyA2{"a"};  // same name, other key

TEST(Context, ValuesByPrivateKey) {
  Context bg = Background();
  EXPECT_EQ(bg.Value(kKeyA), nullptr);
  Context c1 = WithValue(bg, kKeyA, std::string("one"));
  Context c2 = WithValue(c1, kKeyA, 2);
  ASSERT_NE(c1.ValueAs<std::string>(kKeyA), nullptr);
  EXPECT_EQ(*c1.ValueAs<std::string>(kKeyA), "one");
  EXPECT_EQ(c2.ValueAs<std::string>(kKeyA), nullptr);  // shadowed by a value of another type
  EXPECT_EQ(*c2.ValueAs<int>(kKeyA), 2);
  EXPECT_EQ(c2.Value(kKeyA2), nullptr);
  EXPECT_EQ(bg.Value(kKeyA), nullptr);  // parents are untouched
}

TEST(Context, BackgroundNeverEnds) {
  Context bg = Background();
  // The signal itself tests false here, which sets a context that cannot end apart from one that
  // has not ended yet.
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Done().Fired());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.Done().WaitFor(Millisecond));
}

TEST(Context, CancelReachesDescendantsOnly) {
  auto [parent, cancelParent] = WithCancel(Background());
  // The value context in between has no cancellation state of its own; it shares the parent's, so
  // the child still hangs on the parent.
  auto [child, cancelChild] = WithCancel(WithValue(parent, kKeyA, 1));
  auto [other, cancelOther] = WithCancel(parent);
  cancelOther();
  EXPECT_TRUE(Is(other.Err(), Canceled()));
  EXPECT_FALSE(parent.Err());
  EXPECT_FALSE(child.Done().Fired());

  // Either order passes: if the cancel runs before the wait begins, Wait finds the signal already
  // fired.
  std::thread t([cancel = cancelParent] { cancel(); });
  child.Done().Wait();
  t.join();
  EXPECT_EQ(child.Err().Message(), "context canceled");
  EXPECT_TRUE(parent.Done().Fired());
  cancelParent();  // again: nothing changes
  // The child has already ended with the parent's error, so its own cancel leaves that error in
  // place.
  cancelChild();
  EXPECT_TRUE(child.Err().SameAs(Canceled()));
  // A child of an ended context ends at once.
  auto [late, cancelLate] = WithCancel(parent);
  EXPECT_TRUE(late.Done().Fired());
  EXPECT_TRUE(Is(late.Err(), Canceled()));
}

TEST(Context, DeadlinesAndTimeouts) {
  auto [ctx, cancel] = WithTimeout(Background(), 30 * Millisecond);
  ASSERT_TRUE(ctx.Deadline());
  // At most 30 ms can remain, since the clock has only moved on from the moment the deadline was
  // computed.
  EXPECT_LT(Until(*ctx.Deadline()), 31 * Millisecond);
  EXPECT_FALSE(ctx.Err());
  EXPECT_TRUE(ctx.Done().WaitFor(5 * Second));
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  cancel();  // after the deadline the error stays
  EXPECT_TRUE(ctx.Err().SameAs(DeadlineExceeded()));

  // A later deadline than the parent's does not extend it.
  auto [parent, cancelParent] = WithTimeout(Background(), Hour);
  auto [child, cancelChild] = WithDeadline(parent, Time::Now().Add(2 * Hour));
  // Exact equality holds because the child copies the parent's deadline and does not compute one
  // anew.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  cancelParent();
  EXPECT_TRUE(child.Done().Fired());
  EXPECT_TRUE(child.Err().SameAs(Canceled()));
  cancelChild();

  // One second in the past: the context is born ended, with no cancel and no waiting needed.
  auto [past, cancelPast] = WithDeadline(Background(), Time::Now().Add(-Second));
  EXPECT_TRUE(past.Done().Fired());
  EXPECT_TRUE(past.Err().SameAs(DeadlineExceeded()));
  cancelPast();
}

TEST(Context, MergedContexts) {
  auto [main, cancelMain] = WithCancel(WithValue(Background(), kKeyA2, 9));
  Context values = WithValue(Background(), kKeyA, std::string("v"));
  Context merged = NewMergedContext(main, values);
  EXPECT_EQ(*merged.ValueAs<std::string>(kKeyA), "v");
  EXPECT_EQ(merged.Value(kKeyA2), nullptr);  // main's values are not seen
  EXPECT_TRUE(merged.Done().SameAs(main.Done()));

  auto [req, cancelReq] = WithCancel(values);
  // Takes the values of req but no cancellation state, so cancelling req below leaves it live.
  Context bg = WrapBackgroundContext(req);
  cancelReq();
  cancelMain();
  EXPECT_TRUE(merged.Err().SameAs(Canceled()));
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Done());
  EXPECT_EQ(*bg.ValueAs<std::string>(kKeyA), "v");
}

TEST(Signal, WaitAnyWithTimers) {
  Signal done = Signal::Make();
  Signal timer = Signal::After(20 * Millisecond);
  // The result is the index of the signal that fired: done is still open, so the timer at 1 wins.
  // When the time runs out first, as in the next check, it is -1.
  EXPECT_EQ(WaitAny({done, timer}), 1);
  EXPECT_EQ(WaitAnyFor({done}, Millisecond), -1);
  // The thread closes its own copy of done; copies share one state, so the waiter below wakes.
  std::thread t([done] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    done.Close();
  });
  // The empty signal at index 2 never fires and does not disturb the wait.
  EXPECT_EQ(WaitAny({Signal::After(Hour), done, Signal()}), 1);
  t.join();
  EXPECT_EQ(WaitAny({Signal::After(Hour), done}), 1);

  // A stopped timer never fires; a reset one fires at its new time, and a
  // waiter that slept for the old time sees the new one.
  Signal stopped = Signal::After(Millisecond);
  EXPECT_TRUE(stopped.StopTimer());
  // Waits well beyond the original 1 ms, so a timer that was still running would show.
  EXPECT_FALSE(stopped.WaitFor(20 * Millisecond));
  Signal reset = Signal::After(Hour);
  Signal other = Signal::Make();
  std::thread r([reset] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    reset.ResetTimer(Signal::Clock::now());
  });
  auto start = Signal::Clock::now();
  EXPECT_EQ(WaitAny({other, reset}), 1);
  // The timer was first set an hour ahead, so returning within ten seconds proves that the waiter
  // took up the new time.
  EXPECT_LT(Signal::Clock::now() - start, std::chrono::seconds(10));
  r.join();
}

}  // namespace
}  // namespace tarqo
