/*
 * Pins down which version texts are accepted, how they print, how they rank and which of two texts
 * VersionCompare picks. The expected order comes from one ascending list, so a new version is
 * tested against all the others by inserting it at its place.
 */
#include "semver/semver.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace semver {
namespace {

TEST(Semver, ParseAndPrint) {
  // The last text holds the largest 64-bit number; the refused list below has the number one above
  // it.
  for (const char* ok : {"0.0.0", "1.2.3", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7",
                         "1.0.0-x.7.z.92", "1.0.0-x-y-z.--", "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85",
                         "1.0.0+21AF26D3----117B344092BD", "1.0.0+001", "18446744073709551615.0.0"}) {
    auto v = Parse(ok);
    ASSERT_TRUE(v.ok()) << ok << ": " << v.error().Message();
    EXPECT_EQ(v->String(), ok);
  }
  // Some fail later than they seem to: in "1.2.-3" the dash is cut first, "3" passes as a
  // pre-release, and "1.2." then has an empty patch number.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3-01",
                          "1.2.3-a..b", "1.2.3+", "1.2.3+a..b", "1.2.3-a_b", " 1.2.3", "1.2.-3", "abc",
                          "18446744073709551616.0.0"}) {
    EXPECT_FALSE(Parse(bad).ok()) << bad;
  }
  auto v = Parse("1.2.3-rc.1+b.2");
  EXPECT_EQ(v->Major, 1u);
  EXPECT_EQ(v->Minor, 2u);
  EXPECT_EQ(v->Patch, 3u);
  EXPECT_EQ(v->Pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->Build, (std::vector<std::string>{"b", "2"}));
}

TEST(Semver, Precedence) {
  // The ordering example of the Semantic Versioning text, ascending.
  std::vector<std::string> ordered = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                      "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                                      "1.0.1",            "1.1.0",         "1.10.0",           "2.0.0"};
  for (size_t i = 0; i < ordered.size(); ++i) {
    for (size_t j = 0; j < ordered.size(); ++j) {
      // The expected sign follows from the positions. All 144 pairs run, so both directions and
      // each version against itself are covered.
      int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(Compare(*Parse(ordered[i]), *Parse(ordered[j])), want) << ordered[i] << " vs " << ordered[j];
    }
  }
  EXPECT_EQ(Compare(*Parse("1.0.0+a"), *Parse("1.0.0+b")), 0);
  // Neither number fits 64 bits. The first is one digit shorter and so lower, whereas plain text
  // order would put "9" above "1".
  EXPECT_EQ(Compare(*Parse("1.0.0-99999999999999999999"), *Parse("1.0.0-100000000000000000000")), -1);
}

TEST(Semver, VersionCompare) {
  struct Case {
    const char *a, *b, *want;
  };
  // Pairs that differ only in the build part appear in both orders, to show that the second
  // argument is returned on a tie.
  std::vector<Case> cases = {
      {"1.2.0", "1.10.0", "1.10.0"},   {"1.10.0", "1.2.0", "1.10.0"},    {"2.0.0-rc.1", "1.0.0", "1.0.0"},
      {"1.0.0", "2.0.0-rc.1", "1.0.0"}, {"abc", "1.0.0", "1.0.0"},       {"1.0.0", "abc", "1.0.0"},
      {"abc", "def", "abc"},            {"1.0.0", "1.0.0+build", "1.0.0+build"}, {"1.0.0+build", "1.0.0", "1.0.0"},
      {"1.0.0-rc.2", "1.0.0-rc.10", "1.0.0-rc.10"}, {"1.0.0-rc.1", "1.0.0", "1.0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionCompare(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace semver
