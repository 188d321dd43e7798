/*
 * Exercises lookups, conversions, replacement and glob matching on small JSON texts. Most lookups
 * share kDoc, and the path table runs Get and RawAt side by side so that the two must agree on
 * both the text and whether a value exists in the source. Positions are checked by cutting the
 * source at the reported index and comparing with raw.
 */
#include "jsonquery/jsonquery.h"

#include <gtest/gtest.h>

namespace jsonquery {
namespace {

// The numbers sit at the edges of the conversions: big is above the int64_t maximum of
// 9223372036854775807, huge is beyond the range of a double, and tiny is too small for one. esc
// mixes an escaped quote, a two-byte character and a surrogate pair.
constexpr std::string_view kDoc = R"({
  "result": [
    {"id": "b", "name": "Beta", "n": 2, "tags": ["x", "y"], "ok": true, "meta": {"a.b": 1}},
    {"id": "a", "name": "Alpha", "n": 10, "tags": [], "ok": false, "nothing": null}
  ],
  "big": 12345678901234567890,
  "frac": 1.50,
  "exp": 1e3,
  "huge": 1e400,
  "tiny": -1E-400,
  "esc": "a\"b\u00e9\ud83d\ude00",
  "s": "yes"
})";

TEST(Get, PathForms) {
  struct Case {
    std::string path;
    Type type;
    std::string text;
  } cases[] = {
      {"result.0.id", Type::String, "b"},
      {"result.1.name", Type::String, "Alpha"},
      {"result.#", Type::Number, "2"},
      {"result.#.id", Type::JSON, R"(["b","a"])"},
      {"result.#.tags.#", Type::JSON, "[2,0]"},
      {"result.0.tags.1", Type::String, "y"},
      {"result.0.meta.a\\.b", Type::Number, "1"},
      {"result.1.nothing", Type::Null, ""},
      {"result.2", Type::Absent, ""},
      {"result.0.missing", Type::Absent, ""},
      {"res*.0.na?e", Type::String, "Beta"},
      {"result.#(n>5).id", Type::String, "a"},
      {"result.#(id==\"b\").name", Type::String, "Beta"},
      {"result.#(n>0)#.id", Type::JSON, R"(["b","a"])"},
      {"result.#(name%\"A*\")#.n", Type::JSON, "[10]"},
      {"result.#(nothing).id", Type::String, "a"},
      {"big", Type::Number, "12345678901234567890"},
      {"frac", Type::Number, "1.5"},
      {"exp", Type::Number, "1000"},
      {"huge", Type::Number, "1e400"},
      {"tiny", Type::Number, "-1E-400"},
      {"esc", Type::String, "a\"b\xc3\xa9\xf0\x9f\x98\x80"},
      {"result.0.ok", Type::True, "true"},
  };
  for (const auto& c : cases) {
    Result r = Get(kDoc, c.path);
    EXPECT_EQ(r.type, c.type) << c.path;
    EXPECT_EQ(r.String(), c.text) << c.path;
    // RawAt finds the same text in place; values made up by "#" it leaves to Get.
    auto raw = RawAt(kDoc, c.path);
    // A result that exists but has no position came from a "#" step, and for those alone RawAt
    // must give no value. A missing path must still give one, an empty view equal to the empty
    // raw.
    bool madeUp = r.Exists() && r.index == Result::npos;
    EXPECT_EQ(raw.has_value(), !madeUp) << c.path;
    if (raw) {
      EXPECT_EQ(*raw, r.raw) << c.path;
    }
  }
}

TEST(Get, RawTextAndPositions) {
  Result r = Get(kDoc, "result.0.tags");
  EXPECT_EQ(r.raw, R"(["x", "y"])");
  ASSERT_NE(r.index, Result::npos);
  EXPECT_EQ(kDoc.substr(r.index, r.raw.size()), r.raw);
  // The position passes through three stages: Get places the array, Array adds the element's
  // offset, and the inner Get adds that of name. Leaving out any shift would cut the wrong text.
  Result inner = Get(kDoc, "result").Array()[1].Get("name");
  EXPECT_EQ(kDoc.substr(inner.index, inner.raw.size()), "\"Alpha\"");
}

