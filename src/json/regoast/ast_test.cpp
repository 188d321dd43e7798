#include "json/regoast/ast.h"

#include <gtest/gtest.h>

#include "rego/parser.h"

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

}  // namespace
}  // namespace tarqo::json
