#include "utils/selector/selector.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarqo::selector {
namespace {

std::vector<int> Ten() { return {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}; }

SelectFunc<int> Matches358() {
  return [](int v) -> Result<bool> {
    // Later matches finish first, to show that timing does not change the result.
    std::this_thread::sleep_for(std::chrono::milliseconds(10 - v));
    return v == 3 || v == 5 || v == 8;
  };
}

TEST(Selector, LimitAndPagingKeepListOrder) {
  auto s = NewSelector<int>({WithPaging<int>(0), WithLimit<int>(2)});
  s.Add(Matches358());
  auto first = s.Select(Ten());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, (std::vector<int>{3, 5}));
  EXPECT_EQ(s.Offset, 6);
  auto second = s.Select(Ten());
  EXPECT_EQ(*second, (std::vector<int>{8}));
  EXPECT_EQ(s.Offset, 9);
  auto third = s.Select(Ten());
  EXPECT_TRUE(third->empty());
  EXPECT_EQ(s.Offset, 9);
  s.Offset = 10;
  EXPECT_TRUE(s.Select(Ten())->empty());
  EXPECT_EQ(s.Offset, 10);
}

TEST(Selector, ChainsPredicatesOnCopies) {
  auto s = NewSelector<std::vector<int>>();
  EXPECT_EQ(s.WorkerThreads, 5);
  s.Add([](std::vector<int> v) -> Result<bool> {
    v.push_back(99);  // changes only the copy
    return v[0] != 3;
  });
  s.Add([](std::vector<int> v) -> Result<bool> { return v[0] % 2 == 0; });
  std::vector<std::vector<int>> list = {{1}, {2, 2}, {3, 3}, {4}};
  auto r = s.Select(list);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<std::vector<int>>{{2, 2}, {4}}));
  EXPECT_EQ(list[1].size(), 2u);
  EXPECT_TRUE(s.Select({})->empty());
}

TEST(Selector, TheFirstErrorStops) {
  auto s = NewSelector<int>({WithWorkerThreads<int>(2)});
  s.Add([](int v) -> Result<bool> {
    if (v == 4) return Error::New("bad element");
    return true;
  });
  auto r = s.Select(Ten());
  EXPECT_EQ(r.error().Message(), "bad element");
}

}  // namespace
}  // namespace tarqo::selector
