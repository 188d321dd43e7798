#include "rego/value/value_json.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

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

}  // namespace
}  // namespace rego
