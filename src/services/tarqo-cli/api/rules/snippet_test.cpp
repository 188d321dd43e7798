// Snippets of library rules against goldens in testdata/snippets: NAME.json
// holds the rule's metadata and the inputs, NAME.rego the expected output.
// UPDATE_GOLDENS=1 rewrites the outputs (then check them with the reference
// formatter: each must stay unchanged when formatted as a v0 module).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "jsonquery/jsonquery.h"
#include "rego/syntax/parser.h"
#include "services/tarqo-cli/api/rules/rules.h"

namespace tarqo::rules {
namespace {

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

rego::Term MustParseTerm(const std::string& text) {
  rego::ParserOptions o;
  o.version = rego::RegoVersion::V0;
  auto t = rego::ParseTerm(text, o);
  EXPECT_TRUE(t.ok()) << text << ": " << t.error().Message();
  return t.ok() ? *t : rego::NullTerm();
}

// The snippet text of a case file, or the error's text.
std::string Generate(const std::string& caseText) {
  auto get = [&](const char* path) { return jsonquery::Get(caseText, path); };
  std::string key = get("key").Exists() ? get("key").String() : "library-snippet";
  auto rule = NewRule(get("path").String(), get("id").String(), key, get("rule").raw);
  if (!rule.ok()) return "error: " + rule.error().Message();
  if (auto provider = get("provider"); provider.Exists()) {
    std::string doc = provider.raw;
    *rule = rule->WithDefaultDecisionSchemaProvider(
        [doc](const Rule&) -> Result<std::optional<std::string>> { return std::optional(doc); });
  }
  std::optional<rego::Term> params;
  if (auto p = get("parameters"); p.Exists()) params = MustParseTerm(p.String());
  auto snippet = rule->Snippet(get("enforcement").String(), params);
  if (!snippet.ok()) return "error: " + snippet.error().Message();
  auto out = snippet->Output();
  if (!out.ok()) return "error: " + out.error().Message();
  return *out;
}

TEST(Snippet, Goldens) {
  bool update = std::getenv("UPDATE_GOLDENS") != nullptr;
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("testdata/snippets")) {
    if (entry.path().extension() != ".json") continue;
    n++;
    auto golden = entry.path();
    golden.replace_extension(".rego");
    std::string got = Generate(ReadAll(entry.path()));
    if (update) {
      std::ofstream(golden, std::ios::binary) << got;
      continue;
    }
    EXPECT_EQ(got, ReadAll(golden)) << entry.path();
    // The snippet is Rego that parses on its own.
    rego::ParserOptions o;
    o.version = rego::RegoVersion::V0;
    auto m = rego::ParseModule("x.rego", "package x\n\n" + got, o);
    EXPECT_TRUE(m.ok()) << entry.path() << ": " << (m.ok() ? "" : m.error().Message());
  }
  EXPECT_GE(n, 10);
}

}  // namespace
}  // namespace tarqo::rules