TEST(Result, Conversions) {
  EXPECT_EQ(Get(kDoc, "result.1.n").Int(), 10);
  // Too large for 64 bits, so Int clamps to the maximum instead of wrapping.
  EXPECT_EQ(Get(kDoc, "big").Int(), int64_t{0} + static_cast<int64_t>(9223372036854775807LL));
  EXPECT_EQ(Get(kDoc, "missing").Int(), 0);
  EXPECT_EQ(Get(kDoc, "result.0.ok").Int(), 1);
  EXPECT_TRUE(Get(kDoc, "result.0.ok").Bool());
  EXPECT_FALSE(Get(kDoc, "s").Bool());
  EXPECT_TRUE(Get(R"({"s":"TRUE"})", "s").Bool());
  EXPECT_TRUE(Get(kDoc, "frac").Bool());
  EXPECT_EQ(Get(R"({"n":"42"})", "n").Int(), 42);
  EXPECT_EQ(Get(R"({"n":1e2})", "n").Int(), 100);
  EXPECT_DOUBLE_EQ(Get(kDoc, "frac").Float(), 1.5);
  // Numbers are written without an exponent, whether small or large: 1e21 below is not integer
  // text, so it is formatted from the double as 22 digits.
  EXPECT_EQ(Get(R"({"n":-0.000001})", "n").String(), "-0.000001");
  EXPECT_EQ(Get(R"({"n":1e21})", "n").String(), "1000000000000000000000");
}

TEST(Result, ArrayAndForEach) {
  EXPECT_EQ(Get(kDoc, "result").Array().size(), 2u);
  EXPECT_TRUE(Get(kDoc, "result.1.tags").Array().empty());
  EXPECT_TRUE(Get(kDoc, "result.1.nothing").Array().empty());
  EXPECT_TRUE(Get(kDoc, "missing").Array().empty());
  // An object is not split into its members: Array gives it back as a single item.
  auto one = Get(kDoc, "result.0.meta").Array();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(one[0].IsObject());

  std::vector<std::string> keys;
  Get(kDoc, "result.0").ForEach([&](const Result& k, const Result&) {
    keys.push_back(k.str);
    // False on the third call ends the walk, so the members after n are not visited.
    return keys.size() < 3;
  });
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "n"}));
}

TEST(SetRaw, ReplacesInPlace) {
  std::string body = R"({"name":"x","secret":"s3cr3t","nested":{"password":"p","n":[1,2]}})";
  auto a = SetRaw(body, "secret", "\"******\"");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, R"({"name":"x","secret":"******","nested":{"password":"p","n":[1,2]}})");
  // Works on the output of the first replacement. The segment 1 picks the second array element,
  // the number 2, and a string takes its place.
  auto b = SetRaw(*a, "nested.n.1", "\"0****0\"");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, R"({"name":"x","secret":"******","nested":{"password":"p","n":[1,"0****0"]}})");
  // Three ways to fail: a plain path that leads nowhere, then paths refused for '#' and for '*'
  // before any lookup takes place.
  EXPECT_FALSE(SetRaw(body, "missing", "1").ok());
  EXPECT_FALSE(SetRaw(body, "nested.n.#", "1").ok());
  EXPECT_FALSE(SetRaw(body, "sec*", "1").ok());
}

// The loop asserts nothing about values; it passes if each call returns on text that is cut off or
// is not JSON.
TEST(Get, BrokenTextDoesNotCrash) {
  const char* inputs[] = {"", "{", "[", "{\"a\"", "{\"a\":", "[1,", "\"abc", "{\"a\":[1,2", "nul", "}{", "\\"};
  for (const char* in : inputs) {
    (void)Get(in, "a.0.b");
    (void)Get(in, "#");
    (void)Get(in, "#.a");
    (void)Get(in, "");
    (void)Parse(in).Array();
  }
  // The array and the object are not closed, yet the element before the cut is still found.
  EXPECT_EQ(Get("{\"a\":[1,2", "a.1").String(), "2");
}

TEST(Match, Patterns) {
  EXPECT_TRUE(Match("abc", "a*"));
  EXPECT_TRUE(Match("abc", "*c"));
  EXPECT_TRUE(Match("abc", "a?c"));
  EXPECT_FALSE(Match("abc", "a?"));
  // '?' has to take both bytes of the first character, otherwise the x would not line up.
  EXPECT_TRUE(Match("\xc3\xa9x", "?x"));
  EXPECT_TRUE(Match("", "*"));
  // The star can stretch to the end of the text without finding a c, so the match fails.
  EXPECT_FALSE(Match("ab", "a*c"));
}

}  // namespace
}  // namespace jsonquery
