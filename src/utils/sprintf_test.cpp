/*
 * Pins Sprintf and Errorf to literal output, from flags and widths to the error text a bad call
 * leaves in the string, and checks that a %w cause can still be found.
 */
#include "utils/sprintf.h"

#include <gtest/gtest.h>

#include "utils/ferrors/ferrors.h"

namespace tarqo {
namespace {

TEST(Sprintf, GoOutputs) {
  // Expected texts are what Go's fmt.Sprintf prints.
  EXPECT_EQ(Sprintf("%s=%d", "a", 5), "a=5");
  EXPECT_EQ(Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\"");
  EXPECT_EQ(Sprintf("%v %v", true, nullptr), "true <nil>");
  // The width of 4 counts the minus sign, so -7 gets only two zeros.
  EXPECT_EQ(Sprintf("%5.2f|%-4d|%04d", 3.14159, 7, -7), " 3.14|7   |-007");
  EXPECT_EQ(Sprintf("%v %v %v", 1e6, 123456.0, 1e-5), "1e+06 123456 1e-05");
  EXPECT_EQ(Sprintf("%x %X %o %#x", 255, 255, 8, 255), "ff FF 10 0xff");
  EXPECT_EQ(Sprintf("%d"), "%!d(MISSING)");
  EXPECT_EQ(Sprintf("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(Sprintf("a", 1), "a%!(EXTRA int=1)");
  EXPECT_EQ(Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(Sprintf("%T %T", 1, "s"), "int string");
  // A byte that is not valid UTF-8 is quoted as its hex escape.
  EXPECT_EQ(Sprintf("%q", "\xff"), "\"\\xff\"");
}

TEST(Errorf, WrapsCauses) {
  Error cause = Error::New("boom");
  Error e = Errorf("step failed: %w", cause);
  EXPECT_EQ(e.Message(), "step failed: boom");
  EXPECT_TRUE(Is(e, cause));
}

}  // namespace
}  // namespace tarqo
