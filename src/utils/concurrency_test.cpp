/*
 * Runs the channels, the retrying initialiser, the condition and the bounded parallel map with
 * real threads. Short sleeps make the threads overlap, while joins, locks and the blocking calls
 * themselves fix the order that the checks depend on. Helper threads share locals by reference, so
 * they must be joined before those locals go out of scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "utils/chan.h"
#include "utils/cond.h"
#include "utils/ferrors/ferrors.h"
#include "utils/lazy.h"
#include "utils/pmap.h"

namespace tarqo {
namespace {

TEST(Chan, SendWaitsForTheReceiver) {
  Chan<int> ch;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(1));
    sent = true;
    EXPECT_TRUE(ch.Send(2));
    ch.Close();
  });
  // Time enough for a send that did not wait to set sent. A sender that has not started yet leaves
  // it false too, so a slow machine cannot fail the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Recv(), std::optional<int>(1));
  EXPECT_EQ(ch.Recv(), std::optional<int>(2));
  EXPECT_EQ(ch.Recv(), std::nullopt);
  sender.join();
  EXPECT_FALSE(ch.Send(3));
}

TEST(Chan, DoneEndsAWaitingSendOrReceive) {
  Chan<int> ch;
  Signal done = Signal::Make();
  std::thread closer([done] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    done.Close();
  });
  // There is no receiver, so the send can end only through done, about 10 ms later.
  EXPECT_FALSE(ch.Send(1, done));
  closer.join();
  // The dropped value is not left for a later receiver.
  EXPECT_EQ(ch.Recv(Signal::After(20 * Millisecond)), std::nullopt);
  EXPECT_EQ(ch.Recv(done), std::nullopt);
}

TEST(BufferedChan, SendWaitsOnlyWhileFullAndCloseKeepsTheQueuedValues) {
  BufferedChan<int> ch(2);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.Send(2));
  // Full: a third send waits until its done fires.
  EXPECT_FALSE(ch.Send(3, Signal::After(10 * Millisecond)));
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(4));
    sent = true;
    ch.Close();
  });
  EXPECT_EQ(ch.Recv(), std::optional<int>(1));
  sender.join();
  EXPECT_TRUE(sent.load());
  // 2 and 4 fill the buffer again: this returns instead of waiting because Send tests closed_
  // before it looks for room.
  EXPECT_FALSE(ch.Send(5));
  EXPECT_EQ(ch.Recv(), std::optional<int>(2));
  EXPECT_EQ(ch.Recv(), std::optional<int>(4));
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Lazy, RetriesAFailedInitialisation) {
  Lazy lazy;
  int calls = 0;
  auto init = [&]() -> Error { return ++calls == 1 ? Error::New("not yet") : Error(); };
  EXPECT_EQ(lazy.Do(init).Message(), "not yet");
  EXPECT_FALSE(lazy.Done());
  EXPECT_FALSE(lazy.Do(init));
  EXPECT_FALSE(lazy.Do(init));
  // Three calls of Do ran init twice: the failure was retried, the success kept.
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(lazy.Done());
  lazy.Reset();
  EXPECT_FALSE(lazy.Do(init));
  EXPECT_EQ(calls, 3);
}

TEST(Lazy, ConcurrentCallersInitialiseOnce) {
  Lazy lazy;
  std::atomic<int> calls{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++)
    ts.emplace_back([&] {
      EXPECT_FALSE(lazy.Do([&] {
        calls++;
        // Keeps the first initialisation running while other threads reach Do.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return Error();
      }));
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(calls, 1);
}

TEST(Cond, WaitEndsWithBroadcastOrContext) {
  std::mutex mu;
  Cond cond(mu);
  std::unique_lock<std::mutex> lock(mu);
  auto [done, cancel] = WithCancel(Background());
  cancel();
  EXPECT_TRUE(Is(cond.Wait(done), Canceled()));
  auto [woken, err] = cond.WaitWithTimeout(Background(), Duration());
  EXPECT_FALSE(woken);
  EXPECT_FALSE(err);

  // Guarded by mu, which this thread holds until Wait lets it go, so the broadcast cannot come
  // before the wait.
  bool ready = false;
  std::thread t([&] {
    std::lock_guard<std::mutex> l(mu);
    ready = true;
    cond.Broadcast();
  });
  while (!ready) ASSERT_FALSE(cond.Wait(Background()));
  t.join();

  std::thread t2([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard<std::mutex> l(mu);
    cond.Broadcast();
  });
  auto [w2, e2] = cond.WaitWithTimeout(Background(), Hour);
  EXPECT_TRUE(w2);
  EXPECT_FALSE(e2);
  t2.join();
  cond.Broadcast();  // nobody waits: nothing happens
}

TEST(PMap, KeepsOrderAndStopsAtTheFirstError) {
  auto square = [](int i) -> Result<int> { return i * i; };
  EXPECT_TRUE(PMap<int>(0, 4, square)->empty());
  auto r = PMap<int>(100, 8, square);
  ASSERT_TRUE(r.ok());
  for (int i = 0; i < 100; i++) EXPECT_EQ((*r)[static_cast<size_t>(i)], i * i);
  // A limit of 0 still maps all five items.
  EXPECT_EQ(PMap<int>(5, 0, square)->size(), 5u);

  // Needs no lock, as a limit of 1 keeps the calls from overlapping. The error at 3 ends the map
  // before 4 is tried.
  std::vector<int> seen;
  auto sequential = PMap<int>(10, 1, [&](int i) -> Result<int> {
    seen.push_back(i);
    if (i == 3) return Error::New("three");
    return i;
  });
  EXPECT_EQ(sequential.error().Message(), "three");
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));

  std::atomic<int> running{0}, maxRunning{0}, calls{0};
  auto parallel = PMap<int>(200, 3, [&](int i) -> Result<int> {
    int now = ++running;
    // Raises maxRunning to now unless another thread has stored as much; a failed exchange reloads
    // m, so the loop compares afresh.
    int m = maxRunning;
    while (now > m && !maxRunning.compare_exchange_weak(m, now)) {
    }
    calls++;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    running--;
    if (i == 10) return Error::New("ten");
    return i;
  });
  EXPECT_EQ(parallel.error().Message(), "ten");
  EXPECT_LE(maxRunning, 3);
  EXPECT_LT(calls, 200);
  EXPECT_EQ(running, 0);  // every started call has finished
}

}  // namespace
}  // namespace tarqo
