#include "rego/value/value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_map>

#include "rego/syntax/parser.h"
#include "rego/value/number.h"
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

// A repeated key keeps its first place and takes its last value, in small
// objects (checked pairwise) and large ones (through the index), read from
// JSON or built, checked against a plain model; the large cases (80,000
// members) once took seconds each.
TEST(ValueTest, RepeatedKeysKeepFirstPlaceLastValue) {
  struct Case {
    const char* name;
    std::vector<int> keys;  // member i is "k<keys[i]>": i
  };
  auto spread = [](int n, auto key) {
    std::vector<int> v(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) v[static_cast<size_t>(i)] = key(i);
    return v;
  };
  const Case cases[] = {
      {"small, first repeated last", {0, 1, 2, 0}},
      {"small, every key twice", {0, 1, 0, 1}},
      {"small, one key three times", {3, 3, 1, 3}},
      {"indexed, one repeat", spread(20, [](int i) { return i == 19 ? 4 : i; })},
      {"indexed, keys cycling", spread(100, [](int i) { return i % 7; })},
      {"indexed, runs of repeats", spread(60, [](int i) { return i / 3; })},
      {"80,000 members, the first repeated at the end", spread(80000, [](int i) { return i == 79999 ? 0 : i; })},
      {"80,000 members, half of them twice", spread(80000, [](int i) { return i % 40000; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<int, int>> want;  // key, value in first-place order
    std::unordered_map<int, size_t> place;
    std::string json = "{";
    std::vector<std::pair<Term, Term>> items;
    for (size_t i = 0; i < c.keys.size(); i++) {
      const int k = c.keys[i], v = static_cast<int>(i);
      auto [at, fresh] = place.emplace(k, want.size());
      if (fresh) want.emplace_back(k, v);
      else want[at->second].second = v;
      std::string key = "k" + std::to_string(k);
      json += (i ? ",\"" : "\"") + key + "\":" + std::to_string(v);
      items.emplace_back(StringTerm(key), IntTerm(v));
    }
    json += "}";
    auto read = ParseJSONValue(json);
    ASSERT_TRUE(read.ok()) << read.error().Message();
    for (const Value& o : {*read, Value::Object(std::move(items))}) {
      ASSERT_EQ(o.Len(), want.size());
      for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(o.Items()[i].first.value.Str(), "k" + std::to_string(want[i].first)) << i;
        EXPECT_EQ(o.Items()[i].second.value, Value::Int(want[i].second)) << i;
        const Term* got = o.Get(Value::String("k" + std::to_string(want[i].first)));
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->value, Value::Int(want[i].second));
      }
    }
  }
}

// Where the reference stops reading numbers, measured with
// `opa eval -i in.json input.x` on {"x": N} (v1.22.2): it limits the written
// exponent, not the size.
TEST(NumberTest, ReadLimitsAsTheReference) {
  const std::string zeros(40000, '0');
  const struct {
    std::string text;
    std::string_view refusal;
  } cases[] = {
      {"1e30102", ""},
      {"9.9e30102", ""},
      {"-9.9e30102", ""},
      {"1e+0030102", ""},
      {"1e30103", "number too big"},
      {"-1e30103", "number too big"},
      {"1E30103", "number too big"},
      {"10e30102", "number too big"},
      {"0.1e30104", "number too big"},
      {"1e1000000000", "number too big"},
      // Rounded to 64 bits of mantissa, as a Go float: just below 2^100000
      // by 1e-19 of it stays, by 1e-20 rounds up to it.
      {"9.990020930143845078441325550285951401860e30102", ""},
      {"9.990020930143845079340427433998897459009e30102", "number too big"},
      {"1e-30103", ""},
      {"5.01e-30104", ""},
      {"5.0e-30104", "number too big"},
      {"0.1e-30103", "number too big"},
      {"1e-40000", "number too big"},
      {"1e-646456993", "number too big"},
      // So small that a Go float underflows to zero: read.
      {"2e-646456994", ""},
      {"1e-1000000000", ""},
      {"0e99999999", ""},
      {"0.0e-99999999", ""},
      // An exponent beyond 64 bits.
      {"1e-9223372036854775808", ""},
      {"1e-9223372036854775809", "invalid float"},
      {"1e99999999999999999999", "invalid float"},
      // No exponent, no limit.
      {"1" + zeros, ""},
      {"1" + zeros + ".5", ""},
      {"0." + zeros + "1", ""},
      {"1" + zeros + "e0", "number too big"},
      {"0." + zeros + "1e0", "number too big"},
  };
  for (const auto& c : cases) EXPECT_EQ(num::ReadRefusal(c.text), c.refusal) << c.text.substr(0, 50);
}

// abs is a * 1 or a * -1, and a zero divided keeps its sign as a float
// does, as the reference computes them; integers beyond 64 bits stay exact
// (the reference's abs rounds -12345678901234567890123 to
// 12345678901234567890000).
TEST(NumberTest, AbsAndSignedZeros) {
  const struct {
    std::string got;
    const char* want;
  } cases[] = {
      {num::Abs(Value::Number("-1e2")).NumberText(), "100"},
      {num::Abs(Value::Number("2.50")).NumberText(), "2.5"},
      {num::Abs(Value::Number("-0")).NumberText(), "0"},
      {num::Abs(Value::Number("-12345678901234567890123")).NumberText(), "12345678901234567890123"},
      {num::Abs(Value::Number("12345678901234567890123")).NumberText(), "12345678901234567890123"},
      {num::Div(Value::Number("-0"), Value::Int(1))->NumberText(), "-0"},
      {num::Div(Value::Int(0), Value::Int(-1))->NumberText(), "-0"},
      {num::Div(Value::Number("-0.0"), Value::Number("-2.5"))->NumberText(), "0"},
      {num::Div(Value::Int(0), Value::Int(7))->NumberText(), "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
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
