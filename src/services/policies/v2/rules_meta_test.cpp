/*
 * Parses small modules and compares the JSON form of what ExtractRulesMeta returns, one table row
 * per rule of the comment format. A second test calls deserializeMeta directly to check both of
 * its outcomes, a decoded map and a cleaned error text. Rows are independent, since each is parsed
 * afresh.
 */
#include "services/policies/v2/rules_meta.h"

#include <gtest/gtest.h>

#include "json/record.h"
#include "rego/syntax/parser.h"

namespace tarqo::policies {
namespace {

std::string Extract(const std::string& text) {
  rego::ParserOptions opts;
  // The modules write rule bodies without the "if" keyword, which the V1 syntax requires.
  opts.version = rego::RegoVersion::V0;
  opts.processAnnotations = false;
  auto m = rego::ParseModule("m.rego", text, opts);
  EXPECT_TRUE(m.ok()) << m.error().Message();
  // The failure is already recorded above; returning here keeps the empty result from being
  // dereferenced.
  if (!m.ok()) return "";
  // The result is a sorted map, so rule names appear in a fixed order and the texts can be
  // compared directly.
  return *json::Encode(ExtractRulesMeta(*m, text));
}

TEST(ExtractRulesMeta, Cases) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  // In the expected JSON the key "" is the package, and {} is a rule listed without metadata. A
  // block yields either "value" or "error", and an empty block yields neither.
  const Case cases[] = {
      {"package block, name lower-cased",
       "# METADATA: Description\n# summary: the package\npackage a\n\nallow { true }\n",
       R"({"":{"description":{"value":{"summary":"the package"}}},"allow":{}})"},
      {"blank lines and separate comments are skipped when the rule is looked for",
       "package a\n# METADATA: doc\n# x: 1\n\n# unrelated\n\nallow { true }\n",
       R"({"allow":{"doc":{"value":{"x":1}}}})"},
      {"a comment right below the block joins it (and breaks its YAML here)",
       "package a\n# METADATA: doc\n# x: 1\n# not yaml: [\nallow { true }\n",
       R"({"allow":{"doc":{"error":"yaml: line 2: did not find expected node content"}}})"},
      {"functions and default rules take no metadata; defaults are listed by name",
       "package a\n# METADATA: doc\n# x: 1\nf(x) { x }\n# METADATA: doc\n# x: 2\ndefault allow = false\nallow { true }\n",
       R"({"allow":{}})"},
      {"of two blocks of one name above one rule, the lower wins",
       "package a\n# METADATA: doc\n# x: 1\n\n# METADATA: doc\n# x: 2\n\nallow { true }\n",
       R"({"allow":{"doc":{"value":{"x":2}}}})"},
      {"the keyword is upper case; a name may follow it without blank",
       "package a\n# metadata: lower\n# x: 1\np { true }\n#METADATA:Tight\n# y: 2\nq { true }\n",
       R"({"p":{},"q":{"tight":{"value":{"y":2}}}})"},
      {"lists and scalars do not decode into a map",
       "package a\n# METADATA: list\n# - 1\np { true }\n# METADATA: scalar\n# hello\nq { true }\n",
       R"({"p":{"list":{"error":"metadata parser: cannot unmarshal array"}},"q":{"scalar":{"error":"metadata parser: cannot unmarshal string"}}})"},
      {"a reference head is keyed by its first term",
       "package a\n# METADATA: doc\n# k: v\na.b.c = 1 { true }\n",
       R"({"a":{"doc":{"value":{"k":"v"}}}})"},
      {"a block without a rule below it is dropped; an empty block is an empty map",
       "package a\n# METADATA: empty\np { true }\n# METADATA: orphan\n# x: 1\n",
       R"({"p":{"empty":{}}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Extract(c.text), c.want) << c.name;
}

TEST(DeserializeMeta, CleansDecoderMessages) {
  DeserializedMeta ok = deserializeMeta({"a: 1", "b: [x, y]"});
  ASSERT_TRUE(ok.value);
  EXPECT_EQ(ok.value->Value("b").String(), R"(["x","y"])");
  EXPECT_EQ(ok.error, "");

  // The unclosed list fails while the YAML is parsed, before any decoding into a map.
  DeserializedMeta bad = deserializeMeta({"a: [1"});
  EXPECT_FALSE(bad.value);
  // Checks only that the internal prefix is gone and some text is left, so the test does not
  // depend on the parser's wording.
  EXPECT_EQ(bad.error.find("error converting"), std::string::npos) << bad.error;
  EXPECT_FALSE(bad.error.empty());
}

}  // namespace
}  // namespace tarqo::policies
