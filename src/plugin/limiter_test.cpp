#include "plugin/limiter.h"

#include <gtest/gtest.h>

#include <thread>

#include "json/decode.h"

namespace tarqo::plugin {
namespace {

TEST(RateLimiter, OneTokenThenTheRate) {
  Config c;
  c.Set("rate_limit", json::File(json::Float("2.0")));
  auto limiter = NewRateLimiterFromConfig(c, nullptr);
  ASSERT_TRUE(limiter.ok());
  EXPECT_EQ((*limiter)->Rate(), 2.0);
  EXPECT_FALSE((*limiter)->Wait(Context()));  // full when made
  // The next token comes in half a second: too late for a 10 ms deadline.
  auto [ctx, cancel] = WithTimeout(Context(), 10 * Millisecond);
  EXPECT_EQ((*limiter)->Wait(ctx).Message(), "rate: Wait(n=1) would exceed context deadline");
  cancel();
  EXPECT_EQ(NewRateLimiterFromConfig(Config(), nullptr).error().Message(),
            "plugin: illegal datasource configuration access ('rate_limit' does not exist)");
}

TEST(RateLimiter, WaitsUpTheChain) {
  auto parent = std::make_shared<RateLimiter>(0.5, nullptr);
  auto child = std::make_shared<RateLimiter>(1000, parent);
  EXPECT_FALSE(child->Wait(Context()));
  // The child has a token again soon; the parent's comes after two seconds.
  auto [ctx, cancel] = WithTimeout(Context(), 50 * Millisecond);
  EXPECT_EQ(child->Wait(ctx).Message(), "rate: Wait(n=1) would exceed context deadline");
  cancel();
  // A cancelled wait ends with the context's error.
  auto fast = std::make_shared<RateLimiter>(1000, nullptr);
  EXPECT_FALSE(fast->Wait(Context()));
  auto [gone, stop] = WithCancel(Context());
  stop();
  EXPECT_EQ(fast->Wait(gone).Message(), "context canceled");
  // No rate: the first token only.
  auto none = std::make_shared<RateLimiter>(0, nullptr);
  EXPECT_FALSE(none->Wait(Context()));
  auto [bounded, end] = WithTimeout(Context(), Hour);
  EXPECT_EQ(none->Wait(bounded).Message(), "rate: Wait(n=1) would exceed context deadline");
  end();
}

TEST(ParallelismLimiter, SlotsUpTheChain) {
  auto parent = std::make_shared<ParallelismLimiter>(1, nullptr);
  ParallelismLimiter child(2, parent);
  ASSERT_FALSE(child.Acquire(Context()));
  // The child has a free slot, the parent none: the wait ends with the context.
  auto [ctx, cancel] = WithCancel(Context());
  std::thread waiter([&, c = ctx] { EXPECT_EQ(child.Acquire(c).Message(), "context canceled"); });
  cancel();
  waiter.join();
  child.Release();
  ASSERT_FALSE(child.Acquire(Context()));
  child.Release();
}

}  // namespace
}  // namespace tarqo::plugin
