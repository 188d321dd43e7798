/*
 * Checks reference paths from text to result: which elements a text yields, the exact wording and
 * position of each parse error, and what Extract and AsPath make of the parsed path. Most tests
 * run a table of cases through NewReference and compare plain strings, with failures of Extract
 * and AsPath written as "error: ..." so that one column can hold either outcome. The error texts
 * are compared in full, so a change to the order of wants, the rule names or the column counting
 * shows up here.
 */
#include "decisions/references/references.h"

#include <gtest/gtest.h>

#include "json/decode.h"

namespace tarqo::references {
namespace {

// A document that does not decode is reported as a test failure, and an empty Json is returned so
// that the test can go on without dereferencing a failed result.
json::Json Doc(std::string_view text) {
  auto v = json::DecodeText(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Json();
}

std::string Show(const std::vector<Element>& path) {
  std::string out;
  for (const Element& e : path) {
    out += "<";
    // The tag tells a member named 0, shown as <s:0>, from the index 0, shown as <i:0>. The
    // wildcard gets no tag and shows as <{}>.
    if (std::holds_alternative<std::string>(e)) out += "s:";
    if (std::holds_alternative<int64_t>(e)) out += "i:";
    out += ElementString(e) + ">";
  }
  return out;
}

TEST(NewReference, Paths) {
  // Besides plain paths the table covers the edges of decoding: a surrogate pair that becomes one
  // four-byte character, a lone surrogate that becomes U+FFFD with the x behind it kept, and the
  // largest index that fits in 64 bits.
  struct Case {
    std::string_view text;
    bool wildcard;
    std::string want;
  } cases[] = {
      {"", false, ""},
      {"a", false, "<s:a>"},
      {R"(["a"])", false, "<s:a>"},
      {R"(a.b[0]["c d"])", false, "<s:a><s:b><i:0><s:c d>"},
      {"a[_]", true, "<s:a><{}>"},
      {"_", false, "<s:_>"},
      {"_x1.y_2", false, "<s:_x1><s:y_2>"},
      {R"(["x.y"][12]["b-c"])", false, "<s:x.y><i:12><s:b-c>"},
      {R"(["\u00e9\n\/"])", false, "<s:\xc3\xa9\n/>"},
      {R"(["\ud83d\ude00"])", false, "<s:\xf0\x9f\x98\x80>"},
      {R"(["\ud800x"])", false, "<s:\xef\xbf\xbdx>"},
      {"[\"\xc3\xa9\"]", false, "<s:\xc3\xa9>"},
      {"a[9223372036854775807]", false, "<s:a><i:9223372036854775807>"},
  };
  for (const Case& c : cases) {
    Reference r = NewReference(c.text, c.wildcard);
    EXPECT_FALSE(r.Error()) << c.text << ": " << r.Error().Message();
    EXPECT_EQ(Show(r.Path), c.want) << c.text;
  }
}

TEST(NewReference, Errors) {
  // The position is the farthest one any rule reached, not where the path stopped making sense:
  // a[01] is accepted up to the 0, so the complaint is a missing bracket at offset 3. An item
  // starting with ! comes from a lookahead, here the tab that may not stand unescaped in a string.
  // Texts naming a rule are errors raised while the grammar itself still matched.
  struct Case {
    std::string_view text;
    bool wildcard;
    std::string want;
  } cases[] = {
      {"a.", false, "1:3 (2): no match found, expected: [A-Za-z_]"},
      {".a", false, R"(1:1 (0): no match found, expected: "[", [A-Za-z_] or EOF)"},
      {"1a", false, R"(1:1 (0): no match found, expected: "[", [A-Za-z_] or EOF)"},
      {"a..b", false, "1:3 (2): no match found, expected: [A-Za-z_]"},
      {"a[", false, R"(1:3 (2): no match found, expected: "0", "\"", "_" or [1-9])"},
      {"a[]", false, R"(1:3 (2): no match found, expected: "0", "\"", "_" or [1-9])"},
      {"a[-1]", false, R"(1:3 (2): no match found, expected: "0", "\"", "_" or [1-9])"},
      {"a[01]", false, R"(1:4 (3): no match found, expected: "]")"},
      {"a b", false, R"(1:2 (1): no match found, expected: ".", "[", [0-9], [A-Za-z_] or EOF)"},
      {"a.b ", false, R"(1:4 (3): no match found, expected: ".", "[", [0-9], [A-Za-z_] or EOF)"},
      {"\n", false, R"(1:1 (0): no match found, expected: "[", [A-Za-z_] or EOF)"},
      {"a\nb", false, R"(2:0 (1): no match found, expected: ".", "[", [0-9], [A-Za-z_] or EOF)"},
      {"[\"x", false, R"(1:4 (3): no match found, expected: "\"", "\\" or .)"},
      {"[\"\\x\"]", false, R"(1:4 (3): no match found, expected: "u" or ["\\/bfnrt ])"},
      {"[\"\\u12g4\"]", false, "1:7 (6): no match found, expected: [0-9a-fA-F]"},
      {"[\"a\tb\"]", false, R"(1:4 (3): no match found, expected: ![\x00-\x1f"\\], "\"" or "\\")"},
      {R"(["a\ b"])", false, "1:2 (1): rule String: invalid character ' ' in string escape code"},
      {"a[9223372036854775808]", false,
       R"(1:3 (2): rule Integer: strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"a[_]", false, "usage of underscore symbol is not allowed"},
      {"[_].a", false, "usage of underscore symbol is not allowed"},
      {"\xff", false, "1:1 (0): invalid encoding"},
  };
  for (const Case& c : cases) {
    Reference r = NewReference(c.text, c.wildcard);
    EXPECT_EQ(r.Error().Message(), c.want) << c.text;
    // A failed parse must leave no elements behind, even those matched before the error, as the a
    // in "a[_]".
    EXPECT_TRUE(r.Path.empty()) << c.text;
  }
}

TEST(NewReference, InvalidEncodingNamesTheRuleAndStillFails) {
  // The byte is read once while a letter is matched and again by the
  // end-of-input check: both reports are kept, in order.
  Reference r = NewReference("a\xff", false);
  // Both lines give the same position and differ only in the rule, so dropping repeated texts
  // keeps them both.
  EXPECT_EQ(r.Error().Message(), "1:2 (1): rule AsciiLetter: invalid encoding\n1:2 (1): rule EOF: invalid encoding");
  // Inside a string the text parses, but the bad byte still fails it.
  r = NewReference("[\"\xff\"]", false);
  // The bad byte is decoded as the opening quote is consumed, which is why String is named and not
  // Char.
  EXPECT_EQ(r.Error().Message(), "1:3 (2): rule String: invalid encoding");
}

TEST(Extract, Navigation) {
  // The null member and the empty string are there to show that a value which is present is
  // returned as it is and never replaced by the default.
  json::Json doc = Doc(R"({"a": null, "items": [10, {"name": "n"}, 30], "obj": {"k": 1}, "s": "text", "e": ""})");
  json::Json def = json::String("default");
  // The whole document comes back with its members sorted by name, so the expected text differs in
  // order from the input above.
  struct Case {
    std::string_view ref;
    std::string want;  // JSON of the value, or "error: ..."
  } cases[] = {
      {"", R"({"a":null,"e":"","items":[10,{"name":"n"},30],"obj":{"k":1},"s":"text"})"},
      {"items[1].name", R"("n")"},
      {"a", "null"},
      {"e", R"("")"},
      {"items[5]", R"("default")"},
      {"missing.deeper", R"("default")"},
      {"a.b", "error: cannot navigate beyond a"},
      {"items[0].x", "error: cannot navigate beyond items -> 0"},
      {"obj[0]", "error: object key 0 is not a string"},
      {"items.x", "error: object key x is not an integer"},
      {"a.", "error: 1:3 (2): no match found, expected: [A-Za-z_]"},
  };
  for (const Case& c : cases) {
    Result<json::Json> got = NewReference(c.ref, false).Extract(doc, def);
    std::string text = got.ok() ? got->MarshalJSON() : "error: " + got.error().Message();
    EXPECT_EQ(text, c.want) << c.ref;
  }
  // The input itself is a text, so the very first element fails and there is no followed element
  // to name.
  Result<json::Json> root = NewReference("a", false).Extract(json::String("text"));
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error().Message(), "cannot navigate beyond root");
  // Without a default, a missing member is absent.
  Result<json::Json> missing = NewReference("nope", false).Extract(doc);
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->IsAbsent());
}

TEST(Extract, WildcardKeyIsNeverAMemberOrIndex) {
  json::Json doc = Doc(R"({"a": {"b": 1}, "l": [1]})");
  // Allowing the wildcard affects parsing only. Extract does not expand it: it is a key of the
  // wrong kind for objects and lists alike.
  Result<json::Json> obj = NewReference("a[_]", true).Extract(doc);
  ASSERT_FALSE(obj.ok());
  EXPECT_EQ(obj.error().Message(), "object key {} is not a string");
  Result<json::Json> list = NewReference("l[_]", true).Extract(doc);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().Message(), "object key {} is not an integer");
}

TEST(AsPath, Forms) {
  // Brackets around a name make no difference to the path, but a slash inside the name does. The
  // last case shows a parse error passing through AsPath unchanged.
  struct Case {
    std::string_view ref;
    std::string want;
  } cases[] = {
      {"", ""},
      {"a.b", "a/b"},
      {R"(a["b c"].d)", "a/b c/d"},
      {"a[0]", "error: indices cannot be used in the path"},
      {R"(["x/y"])", R"(error: invalid path segment "x/y")"},
      {"a b", R"(error: 1:2 (1): no match found, expected: ".", "[", [0-9], [A-Za-z_] or EOF)"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = NewReference(c.ref, false).AsPath();
    EXPECT_EQ(got.ok() ? *got : "error: " + got.error().Message(), c.want) << c.ref;
  }
  // Needs its own call, since the loop above parses with the wildcard disallowed and would see the
  // parse-time error instead.
  Result<std::string> wild = NewReference("a[_]", true).AsPath();
  ASSERT_FALSE(wild.ok());
  EXPECT_EQ(wild.error().Message(), "indices cannot be used in the path");
}

}  // namespace
}  // namespace tarqo::references
