#include "json/regoast/ast.h"

#include <gtest/gtest.h>

#include "rego/syntax/parser.h"

namespace tarqo::json {
namespace {

rego::Value Rego(const char* text) {
  auto t = rego::ParseTerm(text);
  EXPECT_TRUE(t.ok()) << text;
  return t->value;
}

TEST(AST, ConvertsEveryKind) {
  EXPECT_EQ(AST(Null()), Rego("null"));
  EXPECT_EQ(AST(Bool(true)), Rego("true"));
  EXPECT_EQ(AST(String("a\"b")), Rego(R"("a\"b")"));
  // Numbers keep their text, also beyond 64 bits and in exponent form.
  EXPECT_EQ(AST(Float("12345678901234567890123")).NumberText(), "12345678901234567890123");
  EXPECT_EQ(AST(Float("1e400")).NumberText(), "1e400");
  EXPECT_EQ(AST(Float(int64_t{42})), rego::Value::Int(42));

  Object o = NewObject({{"b", Float(2)}, {"a", NewArraySlice({Null(), String("x"), NewObject({{"k", Bool(false)}})})}});
  rego::Value v = AST(o);
  EXPECT_EQ(v, Rego(R"({"a": [null, "x", {"k": false}], "b": 2})"));
  // Members come in name order.
  ASSERT_EQ(v.Items().size(), 2u);
  EXPECT_EQ(v.Items()[0].first.value, rego::Value::String("a"));

  EXPECT_EQ(AST(File()), rego::Value::Null());
}

TEST(AST, TextsThatAreNotUTF8) {
  // As the reference engine reads such JSON input (opa eval -i): each byte
  // that starts no valid sequence is U+FFFD, in names and values alike.
  Object o = NewObject({{"k\xe9", String("caf\xe9 x\xe2\x82 \xed\xa0\x80 \xc3\xa9")}});
  EXPECT_EQ(AST(o), Rego(R"({"k\ufffd": "caf\ufffd x\ufffd\ufffd \ufffd\ufffd\ufffd \u00e9"})"));
}

TEST(AST, LeavesBlobMembersOut) {
  Object o = NewObject();
  o.setImpl("data", NewBlob("\x01\x02"));
  o.Set("name", String("n"));
  EXPECT_EQ(AST(o), Rego(R"({"name": "n"})"));
  Array a = NewArraySlice();
  a.Append(String("x"));
  a.Append(NewBlob("b"));
  EXPECT_EQ(AST(a), Rego(R"(["x", null])"));
}

TEST(OpaValueToJSON, ConvertsResultValues) {
  struct Case {
    const char* term;
    const char* json;
  };
  const Case cases[] = {
      {"null", "null"},
      {"[true, false]", "[true,false]"},
      // Number text unchanged, also beyond 64 bits and in exponent form.
      {"[1.50, 12345678901234567890123, 1e400]", "[1.50,12345678901234567890123,1e400]"},
      {R"("a\"b")", R"("a\"b")"},
      // A set becomes an array in the engine's order.
      {R"({3, "x", 1})", R"([1,3,"x"])"},
      // Keys that are not strings are named by their JSON text.
      {R"({1: "n", [1, "a"]: true, {"k": null}: 2, null: 0, true: 1})",
       R"({"1":"n","[1,\"a\"]":true,"null":0,"true":1,"{\"k\":null}":2})"},
      // The number key 1 and the string key "1" meet: one member, the later key wins.
      {R"({1: "number", "1": "string"})", R"({"1":"string"})"},
      {R"({"o": {"s": {set()}}})", R"({"o":{"s":[[]]}})"},
  };
  for (const auto& c : cases) {
    auto j = OpaValueToJSON(Rego(c.term));
    ASSERT_TRUE(j.ok()) << c.term << ": " << j.error().Message();
    EXPECT_EQ(j->String(), c.json) << c.term;
  }
}

TEST(OpaValueToJSON, RefusesUnevaluatedTerms) {
  struct Case {
    const char* term;
    const char* message;
  };
  const Case cases[] = {
      {"data.a.b", "illegal value: data.a.b"},
      {"x", "var requires evaluation"},
      {"f(1)", "call requires evaluation"},
      {"[x | x := 1]", "arraycomprehension requires evaluation"},
      {"{x | x := 1}", "setcomprehension requires evaluation"},
      {"{x: 1 | x := 1}", "objectcomprehension requires evaluation"},
      // One bad member anywhere fails the whole value.
      {R"([1, {"a": {input.x}}])", "illegal value: input.x"},
      {R"({x: 1})", "var requires evaluation"},
  };
  for (const auto& c : cases) {
    auto j = OpaValueToJSON(Rego(c.term));
    ASSERT_FALSE(j.ok()) << c.term;
    EXPECT_EQ(j.error().Message(), c.message) << c.term;
  }
}

// Objects keyed by objects hold each key's text escaped in their own: the
// text doubles with each level, and past a bound the value is refused.
TEST(OpaValueToJSON, BoundsKeysOfKeys) {
  std::string text = R"({"a": 1})";
  for (int i = 0; i < 30; i++) text = "{" + text + ": 1}";
  auto j = OpaValueToJSON(Rego(text.c_str()));
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error().Message(), "JSON text of an object key longer than its limit of 1048576 bytes");
}

}  // namespace
}  // namespace tarqo::json
