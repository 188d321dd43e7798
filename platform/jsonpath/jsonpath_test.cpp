/*
 * Checks JSONPath templates against one shared JSON document, by comparing the printed text. Each
 * case decodes the document with Doc, then runs Exec, which parses the template, executes it and
 * returns either the output or the error as a string. That lets successes and failures sit in the
 * same kind of table of template and wanted text.
 */
#include "jsonpath/jsonpath.h"

#include <gtest/gtest.h>

#include "json/decode.h"

namespace jsonpath {
namespace {

using tarqo::json::Json;

// text must be valid JSON: EXPECT_TRUE records a failure but does not leave the function, and the
// value is read right after it.
Json Doc(std::string_view text) {
  auto v = tarqo::json::DecodeText(text);
  EXPECT_TRUE(v.ok()) << text;
  return *v;
}

// The cases depend on the gaps here: item b has no labels and item c has no spec.ok, while the
// three ports tell the elements apart.
const char* kItems = R"({
  "kind": "List",
  "items": [
    {"metadata": {"name": "a", "labels": {"app": "x"}}, "spec": {"replicas": 1, "ok": true}, "port": 80},
    {"metadata": {"name": "b"}, "spec": {"replicas": 3, "ok": false}, "port": 443},
    {"metadata": {"name": "c", "labels": {"app": "y"}}, "spec": {"replicas": 1000000}, "port": 8080}
  ],
  "version": "0.13.4",
  "map": {"b": 2, "a": "<x>"}
})";

// The prefix tells which stage failed, and output gathered before a failed Execute is dropped. A
// new JSONPath for each call keeps allowMissing from carrying over to the next case.
std::string Exec(std::string_view tmpl, const Json& data, bool allowMissing = false) {
  JSONPath jp("query");
  jp.AllowMissingKeys(allowMissing);
  tarqo::Error err = jp.Parse(tmpl);
  if (err) return "parse error: " + err.Message();
  std::string out;
  err = jp.Execute(out, data);
  if (err) return "error: " + err.Message();
  return out;
}

// A slice leaves out its end, so [0:2] prints ports 80 and 443, and [::2] takes elements 0 and 2.
// Maps print in key order, a before b, although the source has b first.
TEST(JSONPath, Templates) {
  Json doc = Doc(kItems);
  struct Case {
    std::string tmpl, want;
  } cases[] = {
      {"{.version}", "0.13.4"},
      {"v={.version}!", "v=0.13.4!"},
      {"{.kind} {.version}", "List 0.13.4"},
      {"{.items[*].metadata.name}", "a b c"},
      {"{.items[0].metadata.name}", "a"},
      {"{.items[-1].metadata.name}", "c"},
      {"{.items[0:2].port}", "80 443"},
      {"{.items[::2].port}", "80 8080"},
      {"{.items[0,2].port}", "80 8080"},
      {"{.items[?(@.port > 100)].metadata.name}", "b c"},
      {"{.items[?(@.metadata.name == 'b')].port}", "443"},
      {"{.items[?(@.metadata.labels)].metadata.name}", "a c"},
      {"{.items[?(@.spec.ok == true)].port}", "80"},
      {"{..name}", "a b c"},
      {"{.items[*]['port']}", "80 443 8080"},
      {"{.items[0].metadata['name','labels']}", R"(a {"app":"x"})"},
      {"{range .items[*]}{.metadata.name}:{.port}{\"\\n\"}{end}", "a:80\nb:443\nc:8080\n"},
      {"{.items[2].spec.replicas}", "1e+06"},
      {"{.items[0].spec.ok}", "true"},
      {"{.map}", R"({"a":"\u003cx\u003e","b":2})"},
      {"{$.version}", "0.13.4"},
      {"{@.kind}", "List"},
      {"{.map.*}", "<x> 2"},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(Exec(c.tmpl, doc), c.want) << c.tmpl;
}

TEST(JSONPath, Errors) {
  Json doc = Doc(kItems);
  struct Case {
    std::string tmpl, want;
  } cases[] = {
      {"{.nosuch}", "error: nosuch is not found"},
      {"{.items[5]}", "error: array index out of bounds: index 5, length 3"},
      {"{.kind[0]}", "error: string is not array or slice"},
      {"{.version", "parse error: unclosed action"},
      {"{end}", "parse error: not in range, nothing to end"},
      {"{range .items[*]}", "parse error: unclosed range, {end} expected"},
      {"{.items[x]}", "parse error: invalid array index x"},
      {"{.items[0}", "parse error: unclosed array expect ]"},
      {"{kind}", "parse error: unrecognized character in action: U+006B 'k'"},
  };
  for (const auto& c : cases) EXPECT_EQ(Exec(c.tmpl, doc), c.want) << c.tmpl;
  // With missing keys allowed, the action prints nothing and the literal x after it still comes
  // out.
  EXPECT_EQ(Exec("{.nosuch}x", doc, true), "x");
  // Members missing in some values only are skipped.
  EXPECT_EQ(Exec("{.items[*].metadata.labels.app}", doc), "x y");
}

}  // namespace
}  // namespace jsonpath
