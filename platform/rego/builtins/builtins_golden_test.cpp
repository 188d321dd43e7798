// The crypto, JWT, AWS signing and GraphQL built-ins against results the
// reference engine gave for the same calls (testdata/builtin_goldens, made
// by its generate.py).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "rego/evaluation/rego.h"
#include "rego/value/value_json.h"

namespace rego {
namespace {

// A file that cannot be opened gives an empty string here, not an error.
std::string Read(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The module a case runs in (as generate.py writes it).
std::string ModuleFor(const std::string& expr) {
  // Splits at the first " if " and skips its four characters: "1 if input.a" becomes x := 1 if {
  // input.a }, with the condition as the rule body.
  size_t i = expr.find(" if ");
  if (i == std::string::npos) return "package t\n\nx := " + expr + "\n";
  return "package t\n\nx := " + expr.substr(0, i) + " if {\n\t" + expr.substr(i + 4) + "\n}\n";
}

// The parameter is the base name of a goldens file, without ".json".
class Golden : public ::testing::TestWithParam<const char*> {};

TEST_P(Golden, MatchesReference) {
  std::string dir = "testdata/builtin_goldens/";
  auto input = ParseJSONValue(Read(dir + "input.json"));
  ASSERT_TRUE(input.ok());
  auto cases = ParseJSONValue(Read(dir + GetParam() + ".json"));
  ASSERT_TRUE(cases.ok()) << cases.error().Message();
  ASSERT_TRUE(cases->Is(Kind::Array));
  // A failed ASSERT leaves the whole test, so later cases of that file do not run; a failed EXPECT
  // lets the loop go on.
  for (const Term& t : cases->Elems()) {
    const Value& c = t.value;
    std::string expr = c.Get(Value::String("expr"))->value.Str();
    SCOPED_TRACE(expr);
    auto compiled = CompileModules({{"case.rego", ModuleFor(expr)}});
    ASSERT_TRUE(compiled.ok()) << compiled.error().Message();
    auto pq = PreparedEvalQuery::Prepare(*compiled, "data.t.x");
    ASSERT_TRUE(pq.ok()) << pq.error().Message();
    EvalParams p;
    // Makes a failing built-in fail the evaluation; otherwise it would only leave x undefined and
    // the want_error cases could not see it.
    p.strictBuiltinErrors = true;
    p.input = *input;
    auto rs = pq->Eval(p);
    // A case is read as an error first, then as undefined, and otherwise must carry "want", which
    // is dereferenced below without a test.
    if (const Term* want = c.Get(Value::String("want_error"))) {
      ASSERT_FALSE(rs.ok()) << "expected an error";
      const EvalError* e = tarqo::As<EvalError>(rs.error());
      ASSERT_NE(e, nullptr) << rs.error().Message();
      EXPECT_EQ(e->message, want->value.Str());
      continue;
    }
    ASSERT_TRUE(rs.ok()) << rs.error().Message();
    // An undefined x shows as an empty result set, not as an error.
    if (c.Get(Value::String("undefined"))) {
      EXPECT_TRUE(rs->empty());
      continue;
    }
    ASSERT_EQ(rs->size(), 1u);
    ASSERT_FALSE((*rs)[0].expressions.empty());
    // The goldens are JSON, where sets are arrays.
    std::string gotJSON = ToJSON((*rs)[0].expressions[0].value);
    // Reading the output back turns sets into arrays, so Equal compares like with like.
    auto got = ParseJSONValue(gotJSON);
    ASSERT_TRUE(got.ok()) << gotJSON;
    const Value& want = c.Get(Value::String("want"))->value;
    EXPECT_TRUE(got->Equal(want)) << "got " << gotJSON << "\nwant " << ToJSON(want);
  }
}

INSTANTIATE_TEST_SUITE_P(Builtins, Golden, ::testing::Values("crypto", "jwt", "aws", "graphql", "template"));

}  // namespace
}  // namespace rego
