/*
 * Tests the order and equality of JSON values, the text and matching of paths, the walker's
 * callbacks, and the nesting depth the recursive operations must bear. Values come from
 * constructors or from J, which decodes a literal, so expectations read as JSON. In the table
 * tests Compare gives -1, 0 or 1 and Equal is checked on the same pair, which keeps the two
 * functions in agreement. Blobs and absent values are set up by hand, since JSON text cannot
 * express them.
 */
#include "json/compare.h"

#include <gtest/gtest.h>

#include "json/decode.h"

namespace tarqo::json {
namespace {

// Dereferences the decode result without a check, so pass only text that decodes.
Json J(std::string_view text) { return *DecodeText(text); }

// The position of a value shows which rule decides. "[5]" stands before "[1,2]", so a shorter
// array is less whatever its elements are; {"a":1,"c":0} stands before {"a":2,"b":1}, so the value
// under the first name decides before the second names are reached.
TEST(Compare, TotalOrder) {
  // Each value is less than every later one.
  std::vector<File> ordered = {
      Null(),           Bool(false),          Bool(true),           String("B"),  String("a"),
      String("ab"),     Float("-1"),          Float("9"),           Float("10"),  J("[5]"),
      J("[1,2]"),       J("[1,3]"),           J(R"({"z":1})"),      J(R"({"a":1,"c":0})"),
      J(R"({"a":2,"b":1})"), NewBlob("a"),     NewBlob("b"),
  };
  // Takes each pair in both directions and each value against itself: 17 values give 289
  // comparisons.
  for (size_t i = 0; i < ordered.size(); i++) {
    for (size_t j = 0; j < ordered.size(); j++) {
      int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(Compare(ordered[i], ordered[j]), want) << i << " vs " << j;
      EXPECT_EQ(Equal(ordered[i], ordered[j]), i == j) << i << " vs " << j;
    }
  }
}

TEST(Compare, Numbers) {
  EXPECT_EQ(Compare(Float("10"), Float("9")), 1);
  EXPECT_EQ(Compare(Float("1"), Float("1.0")), 0);
  EXPECT_TRUE(Equal(Float("1"), Float("1.0")));
  EXPECT_TRUE(Equal(Float("1e2"), Float("100")));
  // Number equality by value must also hold for numbers inside arrays and objects.
  EXPECT_TRUE(Equal(J("[1e2,{\"a\":1.0}]"), J("[100,{\"a\":1}]")));
  // By their decimal values, also where one double stands for several
  // numbers: integers beyond 64 bits and beyond 2^53, and texts below the
  // double range (2e-324 and 0 are one double, 4.9e-324 and 5e-324 another).
  struct {
    // want is the sign of x against y. In the rows with huge exponents the digits shift the
    // exponent: 0.001e100000000000000000002 is 1e99999999999999999999, because
    // 100000000000000000002 - 3 = 99999999999999999999.
    const char *x, *y;
    int want;
  } below[] = {
      {"1e-400", "0", 1},  {"-1e-400", "0", -1},   {"2e-324", "0", 1},      {"1e-400", "2e-324", -1},
      {"4.9e-324", "5e-324", -1}, {"4.9e-324", "0", 1}, {"-4.9e-324", "1e-400", -1}, {"1e-400", "1e400", -1},
      {"0.000001e-400", "-1", 1}, {"-0", "0", 0}, {"0e-400", "0.0", 0}, {"5e-324", "0.5e-323", 0},
      {"12345678901234567890", "12345678901234567891", -1},
      {"18446744073709551615", "18446744073709551614", 1},
      {"9223372036854775808", "9223372036854775809", -1},
      {"18446744073709551616", "18446744073709551617", -1},
      {"-9223372036854775809", "-9223372036854775808", -1},
      {"9007199254740993", "9007199254740992.0", 1},
      {"100000000000000000000000", "1e23", 0},
      {"100000000000000000000001", "1e23", 1},
      {"18446744073709551616", "1.8446744073709551616e19", 0},
      {"0.30000000000000001", "0.3", 1},
      // Exponents of any length, beyond what 64 bits hold.
      {"1e99999999999999999999", "1e99999999999999999998", 1},
      {"1e-99999999999999999999", "1e-99999999999999999998", -1},
      {"10e99999999999999999998", "1e99999999999999999999", 0},
      {"0.001e100000000000000000002", "1e99999999999999999999", 0},
      {"-1e99999999999999999999", "-1e99999999999999999998", -1},
      {"1e00000000000000000000000001", "10", 0},
  };
  for (const auto& c : below) {
    // A row with want 0 must also be Equal, and a row with -1 or 1 must not be.
    EXPECT_EQ(Compare(Float(c.x), Float(c.y)), c.want) << c.x << " vs " << c.y;
    EXPECT_EQ(Equal(Float(c.x), Float(c.y)), c.want == 0) << c.x << " vs " << c.y;
  }
}

TEST(Equal, AbsentAndForms) {
  EXPECT_TRUE(Equal(File(), File()));
  EXPECT_FALSE(Equal(File(), Null()));
  EXPECT_FALSE(Equal(Null(), File()));
  EXPECT_DEATH(Compare(File(), Null()), "json: corrupted binary");
  // Blob members compare by their bytes.
  Object a = NewObject({{"j", Float(1)}});
  a.setImpl("b", NewBlob("x"));
  // The clone must not share its members with a: otherwise setting "b" on it below would change a
  // as well, and the two would stay equal.
  Object b = a.Clone(true);
  EXPECT_TRUE(Equal(a, b));
  b.setImpl("b", NewBlob("y"));
  EXPECT_FALSE(Equal(a, b));
  EXPECT_EQ(Compare(a, b), -1);
}

TEST(Paths, Text) {
  // The second argument of Property picks the quoted form, in which a single quote in the name is
  // escaped with a backslash.
  Path p{{PathSeg::Element(3), PathSeg::Property("a'b", true)}};
  EXPECT_EQ(p.String(), "$[3]['a\\'b']");
  EXPECT_EQ(Path{{PathSeg::Property("x", false)}}.String(), "$.x");
  EXPECT_EQ(Path{{PathSeg::Element(-1)}}.String(), "$[*]");
  EXPECT_FALSE(Path{{PathSeg::Element(-1)}}.Singular());
  EXPECT_FALSE(Path{{PathSeg::Property("*")}}.Singular());
  EXPECT_TRUE(Path{}.Singular());
  EXPECT_TRUE(p.Singular());
  // JoinPath gives a new path; p must still have its two segments afterwards.
  Path q = p.JoinPath({PathSeg::Element(0)});
  EXPECT_EQ(q.String(), "$[3]['a\\'b'][0]");
  EXPECT_EQ(p.segs.size(), 2u);
}

// Collects what Find reports, in the order reported. The callback can receive an absent value,
// which is written as "<absent>" so that the match still counts.
std::vector<std::string> FindAll(const Json& v, Path p) {
  std::vector<std::string> out;
  v.Find(p, [&](const Json& x) { out.push_back(x ? x.MarshalJSON() : "<absent>"); });
  return out;
}

TEST(Find, Segments) {
  Json arr = J("[1,2,3]");
  Json obj = J(R"({"b":[10,20],"a":{"x":1}})");
  EXPECT_EQ(FindAll(arr, {{PathSeg::Element(5)}}), std::vector<std::string>{});
  EXPECT_EQ(FindAll(arr, {{PathSeg::Element(1)}}), std::vector<std::string>{"2"});
  EXPECT_EQ(FindAll(obj, {{PathSeg::Element(-1)}}), std::vector<std::string>{});
  // Only -1 is the wildcard; another negative index names no element.
  EXPECT_EQ(FindAll(arr, {{PathSeg::Element(-2)}}), std::vector<std::string>{});
  EXPECT_EQ(FindAll(obj, {{PathSeg::Property("b"), PathSeg::Element(-3)}}), std::vector<std::string>{});
  EXPECT_EQ(FindAll(arr, {{PathSeg::Property("*")}}), (std::vector<std::string>{"1", "2", "3"}));
  // Members come in name order, "a" before "b", although the text has "b" first.
  EXPECT_EQ(FindAll(obj, {{PathSeg::Property("*")}}), (std::vector<std::string>{R"({"x":1})", "[10,20]"}));
  EXPECT_EQ(FindAll(obj, {}), std::vector<std::string>{obj.MarshalJSON()});
  EXPECT_EQ(FindAll(obj, {{PathSeg::Property("b"), PathSeg::Element(-1)}}), (std::vector<std::string>{"10", "20"}));
  EXPECT_EQ(FindAll(obj, {{PathSeg::Property("a"), PathSeg::Property("x")}}), std::vector<std::string>{"1"});
  Object withBlob = NewObject({{"j", Float(1)}});
  withBlob.setImpl("b", NewBlob("x"));
  // A blob has no JSON form, so the wildcard matches the member but hands over an absent value.
  EXPECT_EQ(FindAll(withBlob, {{PathSeg::Property("*")}}), (std::vector<std::string>{"<absent>", "1"}));
}

// Writes each callback of a walk down as one string, so that a whole walk can be compared with a
// list. With a state the string starts with the path at that moment; with a null state it is the
// bare event.
class Recorder : public Walker {
 public:
  std::vector<std::string> calls;
  void Add(DecodingState* s, std::string what) { calls.push_back((s ? s->Path() + " " : "") + what); }
  void Boolean(DecodingState* s, const Json& v) override { Add(s, v.BoolValue() ? "true" : "false"); }
  void EndArray(DecodingState* s, const Array&) override { Add(s, "]"); }
  void EndObject(DecodingState* s, const Object&) override { Add(s, "}"); }
  void Nil(DecodingState* s) override { Add(s, "null"); }
  void Number(DecodingState* s, const Json& v) override { Add(s, std::string(v.Text())); }
  void StartArray(DecodingState* s) override { Add(s, "["); }
  void StartObject(DecodingState* s) override { Add(s, "{"); }
  void String(DecodingState* s, const Json& v) override { Add(s, "'" + std::string(v.Text()) + "'"); }
};

TEST(Walk, VisitsInDocumentOrder) {
  Json v = J(R"({"a":[true,null,1.5],"b":"s"})");
  Recorder r;
  DecodingState state;
  // A segment pushed before the walk stays in front of the paths it reports.
  state.PushField("root");
  v.Walk(&state, r);
  EXPECT_EQ(r.calls, (std::vector<std::string>{
                         "$['root'] {", "$['root']['a'] [", "$['root']['a'][0] true", "$['root']['a'][1] null",
                         "$['root']['a'][2] 1.5", "$['root']['a'] ]", "$['root']['b'] 's'", "$['root'] }"}));
  // The walk must pop whatever it pushed, leaving only "root".
  EXPECT_EQ(state.PathSegments().size(), 1u);
  Recorder plain;
  v.Walk(nullptr, plain);
  // The same eight events must come without a state; the third, after "{" and "[", is true.
  EXPECT_EQ(plain.calls.size(), 8u);
  EXPECT_EQ(plain.calls[2], "true");
  DecodingState empty;
  EXPECT_DEATH(empty.Pop(), "json: pop of an empty path");
}

}  // namespace
}  // namespace tarqo::json

