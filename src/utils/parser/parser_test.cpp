/*
 * Tests the choice of a parser by name and by path, then the JSON format through the Parser
 * contract and through its free functions. NameOf turns a lookup result into one string, so
 * successes and failures are compared in the same way. The JSON tests use a small record with
 * optional and omitted fields to cover key matching, number precision, options and exact error
 * texts. An Error is true when it holds a failure, so ASSERT_FALSE means that the call succeeded.
 */
#include "utils/parser/parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>

#include "utils/parser/csv.h"
#include "utils/parser/hcl2.h"
#include "utils/parser/json_format.h"
#include "utils/parser/xml.h"
#include "utils/parser/yaml_format.h"

namespace tarqo::parser {
namespace {

namespace tj = tarqo::json;

// Finds the format by testing the parser's dynamic type, because Parser offers no name of its own.
// That is why a "tfstate" lookup reports "json".
std::string NameOf(const Result<ParserPtr>& p) {
  if (!p.ok()) return "error: " + p.error().Message();
  const Parser* raw = p->get();
  if (dynamic_cast<const csv::Parser*>(raw)) return "csv";
  if (dynamic_cast<const xml::Parser*>(raw)) return "xml";
  if (dynamic_cast<const hcl2::Parser*>(raw)) return "hcl2";
  if (dynamic_cast<const yaml::Parser*>(raw)) return "yaml";
  if (dynamic_cast<const json::Parser*>(raw)) return "json";
  return "?";
}

TEST(Registry, ByName) {
  EXPECT_EQ(NameOf(New("csv")), "csv");
  EXPECT_EQ(NameOf(New("xml")), "xml");
  EXPECT_EQ(NameOf(New("hcl2")), "hcl2");
  EXPECT_EQ(NameOf(New("yaml")), "yaml");
  EXPECT_EQ(NameOf(New("json")), "json");
  EXPECT_EQ(NameOf(New("tfstate")), "json");
  // The accepted list is checked first, so a known format that is not on it gets the "ignored"
  // message. Being on the list does not make a format known: "toml" passes that check and then
  // fails in the lookup.
  EXPECT_EQ(NameOf(New("json", {"xml"})), "error: unknown or ignored parser: json");
  EXPECT_EQ(NameOf(New("toml")), "error: unknown parser: toml");
  EXPECT_EQ(NameOf(New("toml", {"toml"})), "error: unknown parser: toml");
  EXPECT_EQ(NameOf(New("JSON")), "error: unknown parser: JSON");
  // The XML parser carries a flag: each one is new.
  EXPECT_NE(New("xml")->get(), New("xml")->get());
  EXPECT_EQ(NameOf(MustNew("yaml")), "yaml");
  // The death test runs the call in a child process, since MustNew aborts, and matches the message
  // on its stderr.
  EXPECT_DEATH(MustNew("nope"), "panic: unknown parser: nope");
}

TEST(Registry, ByPath) {
  // TF is lower-cased to tf and then read as hcl2, so both steps are covered by one path.
  EXPECT_EQ(NameOf(NewFromPath("infra/main.TF")), "hcl2");
  EXPECT_EQ(NameOf(NewFromPath("prod.tfvars")), "hcl2");
  EXPECT_EQ(NameOf(NewFromPath("x.hcl")), "hcl2");
  EXPECT_EQ(NameOf(NewFromPath("deploy.YML")), "yaml");
  EXPECT_EQ(NameOf(NewFromPath("plan.json", {"hcl2", "json"})), "json");
  // The error names the format found from the extension, not the path.
  EXPECT_EQ(NameOf(NewFromPath("values.yaml", {"hcl2", "json"})), "error: unknown or ignored parser: yaml");
  EXPECT_EQ(NameOf(NewFromPath("state.tfstate")), "json");
  // A dot in a directory name, a trailing dot and no dot at all each give the empty name, hence
  // nothing after the colon.
  EXPECT_EQ(NameOf(NewFromPath("dir.d/Makefile")), "error: unknown parser: ");
  EXPECT_EQ(NameOf(NewFromPath("file.")), "error: unknown parser: ");
  EXPECT_EQ(NameOf(NewFromPath("noext")), "error: unknown parser: ");
}

struct Inner {
  std::string Kind;
};
// The field list sets the JSON names; the codec fills and writes the record through them, not
// through the C++ member names.
TARQO_JSON_FIELDS(Inner, {"kind", &T::Kind});

struct Doc {
  std::string Name;
  int64_t Size = 0;
  tj::Json Extra;
  std::optional<Inner> Nested;
  std::vector<std::string> Tags;
};
// Fields marked OmitEmpty are left out of the output when empty, while the others are written in
// the order given here.
TARQO_JSON_FIELDS(Doc, {"name", &T::Name}, {"size", &T::Size}, {"extra", &T::Extra, tj::OmitEmpty},
                  {"nested", &T::Nested, tj::OmitEmpty}, {"tags", &T::Tags});

TEST(Json, DecodeAndEncode) {
  ParserPtr p = MustNew("json");
  Doc d;
  // The key NAME still fills "name", as keys match without regard to case, and the unknown key
  // "other" is ignored by default.
  ASSERT_FALSE(p->Unmarshal(R"({"NAME":"a","size":3,"extra":{"n":12345678901234567890},"nested":{"kind":"k"},"other":1})",
                            &d));
  EXPECT_EQ(d.Name, "a");
  EXPECT_EQ(d.Size, 3);
  // The number does not fit a 64-bit integer and lands in an untyped slot as a double, which keeps
  // about 17 significant digits; the rest are printed as zeros.
  EXPECT_EQ(d.Extra.MarshalJSON(), R"({"n":12345678901234567000})");
  ASSERT_TRUE(d.Nested.has_value());
  EXPECT_EQ(d.Nested->Kind, "k");

  Doc exact;
  // UseNumber keeps the digits as text, so the same number comes back unchanged.
  ASSERT_FALSE(p->Unmarshal(R"({"extra":{"n":12345678901234567890}})", &exact, {json::UseNumber()}));
  EXPECT_EQ(exact.Extra.MarshalJSON(), R"({"n":12345678901234567890})");

  Error e = p->Unmarshal(R"({"name":"a","other":1})", &exact, {json::DisallowUnknownFields()});
  EXPECT_EQ(e.Message(), "json: decode error: json: unknown field \"other\"");
  e = p->Unmarshal(R"({"size":"x"})", &exact);
  // The target is a record, so the message names the record and field; the map target in
  // PackageOperations gets the shorter form.
  EXPECT_EQ(e.Message(),
            "json: decode error: json: cannot unmarshal string into Go struct field Doc.size of type int64");
  e = p->Unmarshal("", &exact);
  EXPECT_EQ(e.Message(), "json: decode error: EOF");
  // Only the first value is read.
  Doc first;
  ASSERT_FALSE(p->Unmarshal(R"({"name":"one"} {"name":"two"} trailing garbage)", &first));
  EXPECT_EQ(first.Name, "one");

  // Extra is left unset, so its key must be missing from both expected texts.
  Doc out{"<b>&", 2, tj::Json(), Inner{"k"}, {"x"}};
  std::string text;
  ASSERT_FALSE(p->Marshal(out, &text));
  EXPECT_EQ(text, "{\"name\":\"\\u003cb\\u003e\\u0026\",\"size\":2,\"nested\":{\"kind\":\"k\"},\"tags\":[\"x\"]}\n");
  // Marshal clears text first, so the earlier result does not show up in this one.
  ASSERT_FALSE(p->Marshal(out, &text, {json::EscapeHTML(false), json::Indent("", "  ")}));
  EXPECT_EQ(text,
            "{\n  \"name\": \"<b>&\",\n  \"size\": 2,\n  \"nested\": {\n    \"kind\": \"k\"\n  },\n  \"tags\": [\n    "
            "\"x\"\n  ]\n}\n");
  // Options of other formats do nothing here.
  ASSERT_FALSE(p->Marshal(tj::Json(tj::Float(1)), &text, {yaml::MultiDoc(), csv::SortColumns(true)}));
  EXPECT_EQ(text, "1\n");
}

TEST(Json, PackageOperations) {
  std::map<std::string, int64_t> m;
  EXPECT_EQ(json::Unmarshal(R"({"a":"x"})", &m).Message(),
            "decode failed: json: cannot unmarshal string into Go value of type int64");
  auto text = json::Marshal(std::vector<int64_t>{1, 2});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "[1,2]\n");
  // JSON has no form for NaN, so the encoder reports an error instead of writing a value.
  EXPECT_EQ(json::Marshal(std::nan("")).error().Message(), "encode failed: json: unsupported value: NaN");

  // MarshalUnmarshal: a record's JSON form into another shape.
  Doc d{"n", 7, tj::Json(), std::nullopt, {"a"}};
  std::map<std::string, tj::Json> generic;
  // The record is read back by its JSON field names, so the map's keys are "size" and "tags", not
  // the C++ names.
  ASSERT_FALSE(json::MarshalUnmarshal(d, &generic));
  EXPECT_EQ(generic["size"].MarshalJSON(), "7");
  EXPECT_EQ(generic["tags"].MarshalJSON(), R"(["a"])");
}

}  // namespace
}  // namespace tarqo::parser
