/*
 * Compares the UTF-8 helpers with literal expected values: decoding and encoding first, then
 * trimming, then case mapping and folding. Where a test uses a table, each row is one input, and a
 * mismatch prints that input. Malformed input is written as hex escapes, because it cannot be
 * typed as text. The tests share no state.
 */
#include "utils/utf8.h"

#include <gtest/gtest.h>

namespace tarqo::utf8 {
namespace {

// Expected values are what Go's unicode/utf8 and strings give.
TEST(Utf8, DecodeRune) {
  struct Case {
    std::string in;
    char32_t cp;
    size_t len;
  };
  // The rows with length 1 are an overlong "/", the surrogate U+D800, a value one past U+10FFFF, a
  // cut sequence and a lone continuation byte. The last row is a real U+FFFD: only its length of 3
  // tells it from an error.
  const Case cases[] = {
      {"a", 'a', 1},           {"\xc3\xa9", 0xE9, 2},     {"\xe2\x82\xac", 0x20AC, 3}, {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xc0\xaf", 0xFFFD, 1}, {"\xed\xa0\x80", 0xFFFD, 1}, {"\xf4\x90\x80\x80", 0xFFFD, 1}, {"\xe2\x82", 0xFFFD, 1},
      {"\x80", 0xFFFD, 1},     {"\xef\xbf\xbd", 0xFFFD, 3},
  };
  for (const Case& c : cases) {
    Rune r = DecodeRune(c.in);
    EXPECT_EQ(r.cp, c.cp) << c.in;
    EXPECT_EQ(r.len, c.len) << c.in;
  }
  EXPECT_TRUE(Valid("h\xc3\xa9llo"));
  EXPECT_FALSE(Valid("h\xc3"));
  // "h", the two-byte é and the stray 0x80 count as one rune each.
  EXPECT_EQ(RuneCount("h\xc3\xa9\x80"), 3u);
}

TEST(Utf8, AppendRune) {
  std::string out;
  for (char32_t r : {char32_t{'a'}, char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600}, char32_t{0xD800},
                     char32_t{0x110000}})
    AppendRune(out, r);
  // The two trailing "\xef\xbf\xbd" stand for 0xD800 and 0x110000.
  EXPECT_EQ(out, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Utf8, TrimSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t x \n", "x"},
      {"\xc2\xa0tok\xc2\xa0", "tok"},             // no-break space
      {"\xe3\x80\x80x\xe2\x80\x8a", "x"},         // ideographic space, hair space
      {"x\xe2\x80\x8b", "x\xe2\x80\x8b"},         // zero-width space is no white space
      {"\x80 x \x80", "\x80 x \x80"},             // invalid bytes stay
      {"  ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << in;
}

}  // namespace
}  // namespace tarqo::utf8

namespace tarqo::utf8 {
namespace {

// ß stays as it is in upper case, since simple mapping turns one rune into exactly one rune.
TEST(Utf8, CaseMapping) {
  // Expected values are Go's strings.ToUpper and ToLower.
  EXPECT_EQ(ToUpper("straße é ǆ"), "STRAßE É Ǆ");
  EXPECT_EQ(ToLower("ÀÉÎ Σ"), "àéî σ");
  EXPECT_EQ(ToUpper("a\x80"), "A\xef\xbf\xbd");  // invalid byte written as U+FFFD
  EXPECT_TRUE(IsLetter(0xE9));

  // Expected values are Go's strings.EqualFold.
  struct Fold {
    std::string_view a, b;
    bool want;
  } folds[] = {
      {"postgres", "POSTGRES", true}, {"k", "\u212a", true},  {"s", "\u017f", true},   {"\u0130", "i", false},
      {"\u0131", "I", false},         {"Straße", "STRASSE", false}, {"ß", "ẞ", true},  {"θ", "ϑ", true},
      {"ϑ", "ϴ", true},                {"µ", "Μ", true},             {"σ", "ς", true},  {"ǅ", "ǆ", true},
      {"é", "É", true},                {"a", "ab", false},           {"\xff", "\xfe", true}, {"Ω", "\u2126", true},
      {"å", "\u212b", true},
  };
  // "\xff" equals "\xfe" because both bytes decode to U+FFFD.
  for (const Fold& f : folds) EXPECT_EQ(EqualFold(f.a, f.b), f.want) << f.a << " " << f.b;
  EXPECT_FALSE(IsLetter('1'));
}

}  // namespace
}  // namespace tarqo::utf8
