/*
 * Exercises the YAML format from the splitter up to whole decodes and encodes. Three helpers
 * reduce a case to one string: Parts brackets every document so that line breaks at its ends show,
 * and In and Out return either the result or "error: " with the message. Literal comparisons
 * therefore fix error wording and key order as well as values.
 */
#include "utils/parser/yaml_format.h"

#include <gtest/gtest.h>

#include <cmath>

#include "utils/parser/json_format.h"

namespace tarqo::parser::yaml {
namespace {

namespace tj = tarqo::json;

std::string Parts(std::string_view data) {
  std::string out;
  for (auto p : SplitDocuments(data)) out += "[" + std::string(p) + "]";
  return out;
}

TEST(SplitDocuments, Separators) {
  // The separator takes the line break before "---" as well, so the first part ends without one
  // while the last keeps its own.
  EXPECT_EQ(Parts("a: 1\n---\nb: 2\n"), "[a: 1][b: 2\n]");
  EXPECT_EQ(Parts("---\na: 1\n"), "[---\na: 1\n]");
  // A space after the dashes breaks the match: the separator is compared byte for byte.
  EXPECT_EQ(Parts("a: 1\n--- \nb: 2"), "[a: 1\n--- \nb: 2]");
  EXPECT_EQ(Parts("a: 1\n---\n"), "[a: 1][]");
  // With one "\r\n" separator anywhere only those count.
  EXPECT_EQ(Parts("a: 1\r\n---\r\nb: 2\n---\nc: 3"), "[a: 1][b: 2\n---\nc: 3]");
  EXPECT_EQ(Parts("a\n---\n---\nb"), "[a][---\nb]");
}

std::string In(std::string_view data, const decoder::Options& o = {}) {
  Parser p;
  tj::Json out;
  if (Error e = p.Unmarshal(data, &out, o)) return "error: " + e.Message();
  return out.MarshalJSON();
}

TEST(Decode, Documents) {
  EXPECT_EQ(In("a: 1\nb: [x, z]\n"), R"({"a":1,"b":["x","z"]})");
  // YAML 1.1 words: yes, on, off... are booleans, also as keys; the
  // one-letter y and n are texts.
  EXPECT_EQ(In("y: n\non: [yes, off]\n"), R"({"true":[true,false],"y":"n"})");
  EXPECT_EQ(In("a: 1\n---\nb: 2\n"), R"([{"a":1},{"b":2}])");
  EXPECT_EQ(In("a: 1\n---\n"), R"([{"a":1},null])");
  // The "\r\n" rule leaves "---\nc: 3" inside the second part, and of that part only "b: 2"
  // reaches the result.
  EXPECT_EQ(In("a: 1\r\n---\r\nb: 2\n---\nc: 3\n"), R"([{"a":1},{"b":2}])");
  EXPECT_EQ(In(""), "null");
  // Numbers become doubles in untyped slots, unless asked to keep their text.
  EXPECT_EQ(In("num: 12345678901234567890\n"), R"({"num":12345678901234567000})");
  EXPECT_EQ(In("num: 12345678901234567890\n", {json::UseNumber()}), R"({"num":12345678901234567890})");
  // 1.50 keeps its trailing zero through both passes, the one per document and the one over the
  // list.
  EXPECT_EQ(In("a: 1\n---\nnum: 1.50\n", {json::UseNumber()}), R"([{"a":1},{"num":1.50}])");
}

TEST(Decode, Errors) {
  EXPECT_EQ(In("a: [1\n"),
            "error: unmarshal yaml: error converting YAML to JSON: yaml: line 1: did not find expected ',' or ']'");
  EXPECT_EQ(In("a: 1\n---\nb: [\n"),
            "error: unmarshal multiple documents: unmarshal subdocument yaml: error converting YAML to JSON: yaml: "
            "line 1: did not find expected node content");
  std::map<std::string, int64_t> m;
  Parser p;
  EXPECT_EQ(p.Unmarshal("a: x\n", &m).Message(),
            "unmarshal yaml: error unmarshaling JSON: while decoding JSON: json: cannot unmarshal string into Go "
            "value of type int64");
  // Several documents need a target that takes a list.
  EXPECT_EQ(p.Unmarshal("a: 1\n---\nb: 2\n", &m).Message(),
            "unmarshal multiple documents: yaml subdocuments: decode failed: json: cannot unmarshal array into Go "
            "value of type map[string]int64");
  std::vector<std::map<std::string, int64_t>> list;
  ASSERT_FALSE(p.Unmarshal("a: 1\n---\nb: 2\n", &list));
  EXPECT_EQ(list.size(), 2u);
}

std::string Out(const Value& v, const encoder::Options& o = {}) {
  Parser p;
  std::string out;
  if (Error e = p.Marshal(v, &out, o)) return "error: " + e.Message();
  return out;
}

TEST(Encode, Documents) {
  auto two = tj::DecodeText(R"([{"b":1,"a":"x"},{"c":[1,2]}])");
  EXPECT_EQ(Out(*two, {MultiDoc()}), "a: x\nb: 1\n---\nc:\n- 1\n- 2\n");
  EXPECT_EQ(Out(*two), "- a: x\n  b: 1\n- c:\n  - 1\n  - 2\n");
  std::vector<std::map<std::string, int64_t>> records = {{{"num", 1}}, {{"num", 2}}};
  EXPECT_EQ(Out(records, {MultiDoc()}), "num: 1\n---\nnum: 2\n");
  EXPECT_EQ(Out(std::vector<int64_t>{}, {MultiDoc()}), "");
  // Not a list: one document.
  EXPECT_EQ(Out(std::map<std::string, int64_t>{{"num", 1}}, {MultiDoc()}), "num: 1\n");
  // Texts that YAML would read as something else are quoted.
  EXPECT_EQ(Out(std::map<std::string, std::string>{{"n", "yes"}, {"v", "1.0"}}), "n: \"yes\"\nv: \"1.0\"\n");
  // NaN has no JSON form, so the failure comes from the conversion, before any YAML is written.
  // Only the first 39 characters are compared, which leaves the rest of the message open.
  EXPECT_EQ(Out(std::nan("")).substr(0, 39), "error: yaml: encode error: marshaling e");
}

}  // namespace
}  // namespace tarqo::parser::yaml
