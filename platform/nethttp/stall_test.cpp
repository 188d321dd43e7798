/*
 * Tests the watch with real threads: one runs out and cancels, one is destroyed long before it
 * could.
 */
#include "nethttp/stall.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace nethttp {
namespace {

TEST(StallWatch, CancelsOnceWhenNothingArrives) {
  std::atomic<int> calls = 0;
  std::promise<void> cancelled;
  StallWatch watch(std::chrono::milliseconds(20), [&] {
    calls++;
    cancelled.set_value();
  });
  cancelled.get_future().wait();
  // stalled_ is set before the callback runs, so it is visible here.
  EXPECT_TRUE(watch.Stalled());
  EXPECT_EQ(calls, 1);
}

TEST(StallWatch, BytesKeepItQuietAndItStopsWithTheObject) {
  std::atomic<int> calls = 0;
  {
    // An hour far outlasts the test, so no call is due.
    StallWatch watch(std::chrono::hours(1), [&] { calls++; });
    BytesReader bytes("abc");
    WatchedReader r(bytes, watch);
    char buf[8];
    EXPECT_EQ(r.Read(buf, sizeof buf).n, 3u);
    EXPECT_FALSE(watch.Stalled());
  }
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace nethttp
