/*
 * Checks merging by parsing small JSON texts, inserting them in turn and comparing the merged data
 * as JSON. The table cases go through Merge, which turns either outcome into one string, so a case
 * states the expected JSON or the place and owner of the conflict. The other tests drive the
 * merger directly: they go on after a failed insert, use keys that JSON text cannot write, or
 * generate very large documents.
 */
#include "rego/bundle/merge.h"

#include <gtest/gtest.h>

#include "rego/value/value_json.h"

namespace rego::bundle {
namespace {

// The parse result is dereferenced unchecked, so the text must be valid JSON.
Value J(std::string_view s) { return *ParseJSONValue(s); }

struct Insert {
  std::vector<std::string> at;
  const char* doc;
};

// The documents inserted in turn: the merged data, or the first conflict as
// "path@owner" (the index of the insert that put the value there).
std::string Merge(const std::vector<Insert>& inserts) {
  DataMerger m;
  for (size_t i = 0; i < inserts.size(); i++) {
    DataMerger::Conflict c;
    // The index serves as the owner tag, so "@1" in an expected string names the second insert.
    if (!m.Insert(inserts[i].at, J(inserts[i].doc), static_cast<int>(i), &c)) {
      std::string at = "data";
      // A conflict at the root has no keys and stays plain "data".
      for (const auto& k : c.path) at += "." + (k.Is(Kind::String) ? k.Str() : ToJSON(k));
      return at + "@" + std::to_string(c.owner);
    }
  }
  // Sorting is off so that the expected text also pins the order of first insertion.
  return ToJSON(m.Take(), {.sortKeys = false});
}

TEST(DataMerger, ObjectsMergeAnyOtherValueConflicts) {
  struct Case {
    const char* what;
    std::vector<Insert> inserts;
    std::string want;
  } cases[] = {
      {"members of objects merge, at any depth, in the order first met",
       {{{}, R"({"b": {"x": 1}, "a": 1})"}, {{}, R"({"b": {"y": 2}, "c": 3})"}, {{"b", "z"}, "[4]"}},
       R"({"b":{"x":1,"y":2,"z":[4]},"a":1,"c":3})"},
      {"a document below paths that are not there yet", {{{"p", "q"}, "5"}, {{"p", "r"}, "{}"}}, R"({"p":{"q":5,"r":{}}})"},
      {"an empty object adds nothing", {{{}, R"({"a": {"b": 1}})"}, {{"a"}, "{}"}}, R"({"a":{"b":1}})"},
      {"a leaf twice, even an equal one", {{{}, R"({"a": 1})"}, {{}, R"({"a": 1})"}}, "data.a@0"},
      {"a leaf into an object", {{{}, R"({"a": {"b": 1}})"}, {{"a"}, "3"}}, "data.a@0"},
      {"an object onto a leaf", {{{"a"}, "[1]"}, {{}, R"({"a": {"b": 1}})"}}, "data.a@0"},
      {"a path through a leaf", {{{}, R"({"a": {"b": 1}})"}, {{"a", "b", "c"}, "{}"}}, "data.a.b@0"},
      {"the root takes objects only", {{{}, "[1]"}}, "data@-1"},
      {"deep in a value merged whole, owned by who put it there",
       {{{}, R"({"a": {"b": {"c": 1}}})"}, {{"a"}, R"({"d": 2})"}, {{}, R"({"a": {"b": {"c": {"e": 1}}}})"}},
       "data.a.b.c@0"},
      {"a member added by a later document is its own",
       {{{}, R"({"a": {"b": 1}})"}, {{"a"}, R"({"d": {"x": 1}})"}, {{"a", "d"}, R"({"x": 2})"}}, "data.a.d.x@1"},
      {"the first conflict depth first, members in order",
       {{{}, R"({"a": {"x": 1}, "b": 1})"}, {{}, R"({"c": 2, "a": {"y": 1, "x": 2}, "b": 2})"}}, "data.a.x@0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Merge(c.inserts), c.want) << c.what;
}

TEST(DataMerger, AConflictChangesNothing) {
  DataMerger m;
  ASSERT_TRUE(m.Insert({}, J(R"({"a": {"b": 1}, "c": {"d": 1}})")));
  // New members come before the conflict in both documents' order.
  EXPECT_FALSE(m.Insert({}, J(R"({"c": {"e": 2}, "n": 1, "a": {"b": 2}})")));
  // The member d holds 1, so the path already fails there, before x.
  EXPECT_FALSE(m.Insert({"c", "d", "x"}, J("1")));
  // Only f may join d in the result; e from the first refused document must not appear.
  ASSERT_TRUE(m.Insert({"c"}, J(R"({"f": 3})")));
  EXPECT_EQ(ToJSON(m.Take()), R"({"a":{"b":1},"c":{"d":1,"f":3}})");
  // Taken: the merger starts again from nothing.
  EXPECT_EQ(ToJSON(m.Take()), "{}");
}

TEST(DataMerger, KeysKeepTheirKind) {
  // Objects built in memory may be keyed by any value; 1 and 1.0 are one key.
  Value a = Value::Object({{IntTerm(1), ObjectTerm({{StringTerm("x"), IntTerm(1)}})}});
  Value b = Value::Object({{NumberTerm("1.0"), ObjectTerm({{StringTerm("y"), IntTerm(2)}})}, {StringTerm("1"), IntTerm(3)}});
  Value out;
  ASSERT_TRUE(MergeData(a, b, &out));
  EXPECT_EQ(out, Value::Object({{IntTerm(1), ObjectTerm({{StringTerm("x"), IntTerm(1)}, {StringTerm("y"), IntTerm(2)}})},
                                {StringTerm("1"), IntTerm(3)}}));
  // Under the shared key an object now meets a number.
  EXPECT_FALSE(MergeData(a, Value::Object({{NumberTerm("1.0"), IntTerm(1)}}), &out));
  EXPECT_FALSE(MergeData(J("[1]"), J("{}"), &out));
}

// Many keys and many levels: each document costs its own size, and nothing
// recurses on the machine's stack.
TEST(DataMerger, LargeAndDeepDocuments) {
  std::string wide = "{";
  for (int i = 0; i < 100000; i++) wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  wide += "}";
  DataMerger m;
  ASSERT_TRUE(m.Insert({}, J(wide)));
  // Each insert reaches into a root of over 100000 members; opening or copying it anew each time
  // would make this loop slow.
  for (int i = 0; i < 1000; i++) ASSERT_TRUE(m.Insert({"d", std::to_string(i)}, J("{}")));
  EXPECT_FALSE(m.Insert({"k99999"}, J("{}")));
  std::string deep;
  for (int i = 0; i < 9000; i++) deep += "{\"n\":";
  deep += "1";
  deep += std::string(9000, '}');
  ASSERT_TRUE(m.Insert({"deep"}, J(deep)));
  DataMerger::Conflict c;
  // The same document matches through all 9000 levels and conflicts at the innermost 1, so the
  // path is "deep" plus 9000 times "n".
  EXPECT_FALSE(m.Insert({"deep"}, J(deep), 7, &c));
  EXPECT_EQ(c.path.size(), 9001u);
  Value out = m.Take();
  // The 100000 numbered keys, plus "d" and "deep".
  EXPECT_EQ(out.Len(), 100002u);
  EXPECT_EQ(out.Get(Value::String("d"))->value.Len(), 1000u);
}

}  // namespace
}  // namespace rego::bundle
