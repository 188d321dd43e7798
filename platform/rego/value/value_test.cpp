#include "rego/value/value.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "rego/syntax/parser.h"
#include "rego/value/value_json.h"

namespace rego {
namespace {

Value T(const char* text) {
  auto t = ParseTerm(text);
  EXPECT_TRUE(t.ok()) << text << ": " << (t.ok() ? "" : t.error().Message());
  return t.ok() ? t->value : Value();
}

TEST(ValueTest, NumbersCompareByExactValue) {
  struct Case {
    std::string a;
    std::string b;
    int want;
  };
  const Case cases[] = {
      {"1", "1.0", 0},
      {"1", "1e0", 0},
      {"100", "1e2", 0},
      {"0.5", "5e-1", 0},
      {"-0", "0", 0},
      {"1", "2", -1},
      {"-2", "-1", -1},
      {"1.5", "1.25", 1},
      {"100000000000000000000", "100000000000000000001", -1},
      {"-100000000000000000000", "1", -1},
      {"123456789012345678901234567890", "1.2345678901234567890123456789e29", 0},
      {"0.1", "0.10000000000000000001", -1},
      // Zero, exponents and integers beyond 64 bits in their other forms.
      {"0.0", "-0.0", 0},
      {"0.000e5", "0", 0},
      {"10", "1e1", 0},
      {"1e-0", "1", 0},
      {"12345678901234567890123", "1.2345678901234567890123e22", 0},
      {"1" + std::string(70, '0'), "1e70", 0},
      {"0." + std::string(69, '0') + "1", "1e-70", 0},
      {"1" + std::string(70, '0') + "1", "1e71", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    Value a = Value::Number(c.a), b = Value::Number(c.b);
    EXPECT_EQ(a.Compare(b), c.want);
    EXPECT_EQ(b.Compare(a), -c.want);
    EXPECT_EQ(a.Equal(b), c.want == 0);
    if (c.want == 0) {
      EXPECT_EQ(a.Hash(), b.Hash());
    }
  }
  // The text is kept as written.
  EXPECT_EQ(Value::Number("1e5").String(), "1e5");
  EXPECT_EQ(Value::Number("1.50").NumberText(), "1.50");
  // 64-bit fast path.
  EXPECT_EQ(Value::Number("42").AsInt64(), 42);
  EXPECT_EQ(Value::Number("1.0").AsInt64(), 1);
  EXPECT_EQ(Value::Number("1e3").AsInt64(), 1000);
  EXPECT_EQ(Value::Number("-9223372036854775808").AsInt64(), INT64_MIN);
  EXPECT_FALSE(Value::Number("9223372036854775808").AsInt64().has_value());
  EXPECT_FALSE(Value::Number("1.5").AsInt64().has_value());
  EXPECT_EQ(Value::Int(7), Value::Number("7"));
}

TEST(ValueTest, TotalOrderAcrossKinds) {
  std::vector<Value> sorted = {
      T("null"), T("false"),  T("true"),   T("-1"),        T("0"),          T("\"\""),  T("\"a\""),
      T("x"),    T("a.b"),    T("[]"),     T("[1]"),       T("[1, 2]"),     T("{}"),    T("{\"a\": 1}"),
      T("set()"), T("{1}"),   T("{1, 2}"), T("[x | x = 1]"), T("{x: 1 | x = 1}"), T("{x | x = 1}"), T("f(1)"),
  };
  for (size_t i = 0; i < sorted.size(); i++)
    for (size_t j = 0; j < sorted.size(); j++) {
      SCOPED_TRACE(sorted[i].String() + " vs " + sorted[j].String());
      int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(sorted[i].Compare(sorted[j]), want);
    }
  // Objects compare key by key, then value, then size.
  EXPECT_LT(T("{\"a\": 1}").Compare(T("{\"a\": 2}")), 0);
  EXPECT_LT(T("{\"a\": 9}").Compare(T("{\"b\": 1}")), 0);
  EXPECT_LT(T("{\"a\": 1}").Compare(T("{\"a\": 1, \"b\": 1}")), 0);
  // Sets compare in sorted order.
  EXPECT_EQ(T("{3, 1, 2}").Compare(T("{1, 2, 3}")), 0);
  EXPECT_LT(T("{1, 3}").Compare(T("{2}")), 0);
}

TEST(ValueTest, SetsAndObjects) {
  Value s = T("{3, 1, 2, 1, 1.0}");
  EXPECT_EQ(s.Len(), 3u);
  EXPECT_EQ(s.String(), "{1, 2, 3}");
  EXPECT_TRUE(s.Contains(Value::Int(2)));
  EXPECT_TRUE(s.Contains(Value::Number("2.0")));
  EXPECT_FALSE(s.Contains(Value::Int(4)));
  EXPECT_EQ(s, T("{2, 3, 1}"));
  EXPECT_EQ(s.Hash(), T("{2, 3, 1}").Hash());

  Value o = T(R"({"b": 1, "a": [1, {2}], "c": null})");
  EXPECT_EQ(o.String(), R"({"a": [1, {2}], "b": 1, "c": null})");
  ASSERT_NE(o.Get(Value::String("a")), nullptr);
  EXPECT_EQ(o.Get(Value::String("a"))->value, T("[1, {2}]"));
  EXPECT_EQ(o.Get(Value::String("z")), nullptr);
  EXPECT_EQ(o, T(R"({"c": null, "a": [1, {2}], "b": 1})"));
  EXPECT_EQ(o.Hash(), T(R"({"c": null, "a": [1, {2}], "b": 1})").Hash());
  EXPECT_NE(o, T(R"({"c": null, "a": [1, {2}], "b": 2})"));

  // Larger collections use the hash index.
  std::vector<Term> elems;
  std::vector<std::pair<Term, Term>> items;
  for (int i = 0; i < 100; i++) {
    elems.push_back(IntTerm(i % 50));
    items.emplace_back(StringTerm("k" + std::to_string(i % 60)), IntTerm(i));
  }
  Value big = Value::Set(elems);
  EXPECT_EQ(big.Len(), 50u);
  for (int i = 0; i < 50; i++) EXPECT_TRUE(big.Contains(Value::Int(i)));
  EXPECT_FALSE(big.Contains(Value::Int(50)));
  Value bigObj = Value::Object(items);
  EXPECT_EQ(bigObj.Len(), 60u);
  // A later duplicate key's value wins.
  EXPECT_EQ(bigObj.Get(Value::String("k0"))->value, Value::Int(60));
  EXPECT_EQ(bigObj.Get(Value::String("k59"))->value, Value::Int(59));
  EXPECT_EQ(bigObj.SortedItems().front()->first.value, Value::String("k0"));
  // The same in a small object: the value at the first key's place.
  Value small = Value::Object({{StringTerm("a"), IntTerm(1)}, {StringTerm("b"), IntTerm(2)}, {StringTerm("a"), IntTerm(3)}});
  ASSERT_EQ(small.Len(), 2u);
  EXPECT_EQ(small.Items()[0].first.value, Value::String("a"));
  EXPECT_EQ(small.Items()[0].second.value, Value::Int(3));
  EXPECT_EQ(small, Value::Object({{StringTerm("b"), IntTerm(2)}, {StringTerm("a"), IntTerm(3)}}));
}

TEST(ValueTest, Text) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {R"(data.a["b-c"].d[x][1])", R"(data.a["b-c"].d[x][1])"},
      // Keywords cannot follow a dot.
      {R"(data["a"].not.b)", R"(data.a["not"].b)"},
      {R"("tab\there \"q\" é")", R"("tab\there \"q\" é")"},
      {"[1, [2, set()], {}]", "[1, [2, set()], {}]"},
      {"f(1, x)", "f(1, x)"},
      {"[x | x = a[_]]", "[x | x = a[_]]"},
      {"{k: v | some k; v = a[k]}", "{k: v | some k; v = a[k]}"},
      {"x + 1", "plus(x, 1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(T(c.in).String(), c.want) << c.in;
  EXPECT_EQ(RefString(RefFromPath("data.global.x").value.Elems()), "data.global.x");
  EXPECT_TRUE(IsVarName("abc_1"));
  EXPECT_FALSE(IsVarName("1abc"));
  EXPECT_FALSE(IsVarName("a-b"));
  EXPECT_TRUE(IsKeyword("contains"));
}

TEST(ValueTest, RefPrefixes) {
  struct Case {
    const char* ref;
    const char* ground;
    bool nested;
  };
  for (const auto& tc : std::vector<Case>{
           {"data.a.b[x].c", "data.a.b", false},
           {"data.a.b", "data.a.b", false},
           {"x[1].y", "x[1].y", false},
           {"data.a[data.b.c].d", "data.a[data.b.c].d", true},
           {"data.a[data.b[y]].d", "data.a", true},
           {"input[[1, z]]", "input", false},
       }) {
    auto t = ParseRef(tc.ref);
    ASSERT_TRUE(t.ok()) << tc.ref;
    EXPECT_EQ(RefString(RefGroundPrefix(t->value.Elems())), tc.ground) << tc.ref;
    EXPECT_EQ(RefIsNested(t->value.Elems()), tc.nested) << tc.ref;
  }
  EXPECT_TRUE(RefGroundPrefix({}).empty());
}

TEST(ValueTest, CopiesShareNodes) {
  Value a = T("[1, 2, {\"a\": [3]}]");
  Value b = a;
  EXPECT_TRUE(a.SameNode(b));
  Value c = std::move(b);
  EXPECT_TRUE(a.SameNode(c));
  EXPECT_TRUE(b.Is(Kind::Null));
  EXPECT_TRUE(a.IsGround());
  EXPECT_FALSE(T("[1, x]").IsGround());
}

TEST(ValueTest, PermanentValuesBehaveAsOthers) {
  // A document large enough for arrays with chunks of their own, objects
  // indexed by hash (more than 8 members) and duplicate keys, read on the
  // heap and as permanent values.
  std::string doc = "{\"list\": [";
  for (int i = 0; i < 30000; i++) doc += (i ? "," : "") + std::to_string(i * 7 % 1000) + ".5";
  doc += "], \"wide\": {";
  for (int i = 0; i < 20; i++) doc += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  doc += "\"k3\": \"again\"}}";
  Value heap = *ParseJSONValue(doc);
  Value permanent, set;
  {
    PermanentScope scope;
    {
      PermanentScope nested;
      permanent = *ParseJSONValue(doc);
    }
    set = T("{3, 1, 2, 1, \"x\", [1]}");
  }
  Value later = *ParseJSONValue("[1.5]");
  EXPECT_FALSE(heap.SameNode(permanent));
  EXPECT_EQ(heap, permanent);
  EXPECT_EQ(heap.Hash(), permanent.Hash());
  EXPECT_EQ(heap.Compare(permanent), 0);
  EXPECT_EQ(ToJSON(heap), ToJSON(permanent));
  const Value& wide = permanent.Get(Value::String("wide"))->value;
  EXPECT_EQ(wide.Len(), 20u);
  EXPECT_EQ(wide.Get(Value::String("k3"))->value, Value::String("again"));
  EXPECT_EQ(wide.SortedItems()[0]->first.value, Value::String("k0"));
  EXPECT_EQ(permanent.Get(Value::String("list"))->value.Elems()[29999].value.AsDecimal().Compare(
                Value::Number("993.5").AsDecimal()),
            0);
  EXPECT_EQ(set, T("{1, 2, 3, \"x\", [1]}"));
  EXPECT_TRUE(set.Contains(Value::Int(2)));
  // Copies of permanent values, and values made after the scope, come and go as usual.
  std::vector<Value> copies(100, permanent);
  copies.clear();
  EXPECT_EQ(later.Elems()[0].value, Value::Number("1.50"));
}

}  // namespace
}  // namespace rego

namespace rego {
namespace {

TEST(QuoteString, AlwaysReadsBack) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain \"q\" \\", R"("plain \"q\" \\")"},
      {"tab\tnl\n", R"("tab\tnl\n")"},
      {std::string("\x01\x07\x0b\x7f", 4), R"("\u0001\u0007\u000b\u007f")"},
      {"\xff", R"("\ufffd")"},
      {"é😀", "\"é😀\""},
      {"\xf3\xa0\x80\x81", R"("\udb40\udc01")"},  // U+E0001, not printable
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteString(c.in), c.want);
    auto t = ParseTerm(QuoteString(c.in));
    ASSERT_TRUE(t.ok()) << c.want;
    if (c.in != "\xff") {
      EXPECT_EQ(t->value.Str(), c.in);
    }
  }
}

// Template strings print as templates that read back to the same parts,
// literal braces escaped in raw ones too.
TEST(TemplateString, TextReadsBack) {
  for (const char* src : {R"($"a\{b{x}c\n")", "$`a\\{b{x}`", "$`{x}\\{`", R"($"{ {"k": 1}["k"] } \"q\"")"}) {
    auto t = ParseTerm(src);
    ASSERT_TRUE(t.ok()) << src << ": " << t.error().Message();
    std::string text = t->String();
    auto again = ParseTerm(text);
    ASSERT_TRUE(again.ok()) << text << ": " << again.error().Message();
    EXPECT_EQ(again->String(), text) << src;
    EXPECT_EQ(again->value.TemplateParts().size(), t->value.TemplateParts().size()) << text;
  }
}

}  // namespace
}  // namespace rego
