/*
 * Runs the float, integer, boolean and quoted-text parsers over fixed inputs and compares what
 * comes back with exact expectations. A table row stands for either a success or a failure, told
 * apart by a null pointer in one of its fields, and the loop below the table takes the matching
 * branch. Failures are compared by their whole message, so the function name, the quoted input and
 * the reason are all part of the contract. The tests share no state and can run in any order.
 */
#include "strconv/strconv.h"

#include <gtest/gtest.h>

#include <cmath>

#include "utils/ferrors/ferrors.h"

namespace strconv {
namespace {

// Outcomes checked against Go's strconv.
TEST(ParseFloat, Table) {
  struct Case {
    const char* in;
    // Not looked at when err is set; the failing rows put 0 here as a filler.
    double want;
    const char* err;  // nullptr: success
  };
  const double inf = INFINITY;
  // The range rows sit at the edges of a double. 1.7976931348623159e308 rounds past the largest
  // finite value, about 1.7976931348623157e308, and must fail, while 1e-400 is merely too small
  // and becomes 0. 4.9e-324 and 5e-324 both round to the smallest subnormal, so they compare
  // equal.
  const Case cases[] = {
      {"1.5", 1.5, nullptr},
      {"1e-400", 0, nullptr},
      {"4.9e-324", 5e-324, nullptr},
      {"1e400", 0, "strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"1.7976931348623159e308", 0, "strconv.ParseFloat: parsing \"1.7976931348623159e308\": value out of range"},
      {"1_000", 1000, nullptr},
      {"1_0.5", 10.5, nullptr},
      {"0_1", 1, nullptr},
      {"1__0", 0, "strconv.ParseFloat: parsing \"1__0\": invalid syntax"},
      {"_1", 0, "strconv.ParseFloat: parsing \"_1\": invalid syntax"},
      {"1_", 0, "strconv.ParseFloat: parsing \"1_\": invalid syntax"},
      {"1e+_5", 0, "strconv.ParseFloat: parsing \"1e+_5\": invalid syntax"},
      {"1e1_0", 1e10, nullptr},
      {"0x1_0p0", 16, nullptr},
      {"0x_1p0", 1, nullptr},
      {"0x1p1_0", 1024, nullptr},
      {"0X1P-2", 0.25, nullptr},
      {"0x1.8p1", 3, nullptr},
      {"0x.8p1", 1, nullptr},
      {"0x10", 0, "strconv.ParseFloat: parsing \"0x10\": invalid syntax"},
      {"0x1p", 0, "strconv.ParseFloat: parsing \"0x1p\": invalid syntax"},
      {"0b101", 0, "strconv.ParseFloat: parsing \"0b101\": invalid syntax"},
      {"inf", inf, nullptr},
      {"+Inf", inf, nullptr},
      {"-infinity", -inf, nullptr},
      {"iNfInItY", inf, nullptr},
      {"infinit", 0, "strconv.ParseFloat: parsing \"infinit\": invalid syntax"},
      {"+nan", 0, "strconv.ParseFloat: parsing \"+nan\": invalid syntax"},
      {"1.", 1, nullptr},
      {".5", 0.5, nullptr},
      {"+.5", 0.5, nullptr},
      {"08", 8, nullptr},
      {"-0", -0.0, nullptr},
      {"1e", 0, "strconv.ParseFloat: parsing \"1e\": invalid syntax"},
      {".", 0, "strconv.ParseFloat: parsing \".\": invalid syntax"},
      {" 1", 0, "strconv.ParseFloat: parsing \" 1\": invalid syntax"},
      {"1 ", 0, "strconv.ParseFloat: parsing \"1 \": invalid syntax"},
      {"", 0, "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"1.5e-7", 1.5e-7, nullptr},
      {"123456789012345678901", 1.2345678901234568e+20, nullptr},
  };
  for (const Case& c : cases) {
    auto r = ParseFloat(c.in);
    if (c.err) {
      // ASSERT leaves the test at once, so error() is not read from a result that succeeded; the
      // success branch guards its dereference the same way.
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.in;
      // -0.0 == 0.0 holds, so the equality check alone would let "-0" lose its sign.
      EXPECT_EQ(std::signbit(*r), std::signbit(c.want)) << c.in;
    }
  }
  // NaN is unequal to itself, so it cannot be a table row compared with EXPECT_EQ.
  auto nan = ParseFloat("NaN");
  ASSERT_TRUE(nan.ok());
  EXPECT_TRUE(std::isnan(*nan));
  // The table compares text; these two check that the errors also match the shared sentinels
  // through Is.
  EXPECT_TRUE(tarqo::Is(ParseFloat("1e999").error(), ErrRange()));
  EXPECT_TRUE(tarqo::Is(ParseFloat("x").error(), ErrSyntax()));
}

TEST(ParseInt, Table) {
  struct Case {
    const char* in;
    int base;
    int64_t want;
    const char* err;
  };
  // Base 0 reads the prefix: "0777" is octal, 7*64 + 7*8 + 7 = 511, and "08" fails because 8 is no
  // octal digit. The same underscore is accepted in base 0 and refused in base 10. The limits are
  // lopsided: 9223372036854775808 is valid only with a minus sign.
  const Case cases[] = {
      {"42", 10, 42, nullptr},
      {"-42", 10, -42, nullptr},
      {"+42", 10, 42, nullptr},
      {"1_000", 10, 0, "strconv.ParseInt: parsing \"1_000\": invalid syntax"},
      {"1_000", 0, 1000, nullptr},
      {"0x1F", 0, 31, nullptr},
      {"-0x1F", 0, -31, nullptr},
      {"0777", 0, 511, nullptr},
      {"0o17", 0, 15, nullptr},
      {"0b101", 0, 5, nullptr},
      {"08", 0, 0, "strconv.ParseInt: parsing \"08\": invalid syntax"},
      {"0", 0, 0, nullptr},
      {"0x", 0, 0, "strconv.ParseInt: parsing \"0x\": invalid syntax"},
      {"9223372036854775807", 10, INT64_MAX, nullptr},
      {"-9223372036854775808", 10, INT64_MIN, nullptr},
      {"9223372036854775808", 10, 0, "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", 10, 0, "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range"},
      {"1.0", 10, 0, "strconv.ParseInt: parsing \"1.0\": invalid syntax"},
      {"", 10, 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"-", 10, 0, "strconv.ParseInt: parsing \"-\": invalid syntax"},
  };
  for (const Case& c : cases) {
    auto r = ParseInt(c.in, c.base);
    if (c.err) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
  // The largest unsigned value passes and one more is out of range, whereas a minus sign is a
  // syntax error, not a range error.
  auto u = ParseUint("18446744073709551615", 10);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(*u, UINT64_MAX);
  EXPECT_EQ(ParseUint("18446744073709551616", 10).error().Message(),
            "strconv.ParseUint: parsing \"18446744073709551616\": value out of range");
  EXPECT_EQ(ParseUint("-1", 10).error().Message(), "strconv.ParseUint: parsing \"-1\": invalid syntax");
}

TEST(ParseBool, Words) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(s)) << s;
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(s)) << s;
  // Only the listed spellings count; mixed case such as "tRUE" is refused.
  EXPECT_EQ(ParseBool("tRUE").error().Message(), "strconv.ParseBool: parsing \"tRUE\": invalid syntax");
  EXPECT_FALSE(ParseBool("yes").ok());
}

TEST(Unquote, Table) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: invalid syntax
  };
  const Case cases[] = {
      {R"("q")", "q"},
      {R"("")", ""},
      {R"("a\tb\n\"c\"\\")", "a\tb\n\"c\"\\"},
      {R"("\x41\101\u00e9\U0001F600")", "AA\xC3\xA9\xF0\x9F\x98\x80"},
      {R"("\xff")", "\xff"},
      {R"("\'")", nullptr},
      {R"('\'')", "'"},
      {R"('a')", "a"},
      {R"('ab')", nullptr},
      {"`raw\\n`", "raw\\n"},
      {R"(")", nullptr},
      {R"("a"b")", nullptr},
      {"\"a\nb\"", nullptr},
      {R"("\z")", nullptr},
      {R"("\400")", nullptr},
      {R"("\ud800")", nullptr},
      {R"("abc)", nullptr},
  };
  for (const Case& c : cases) {
    auto r = Unquote(c.in);
    if (!c.want) {
      ASSERT_FALSE(r.ok()) << c.in;
      // Unquote fails with the bare sentinel, so there is no function name or input in the text.
      EXPECT_EQ(r.error().Message(), "invalid syntax");
    } else {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace strconv
