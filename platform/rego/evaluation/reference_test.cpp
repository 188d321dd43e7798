// Evaluation cases with the reference engine's answers (testdata/reference,
// written by its generate.py): the rows of each query, or the errors as the
// JSON error report lists them (message, code, location, details). Modules
// whose text is not UTF-8 are given as bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "rego/evaluation/rego.h"
#include "rego/value/value_json.h"
#include "utils/utf8.h"

namespace rego {
namespace {

// Binary mode keeps the bytes as stored. A file that can't be opened gives an empty string and no
// error of its own, so the caller meets the problem when it parses.
std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Null means the case leaves the key out, which selects a default for optional keys. The callers
// dereference "query", "note" and "want" unchecked, so each case must have them.
const Value* Member(const Value& v, const char* key) {
  const Term* t = v.Get(Value::String(key));
  return t ? &t->value : nullptr;
}

// A module given with "bytes": each character is one byte of the file.
std::string Latin1Bytes(std::string_view s) {
  // The byte 0xFF stands in the JSON as U+00FF, which takes two bytes in UTF-8; decoding it and
  // narrowing the code point gives back the single byte. Code points above 0xFF would lose their
  // high bits.
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto r = tarqo::utf8::DecodeRune(s, i);
    out.push_back(static_cast<char>(r.cp));
    i += r.len;
  }
  return out;
}

// What the case gives: {"result": [{"values": [...], "bindings": {...}}]} or
// {"errors": [...]}, in JSON terms (sets are arrays).
Value RunCase(const Value& c) {
  std::map<std::string, std::string> files;
  // Presence alone counts here; the value of "bytes" isn't looked at.
  const Value* bytes = Member(c, "bytes");
  if (const Value* ms = Member(c, "modules"))
    for (size_t i = 0; i < ms->Elems().size(); i++)
      files["test-" + std::to_string(i) + ".rego"] =
          bytes ? Latin1Bytes(ms->Elems()[i].value.Str()) : ms->Elems()[i].value.Str();
  const Value* v0 = Member(c, "v0");
  RegoVersion version = v0 && v0->Equal(Value::Bool(true)) ? RegoVersion::V0 : RegoVersion::V1;
  // Printing the report and parsing it again puts the printed JSON itself under test. If it
  // doesn't parse, the bare message is returned, which can't equal an expected object.
  auto asErrors = [](const tarqo::Error& err) {
    auto v = ParseJSONValue(ErrorReportsJSON(err));
    return v.ok() ? *v : Value::String(err.Message());
  };
  auto compiler = CompileModules(files, version);
  if (!compiler.ok()) return asErrors(compiler.error());
  QueryOptions qo;
  qo.version = version;
  auto pq = PreparedEvalQuery::Prepare(*compiler, Member(c, "query")->Str(), qo);
  if (!pq.ok()) return asErrors(pq.error());
  InMemoryStore store(Member(c, "data") ? *Member(c, "data") : Value::Object({}));
  EvalParams p;
  p.store = &store;
  if (const Value* strict = Member(c, "strict")) p.strictBuiltinErrors = strict->Equal(Value::Bool(true));
  // Without the key the optional stays empty, which differs from an input of null.
  if (const Value* in = Member(c, "input")) p.input = *in;
  auto rs = pq->Eval(p);
  if (!rs.ok()) return asErrors(rs.error());
  std::vector<Term> rows;
  for (const auto& r : *rs) {
    std::vector<Term> values;
    for (const auto& e : r.expressions) values.emplace_back(e.value);
    std::vector<std::pair<Term, Term>> row{{Term(Value::String("values")), Term(Value::Array(std::move(values)))}};
    if (!r.bindings.empty()) {
      std::vector<std::pair<Term, Term>> b;
      for (const auto& [n, x] : r.bindings) b.emplace_back(Term(Value::String(n)), Term(x));
      row.emplace_back(Term(Value::String("bindings")), Term(Value::Object(std::move(b))));
    }
    rows.emplace_back(Value::Object(std::move(row)));
  }
  // The trip through JSON text turns sets into arrays, so the result can equal a "want" that was
  // itself parsed from JSON.
  auto json = ParseJSONValue(ToJSON(Value::Object({{Term(Value::String("result")), Term(Value::Array(std::move(rows)))}})));
  return json.ok() ? *json : Value::String(json.error().Message());
}

class Reference : public ::testing::TestWithParam<const char*> {};

TEST_P(Reference, Agrees) {
  auto cases = ParseJSONValue(Read(std::string("testdata/reference/") + GetParam() + ".json"));
  ASSERT_TRUE(cases.ok()) << cases.error().Message();
  // An empty list would otherwise pass without checking anything.
  ASSERT_FALSE(cases->Elems().empty());
  for (const Term& t : cases->Elems()) {
    SCOPED_TRACE(Member(t.value, "note")->Str());
    Value got = RunCase(t.value);
    const Value& want = *Member(t.value, "want");
    EXPECT_TRUE(got.Equal(want)) << "got  " << ToJSON(got) << "\nwant " << ToJSON(want);
  }
}

// The parameter is both the file's base name and the test's suffix, as in
// Cases/Reference.Agrees/builtins, so new names must keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Reference,
                         ::testing::Values("builtins", "constant_keys", "empty_args", "errors", "every_domain",
                                           "keyed_rules", "mixed_equality", "module_forms", "module_shapes", "negation",
                                           "queries", "refusals", "source_text", "store", "undefined_refs",
                                           "unsafe_vars", "zero_arg_calls"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace rego
