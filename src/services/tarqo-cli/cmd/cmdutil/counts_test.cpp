#include "services/tarqo-cli/cmd/cmdutil/counts.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarqo::cmdutil {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(AddCounts, AtBothEnds) {
  EXPECT_EQ(AddCounts(kMax, 0), kMax);
  EXPECT_EQ(AddCounts(kMax - 1, 1), kMax);
  EXPECT_EQ(AddCounts(kMax, 1), std::nullopt);
  EXPECT_EQ(AddCounts(kMax, kMax), std::nullopt);
  EXPECT_EQ(AddCounts(kMin, -1), std::nullopt);
  EXPECT_EQ(AddCounts(kMax, kMin), -1);
}

// The first count past 64 bits is named; the total keeps what fitted and
// takes nothing more, so a later count cannot bring it back into range.
TEST(CountTotal, TheCountThatDoesNotFitIsNamed) {
  CountTotal t("violations");
  t.Add(kMax - 1, "result.a.new_count");
  t.Add(1, "result.a.new");
  EXPECT_FALSE(t.Err());
  t.Add(1, "result.b.all_count");
  t.Add(-5, "result.c.all_count");
  EXPECT_EQ(t.Value(), kMax);
  EXPECT_EQ(t.Err().Message(), "the total of violations does not fit in 64 bits at \"result.b.all_count\"");
}

}  // namespace
}  // namespace tarqo::cmdutil
