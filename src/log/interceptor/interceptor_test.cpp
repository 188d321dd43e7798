/*
 * Checks that a missing key gives an empty list without an error and that a stored list comes back
 * usable.
 */
#include "log/interceptor/interceptor.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace tarqo::interceptor {
namespace {

TEST(Interceptor, UnknownKeysLoadAsEmptyLists) {
  auto got = Cache().Get(Background(), "never-set");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
  // The cache is process-wide, so this entry outlives the test.
  Cache().Put("k", Patterns{std::make_shared<const re2::RE2>("a+")});
  auto held = Cache().Get(Background(), "k");
  ASSERT_TRUE(held.ok());
  ASSERT_EQ(held->size(), 1u);
  EXPECT_TRUE(re2::RE2::FullMatch("aaa", *(*held)[0]));
}

}  // namespace
}  // namespace tarqo::interceptor
