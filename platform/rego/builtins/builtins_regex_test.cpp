// Regular expressions beyond the reference table of builtins_stdlib_test:
// subjects that are not UTF-8 keep their own bytes outside and inside the
// matches, and patterns nested deeper than the reference allows are refused
// where it refuses them (answers of the reference written in).
#include <gtest/gtest.h>

#include "rego/builtins/builtins.h"

namespace rego {
namespace {

// Calls a built-in; the answer as JSON, or "error: " and the message.
std::string Call(const std::string& name, std::vector<Value> args) {
  auto b = BuiltinRegistry::Global().Lookup(name);
  if (!b) return "no " + name;
  BuiltinContext bctx;
  std::optional<Value> out;
  if (tarqo::Error err = b->fn(bctx, args, &out)) return "error: " + err.Message();
  return out ? out->String() : "undefined";
}

std::string Strings(const Value& v) {
  std::string s;
  for (const Term& t : v.Elems()) s += "[" + (t.value.Is(Kind::Array) ? Strings(t.value) : t.value.Str()) + "]";
  return s;
}

// Each invalid byte matches as one U+FFFD, and what comes back is the
// subject's own bytes, never the replacement character.
TEST(Regex, SubjectsThatAreNotUTF8KeepTheirBytes) {
  const std::string s = "\xFF" "a\xFE" "b\xE2\x82";
  auto call = [](const std::string& name, std::vector<Value> args) {
    auto b = BuiltinRegistry::Global().Lookup(name);
    BuiltinContext bctx;
    std::optional<Value> out;
    EXPECT_FALSE(b->fn(bctx, args, &out)) << name;
    return out.value_or(Value::Null());
  };
  EXPECT_EQ(Strings(call("regex.find_n", {Value::String("."), Value::String(s), Value::Int(-1)})),
            "[\xFF][a][\xFE][b][\xE2][\x82]");
  EXPECT_EQ(Strings(call("regex.split", {Value::String("[ab]"), Value::String(s)})), "[\xFF][\xFE][\xE2\x82]");
  EXPECT_EQ(Strings(call("regex.find_all_string_submatch_n",
                         {Value::String("(.)b(.)"), Value::String(s), Value::Int(-1)})),
            "[[\xFE" "b\xE2][\xFE][\xE2]]");
  EXPECT_EQ(call("regex.replace", {Value::String(s), Value::String("a|b"), Value::String("<$0>")}).Str(),
            "\xFF<a>\xFE<b>\xE2\x82");
  EXPECT_EQ(call("regex.replace", {Value::String(s), Value::String(""), Value::String("-")}).Str(),
            "-\xFF-a-\xFE-b-\xE2-\x82-");
  EXPECT_EQ(call("regex.replace", {Value::String(s), Value::String("\\x{FFFD}"), Value::String("?")}).Str(), "?a?b??");
  EXPECT_TRUE(call("regex.match", {Value::String("^.a.b..$"), Value::String(s)}).AsBool());
  EXPECT_FALSE(call("regex.match", {Value::String("^.a.b.$"), Value::String(s)}).AsBool());
}

// The reference refuses a tree more than 1,000 deep; its parser stops at the
// first refusal, so what comes first in the pattern is what it reports.
TEST(Regex, NestingAsDeepAsTheReferenceTakes) {
  auto rep = [](const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; i++) r += s;
    return r;
  };
  const std::string deep = "error: error parsing regexp: expression nests too deeply: `";
  struct Case {
    std::string pattern;
    std::string want;  // the answer for "a", or the start of the error
  } cases[] = {
      {rep("(", 999) + "a" + rep(")", 999), "true"},
      {rep("(", 1000) + "a" + rep(")", 1000), deep},
      {rep("(?:", 5000) + "a" + rep(")", 5000), "true"},
      {rep("(a", 500) + rep(")", 500), "false"},
      {rep("(a", 501) + rep(")", 501), deep},
      {rep("(.", 501) + rep(")", 501), deep},
      {rep("(?:", 999) + "a" + rep(")*", 999), "true"},
      {rep("(?:", 1000) + "a" + rep(")*", 1000), deep},
      {rep("(?:", 1001) + "a" + rep("){1}", 1001), deep},
      {rep("(a", 500) + rep(")*", 500), deep},
      {rep("(?:a", 1500) + rep(")", 1500), "false"},
      {rep("(?:x*", 1500) + rep(")", 1500), "true"},
      {rep("(?:a|", 1001) + rep(")", 1001), "true"},
      {rep("(?:(?:", 700) + "a" + rep(")b)", 700), "false"},
      {rep("(?:(?:", 700) + "a" + rep(")b)*", 700), deep},
      {"\\Q" + rep("(", 1001) + "a" + rep(")", 1001) + "\\E", "false"},
      // Which refusal comes first.
      {rep("(", 1000) + "a" + rep(")", 1000) + ")", deep},
      {rep("(", 1000) + "a" + rep(")", 1000) + "\\C", deep},
      {"\\C" + rep("(", 1000) + "a" + rep(")", 1000), "error: error parsing regexp: invalid escape sequence: `\\C`"},
      {"a**" + rep("(", 1000) + "a" + rep(")", 1000),
       "error: error parsing regexp: invalid nested repetition operator: `**`"},
      {rep("(", 1001) + "a", "error: error parsing regexp: missing closing ): `"},
      {rep("[(", 1001) + "a", "error: error parsing regexp: missing closing ]: `"},
  };
  for (const Case& c : cases) {
    std::string got = Call("regex.match", {Value::String(c.pattern), Value::String("a")});
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.pattern.substr(0, 40) << "... (" << c.pattern.size() << ")";
    if (c.want == deep) {
      EXPECT_EQ(got, deep + c.pattern + "`");
    }
  }
}

}  // namespace
}  // namespace rego
