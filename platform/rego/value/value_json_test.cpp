#include "rego/value/value_json.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "utils/testing/on_stack.h"

namespace rego {
namespace {

std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// testdata/json_read_cases.json: files of data ("as": "data", read as a data
// file) or input ("as": "input", read as -i) with what the reference engine
// reads from them, recorded by scripts/gen-json-read-cases.go.
TEST(ParseJSONValue, ReadsFilesAsTheReference) {
  std::ifstream f(std::string(TARQO_SOURCE_DIR) + "/platform/rego/value/testdata/json_read_cases.json");
  ASSERT_TRUE(f) << "testdata/json_read_cases.json";
  std::stringstream ss;
  ss << f.rdbuf();
  auto doc = ParseJSONValue(ss.str());
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  const Term* cases = doc->Get(Value::String("cases"));
  ASSERT_TRUE(cases && cases->value.Len() > 40);
  auto field = [](const Value& c, const char* k) { return c.Get(Value::String(k)); };
  for (const Term& t : cases->value.Elems()) {
    const Value& c = t.value;
    SCOPED_TRACE(field(c, "name")->value.Str());
    std::string text = Unhex(field(c, "hex")->value.Str());
    auto got = field(c, "as")->value.Str() == "input" ? ParseJSONInput(text) : ParseJSONValue(text);
    if (const Term* err = field(c, "error")) {
      ASSERT_FALSE(got.ok()) << got->String();
      EXPECT_EQ(got.error().Message(), err->value.Str());
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    const Value& want = field(c, "value")->value;
    EXPECT_EQ(*got, want) << got->String() << " want " << want.String();
    // Numbers keep the text they were written with.
    EXPECT_EQ(ToJSON(*got), ToJSON(want));
  }
}

TEST(ParseJSONValue, NestingLimit) {
  // As `opa eval -d`: an object holding 9,999 nested arrays reads (count 1),
  // one more level is refused.
  auto nested = [](int n) { return "{\"a\":" + std::string(n, '[') + std::string(n, ']') + "}"; };
  EXPECT_TRUE(ParseJSONValue(nested(9999)).ok());
  auto deep = ParseJSONValue(nested(10000));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().Message(), "invalid character '[' exceeded max depth");
}

// The deepest documents the reader takes are read, written and freed on the
// smallest stack the code must work on: none of it recurses per level.
TEST(ParseJSONValue, DeepestDocumentsOnSmallStacks) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
  };
  const std::pair<const char*, std::string> cases[] = {
      {"arrays", repeat("[", 10000) + repeat("]", 10000)},
      {"arrays under a member", "{\"a\":" + repeat("[", 9999) + repeat("]", 9999) + "}"},
      {"objects", repeat("{\"k\":", 9999) + "{}" + repeat("}", 9999)},
      {"both", repeat("[{\"<\":", 5000) + "1" + repeat("}]", 5000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const std::string& text = c.second;
    std::optional<bool> read;
    std::string written, error;
    ::tarqo::testing::OnStack(::tarqo::testing::kSmallStack, [&] {
      auto v = ParseJSONValue(text);
      read = v.ok();
      if (!v.ok()) {
        error = v.error().Message();
        return;
      }
      JSONOptions o;
      o.escapeHTML = false;
      written = ToJSON(*v, o);
      // The value is freed here, on this thread.
    });
    ASSERT_EQ(read, true) << error;
    EXPECT_EQ(written, text);
  }
  // Indented, each level one more step in.
  std::string pretty;
  ::tarqo::testing::OnStack(::tarqo::testing::kSmallStack, [&] {
    JSONOptions o;
    o.indent = 2;
    pretty = ToJSON(*ParseJSONValue(repeat("[", 1000) + "1" + repeat("]", 1000)), o);
  });
  std::string want;
  for (int i = 0; i < 1000; i++) want += std::string(static_cast<size_t>(2 * i), ' ') + "[\n";
  want += std::string(2000, ' ') + "1";
  for (int i = 999; i >= 0; i--) want += "\n" + std::string(static_cast<size_t>(2 * i), ' ') + "]";
  EXPECT_EQ(pretty, want);
  // Values built deeper than any reader makes them free as well.
  ::tarqo::testing::OnStack(::tarqo::testing::kSmallStack, [] {
    Value v = Value::Int(1);
    for (int i = 0; i < 200000; i++) v = Value::Array({Term(std::move(v))});
  });
}

// What the writer makes of each kind, in the order Go's encoder writes.
TEST(AppendJSON, Kinds) {
  auto j = [](const std::string& text) {
    auto v = ParseJSONValue(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? *v : Value();
  };
  auto set = Value::Set({Term(Value::Int(3)), Term(Value::String("b")), Term(Value::Int(1))});
  auto nonText = Value::Object({{Term(Value::Int(2)), Term(Value::String("two"))},
                                {Term(Value::String("2")), Term(Value::String("text two"))},
                                {Term(Value::Array({Term(Value::Int(1))})), Term(Value::Bool(true))}});
  JSONOptions compact, indented, ordered, plain;
  indented.indent = 2;
  ordered.sortKeys = false;
  plain.escapeHTML = false;
  struct Case {
    const char* name;
    Value value;
    JSONOptions opts;
    std::string want;
  } cases[] = {
      {"scalars", j(R"([null,true,1.50,"x"])"), compact, R"([null,true,1.50,"x"])"},
      {"empty containers", j(R"({"a":[],"b":{}})"), indented, "{\n  \"a\": [],\n  \"b\": {}\n}"},
      {"keys sorted", j(R"({"b":1,"a":{"d":2,"c":3}})"), compact, R"({"a":{"c":3,"d":2},"b":1})"},
      {"keys as they are", j(R"({"b":1,"a":{"d":2,"c":3}})"), ordered, R"({"b":1,"a":{"d":2,"c":3}})"},
      {"indented", j(R"({"a":[1,{"b":2}]})"), indented,
       "{\n  \"a\": [\n    1,\n    {\n      \"b\": 2\n    }\n  ]\n}"},
      {"sets in order", set, compact, R"([1,3,"b"])"},
      // Keys that are not text are written as their JSON; of two that print
      // alike, the later in the value order wins.
      {"keys that are not text", nonText, compact, R"({"2":"text two","[1]":true})"},
      {"HTML escaped", j(R"({"<":"&"})"), compact, R"({"\u003c":"\u0026"})"},
      {"HTML kept", j(R"({"<":"&"})"), plain, R"({"<":"&"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToJSON(c.value, c.opts), c.want) << c.name;
    EXPECT_EQ(ToJSONWithin(c.value, c.want.size(), c.opts).value_or("refused"), c.want) << c.name;
    // Appended at a depth: the members indent from there.
    std::string out = "x";
    AppendJSON(&out, c.value, c.opts, 1);
    if (c.opts.indent == 0) {
      EXPECT_EQ(out, "x" + c.want) << c.name;
    }
  }
  std::string at;
  AppendJSON(&at, j(R"([1])"), indented, 2);
  EXPECT_EQ(at, "[\n      1\n    ]");
}

// Objects keyed by objects hold each key's text escaped in their own, so
// that the text doubles with each level: the bounded writer stops at its
// limits and says which, appending nothing.
TEST(AppendJSON, BoundedTexts) {
  Value keyed = Value::Object({{Term(Value::String("a")), Term(Value::Int(1))}});
  for (int i = 0; i < 30; i++) keyed = Value::Object({{Term(keyed), Term(Value::Int(1))}});
  const Value wide = Value::Array(std::vector<Term>(100, Term(Value::String("0123456789"))));
  struct Case {
    const char* name;
    Value value;
    size_t limit;
    const char* error;
  } cases[] = {
      {"keys nested thirty deep", keyed, kMaxJSONText, "JSON text of an object key longer than its limit of 1048576 bytes"},
      {"a text past its limit", wide, 1000, "JSON text longer than its limit of 1000 bytes"},
      {"a text at its limit", wide, 1301, nullptr},
  };
  for (const auto& c : cases) {
    std::string out = "kept";
    tarqo::Error err = AppendJSONWithin(&out, c.value, c.limit);
    if (!c.error) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      EXPECT_EQ(out, "kept" + ToJSON(c.value)) << c.name;
      continue;
    }
    EXPECT_EQ(err.Message(), c.error) << c.name;
    EXPECT_EQ(out, "kept") << c.name;
  }
}

TEST(ParseJSONValue, WhatFollowsTheValue) {
  // The reference reads one value, then the next token, and names it
  // (json.unmarshal with --strict-builtin-errors on each text).
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"1 \"a\"", "error: invalid character 'a' after top-level value"},
      {"1 \"a", "unexpected EOF"},
      {"1 true", "error: invalid character '%!s(bool=true)' after top-level value"},
      {"1 tru", "unexpected EOF"},
      {"1 trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"1 -5", "error: invalid character '-5' after top-level value"},
      {"1 -", "unexpected EOF"},
      {"1 }", "invalid character '}' looking for beginning of value"},
      {"1 ,", "invalid character ',' looking for beginning of value"},
      {"{}x", "invalid character 'x' looking for beginning of value"},
      {"1 {", "error: invalid character '{' after top-level value"},
      {"   ", "EOF"},
      {"1 \xc3\xa9", "invalid character '\xc3\x83' looking for beginning of value"},
      {"\"x\" 5", "error: invalid character '5' after top-level value"},
      {"{} ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseJSONValue(c.text);
    if (!c.want) {
      EXPECT_TRUE(got.ok());
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(ParseJSONValue, NumbersTheReferenceRefuses) {
  // json.unmarshal with --strict-builtin-errors, and `opa eval -i FILE
  // input`, on each text: a refused number left in the document is the
  // error, once the text is known to be JSON.
  struct Case {
    const char* text;
    const char* want;  // the error, or null when it reads
  };
  const Case cases[] = {
      {R"({"x": 1e30103})", "invalid number: number too big"},
      {R"([1, [2, {"y": -1e-40000}]])", "invalid number: number too big"},
      {R"([1e30103, 1e-99999999999999999999])", "invalid number: number too big"},
      {R"([1e-99999999999999999999, 1e30103])", "invalid number: invalid float"},
      {R"([1e30103, ])", "invalid character ']' looking for beginning of value"},
      {R"([1e30103] x)", "invalid character 'x' looking for beginning of value"},
      // A later member replaces the refused number.
      {R"({"x": 1e30103, "x": 1})", nullptr},
      {R"({"x": 1, "x": 1e30103})", "invalid number: number too big"},
      {R"([1e30102, 1e-30103, 2e-646456994])", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (auto got : {ParseJSONValue(c.text), ParseJSONInput(c.text)}) {
      if (!c.want) {
        ASSERT_TRUE(got.ok()) << got.error().Message();
        EXPECT_TRUE(got->IsGround());
        continue;
      }
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.want);
      EXPECT_EQ(IsRefusedNumber(got.error()), std::string_view(c.want).starts_with("invalid number"));
    }
  }
}

TEST(ParseJSONValue, SharedNodesReadAsCopies) {
  // Repeated keys and values share nodes; each read value is still whole.
  std::string doc = "[";
  for (int i = 0; i < 5000; i++) {
    if (i) doc += ",";
    doc += "{\"kind\":\"service\",\"n\":" + std::to_string(i % 7 + 2000) + ",\"w\":0." + std::to_string(i % 3) +
           ",\"id\":\"res-" + std::to_string(i) + "\"}";
  }
  doc += "]";
  auto v = ParseJSONValue(doc);
  ASSERT_TRUE(v.ok());
  ASSERT_EQ(v->Len(), 5000u);
  for (size_t i = 0; i < 5000; i += 997) {
    const Value& o = v->Elems()[i].value;
    EXPECT_EQ(o.Get(Value::String("kind"))->value, Value::String("service"));
    EXPECT_EQ(o.Get(Value::String("n"))->value, Value::Int(static_cast<int64_t>(i % 7 + 2000)));
    EXPECT_EQ(o.Get(Value::String("w"))->value, Value::Number("0." + std::to_string(i % 3)));
    EXPECT_EQ(o.Get(Value::String("id"))->value, Value::String("res-" + std::to_string(i)));
  }
}

// Every value read takes its share of a budget, across the documents that
// share it; a read that needs more fails, and so does the next one.
TEST(ValueBudget, CountsTheValuesOfEveryReader) {
  const int64_t per = ValueBudget::kBytesPerValue;
  struct Case {
    const char* what;
    std::string text;
    bool yaml;
    int64_t values;  // what reading it takes
  } cases[] = {
      {"scalars and containers", R"({"a": [1, "x", null], "b": {}})", false, 6},
      {"one number", "7", false, 1},
      {"YAML", "a: [1, x, null]\nb: {}\n", true, 9},  // keys and the document too
  };
  for (const auto& c : cases) {
    auto read = [&](ValueBudget* b) { return c.yaml ? ParseYAMLValue(c.text, b) : ParseJSONValue(c.text, b); };
    ValueBudget exact(c.values * per);
    EXPECT_TRUE(read(&exact).ok()) << c.what;
    EXPECT_EQ(exact.Used(), c.values * per) << c.what;
    EXPECT_FALSE(exact.Spent()) << c.what;
    ValueBudget shy(c.values * per - 1);
    auto r = read(&shy);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().Message(), "document exceeds " + std::to_string(c.values * per - 1) + " bytes of values");
    EXPECT_TRUE(shy.Spent());
  }
  ValueBudget shared(10 * per);
  EXPECT_TRUE(ParseJSONValue("[1, 2, 3, 4]", &shared).ok());
  EXPECT_TRUE(ParseYAMLValue("[1, 2, 3]", &shared).ok());
  EXPECT_FALSE(ParseJSONValue("[1]", &shared).ok());
}

}  // namespace
}  // namespace rego
