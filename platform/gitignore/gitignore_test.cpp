/*
 * Checks Pattern through Parse, Negated and Matches alone. A table of pattern, path and expected
 * verdict covers the syntax; separate tests cover negation, patterns that Parse refuses, and the
 * cost of many stars. A new syntax rule usually needs just a row in the table, best with a near
 * miss beside the match.
 */
#include "gitignore/gitignore.h"

#include <gtest/gtest.h>

namespace gitignore {
namespace {

TEST(Pattern, Matches) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      // Unanchored patterns match at any depth, and match parent directories.
      {".manifest", ".manifest", true},
      {".manifest", "a/b/.manifest", true},
      {"main", "x/main/y.rego", true},
      {"*", "policy/other.rego", true},
      {"*.json", "x/data.json", true},
      {"*.json", "x/data.jsonx", false},
      // Anchored ones only from the top.
      {"/main/**", "main/main.rego", true},
      {"/main/**", "x/main/main.rego", false},
      {"/main/**", "main", false},
      {"/main/**", "mainx/a", false},
      {"doc/frotz", "doc/frotz", true},
      {"doc/frotz", "a/doc/frotz", false},
      {"/system/log/mask.rego", "system/log/mask.rego", true},
      {"/system/log/mask.rego", "system/log/mask.regox", false},
      // "**" in each place.
      {"**/*.json", "a.json", true},
      {"**/*.json", "a/b/c.json", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/x/y/c", false},
      {"**", "anything/at/all", true},
      {"a**b", "axxb", true},
      {"a**b", "ax/xb", false},
      // Directory-only patterns match through a parent only.
      {"build/", "build/out.o", true},
      {"build/", "build", false},
      // Wildcards and sets stay within a segment.
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"a*c", "abbbc", true},
      {"a*b*c", "axxbyyb", false},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"[]]x", "]x", true},
      {"[[:digit:]]*", "7up", true},
      {"[[:digit:]]*", "up", false},
      // Escapes and blanks.
      {"\\!keep", "!keep", true},
      {"\\#x", "#x", true},
      {"a\\*", "a*", true},
      {"a\\*", "ab", false},
      {"trail  ", "trail", true},
      {"trail\\ ", "trail ", true},
      {"# comment", "# comment", false},
      {"", "x", false},
  };
  for (const Case& c : cases) {
    auto p = Pattern::Parse(c.pattern);
    // A pattern that fails to parse ends the whole test, because p has no value to call; a wrong
    // verdict below is reported and the next row still runs.
    ASSERT_TRUE(p.ok()) << c.pattern << ": " << p.error().Message();
    EXPECT_EQ(p->Matches(c.path), c.match) << c.pattern << " vs " << c.path;
  }
}

TEST(Pattern, NegationAndErrors) {
  auto p = Pattern::Parse("!/admission_control/**");
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->Negated());
  // Matches leaves the "!" out of its answer: it is true when the rest of the pattern fits, so a
  // caller has to apply Negated() itself.
  EXPECT_TRUE(p->Matches("admission_control/data.json"));

  // In turn: two sets never closed, a backslash with nothing to escape, an unknown class, and a
  // class name cut short.
  for (const char* bad : {"[abc", "a[", "x\\", "[[:nope:]]", "[[:alpha"}) {
    EXPECT_FALSE(Pattern::Parse(bad).ok()) << bad;
  }
  EXPECT_EQ(Pattern::Parse("[abc").error().Message(), "invalid pattern \"[abc\": unterminated bracket expression");
}

// Many stars against a long path that almost matches: answered at once.
TEST(Pattern, NoRunawayOnStars) {
  std::string pattern;
  // Thirty "**" can be spread over 200 directories that each fit "a*a*a*a*", and no segment is
  // "b", so a matcher that backtracks would try every split and not finish.
  for (int i = 0; i < 30; i++) pattern += "**/a*a*a*a*/";
  pattern += "b";
  std::string path;
  for (int i = 0; i < 200; i++) path += "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/";
  path += "c";
  auto p = Pattern::Parse(pattern);
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p->Matches(path));
}

}  // namespace
}  // namespace gitignore