namespace tarqo::json {
namespace {

// Comparison, copies and display recurse once per level: the deepest
// document the reader accepts fits the default stack (sanitizer builds,
// whose frames are several times larger, check a shallower one).
#if defined(__SANITIZE_ADDRESS__)
constexpr int kDeep = 2000;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// GCC announces the address sanitizer through __SANITIZE_ADDRESS__, Clang through __has_feature,
// so both are asked.
constexpr int kDeep = 2000;
#else
constexpr int kDeep = kMaxDepth;
#endif
#else
constexpr int kDeep = kMaxDepth;
#endif

// Nests kDeep arrays around a single number; a depth of 3 would give [[[1]]]. An operation that
// needs too much stack per level crashes here.
TEST(DeepDocument, Operations) {
  std::string text(kDeep, '[');
  text += "1";
  text += std::string(kDeep, ']');
  Json doc = *DecodeText(text);
  Json copy = doc.Clone(true);
  EXPECT_TRUE(Equal(doc, copy));
  EXPECT_EQ(Compare(doc, copy), 0);
  EXPECT_EQ(copy.MarshalJSON(), text);
  EXPECT_EQ(doc.String().size(), text.size());
  EXPECT_EQ(doc.JSON().MarshalJSON(), text);
}

}  // namespace
}  // namespace tarqo::json
