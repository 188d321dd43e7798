// The standard library against the reference engine's answers: each case
// of testdata/stdlib_cases.json is a query binding x, with the value of x,
// "undefined", or the error ("code: message") the reference gives with
// strict built-in errors.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "rego/builtins/builtins.h"
#include "rego/evaluation/rego.h"
#include "rego/value/value_json.h"
#include "utils/sprintf.h"
#include "utils/testing/on_stack.h"

namespace rego {
namespace {

struct Outcome {
  std::string error;
  bool undefined = false;
  Value x;
};

Outcome EvalQuery(const std::string& query) {
  Outcome o;
  static auto compiler = *CompileModules({});
  auto pq = PreparedEvalQuery::Prepare(compiler, query);
  if (!pq.ok()) {
    o.error = pq.error().Message();
    return o;
  }
  EvalParams p;
  p.strictBuiltinErrors = true;
  auto rs = pq->Eval(p);
  if (!rs.ok()) {
    const auto* ee = tarqo::As<EvalError>(rs.error());
    o.error = ee ? ee->code + ": " + ee->message : rs.error().Message();
    return o;
  }
  if (rs->empty()) {
    o.undefined = true;
    return o;
  }
  for (const auto& [n, v] : (*rs)[0].bindings)
    if (n == "x") o.x = v;
  return o;
}

// JSON's view of a value: sets as sorted arrays.
Value AsJSON(const Value& v) { return *ParseJSONValue(ToJSON(v)); }

TEST(Stdlib, MatchesTheReferenceEngine) {
  std::ifstream f("testdata/stdlib_cases.json");
  ASSERT_TRUE(f) << "testdata/stdlib_cases.json";
  std::stringstream ss;
  ss << f.rdbuf();
  auto doc = ParseJSONValue(ss.str());
  ASSERT_TRUE(doc.ok());
  const Term* cases = doc->Get(Value::String("cases"));
  ASSERT_TRUE(cases);
  int n = 0;
  for (const auto& c : cases->value.Elems()) {
    const std::string& q = c.value.Get(Value::String("query"))->value.Str();
    Outcome o = EvalQuery(q);
    if (const Term* e = c.value.Get(Value::String("error"))) {
      EXPECT_EQ(o.error, e->value.Str()) << q;
    } else if (c.value.Get(Value::String("undefined"))) {
      EXPECT_TRUE(o.undefined && o.error.empty()) << q << " gave " << o.error << o.x.String();
    } else {
      const Value& want = c.value.Get(Value::String("x"))->value;
      EXPECT_TRUE(o.error.empty()) << q << ": " << o.error;
      EXPECT_TRUE(AsJSON(o.x).Equal(want)) << q << "\n want " << ToJSON(want) << "\n got  " << ToJSON(o.x);
    }
    n++;
  }
  EXPECT_GT(n, 500);
}

// Objects keyed by objects hold each key's JSON text escaped in their own:
// thirty levels, 182 bytes of Rego, would take gigabytes (the reference
// writes them), so the built-ins that write JSON refuse a key's text past
// its bound.
TEST(Stdlib, KeysOfKeysAreBounded) {
  std::string keyed = R"({"a": 1})";
  for (int i = 0; i < 30; i++) keyed = "{" + keyed + ": 1}";
  const std::string tooLong = "JSON text of an object key longer than its limit of 1048576 bytes";
  for (const char* f : {"json.marshal(%s)", "json.marshal_with_options(%s, {\"pretty\": true})", "yaml.marshal(%s)"}) {
    std::string call = tarqo::Sprintf(f, keyed);
    Outcome o = EvalQuery("x := " + call);
    EXPECT_EQ(o.error, "eval_builtin_error: " + call.substr(0, call.find('(')) + ": " + tooLong) << f;
  }
}

// Replacing a built-in keeps the engine's own implementation reachable, as
// the process does for time.now_ns at start-up.
TEST(Stdlib, ReplacedBuiltinCallsTheOriginal) {
  BuiltinRegistry reg;
  RegisterDefaultBuiltins(reg);
  auto original = reg.Lookup("time.now_ns");
  ASSERT_TRUE(original);
  Builtin b = *original;
  b.fn = [original](BuiltinContext& bctx, std::span<const Value> args, std::optional<Value>* out) -> tarqo::Error {
    if (bctx.timeNs == 42) {
      *out = Value::Int(7);
      return {};
    }
    return original->fn(bctx, args, out);
  };
  reg.Register(std::move(b));
  BuiltinContext bctx;
  std::optional<Value> out;
  bctx.timeNs = 42;
  ASSERT_FALSE(reg.Lookup("time.now_ns")->fn(bctx, {}, &out));
  EXPECT_EQ(out->String(), "7");
  bctx.timeNs = 1000;
  ASSERT_FALSE(reg.Lookup("time.now_ns")->fn(bctx, {}, &out));
  EXPECT_EQ(out->String(), "1000");
}

// Random built-ins answer the same within one evaluation.
TEST(Stdlib, RandomResultsAreStableWithinAnEvaluation) {
  Outcome o = EvalQuery("x := [uuid.rfc4122(\"a\") == uuid.rfc4122(\"a\"), uuid.rfc4122(\"a\") != uuid.rfc4122(\"b\"), "
                  "rand.intn(\"s\", 1000) == rand.intn(\"s\", 1000), count(uuid.rfc4122(\"c\"))]");
  ASSERT_TRUE(o.error.empty()) << o.error;
  EXPECT_EQ(o.x.String(), "[true, true, true, 36]");
}

// Type errors name the declared arguments as the reference does.
TEST(Stdlib, TypeErrorsNameTheArguments) {
  auto c = CompileModules({{"te.rego", "package t\np := indexof_n(\"abc\", 1)\nr := regex.match(1, \"a\")\n"}});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(),
            "2 errors occurred:\n"
            "te.rego:2: rego_type_error: indexof_n: invalid argument(s)\n"
            "\thave: (string, number, ?\?\?)\n"
            "\twant: (haystack: string, needle: string, output: array[number])\n"
            "te.rego:3: rego_type_error: regex.match: invalid argument(s)\n"
            "\thave: (number, string, ?\?\?)\n"
            "\twant: (pattern: string, value: string, result: boolean)");
}

}  // namespace
}  // namespace rego

namespace rego {
namespace {

// A lookup stops when the evaluation's context ends (before or while it
// waits), and says so as the reference does: an eval_cancel_error, even
// without strict built-in errors.
TEST(Stdlib, LookupIPAddrEndsWithTheEvaluation) {
  auto c = *CompileModules({});
  auto pq = PreparedEvalQuery::Prepare(c, "x := net.lookup_ip_addr(\"lookup-test.invalid\")");
  ASSERT_TRUE(pq.ok());
  auto [cancelled, cancel] = tarqo::WithCancel(tarqo::Background());
  cancel();
  auto [expired, release] = tarqo::WithTimeout(tarqo::Background(), tarqo::Duration(0));
  struct Case {
    const tarqo::Context* ctx;
    std::string want;
  } cases[] = {
      {&cancelled, "eval_cancel_error: net.lookup_ip_addr: lookup lookup-test.invalid: operation was canceled"},
      {&expired, "eval_cancel_error: net.lookup_ip_addr: lookup lookup-test.invalid: i/o timeout"},
  };
  for (const auto& tc : cases) {
    EvalParams p;
    p.ctx = tc.ctx;
    auto rs = pq->Eval(p);
    ASSERT_FALSE(rs.ok()) << tc.want;
    const auto* ee = tarqo::As<EvalError>(rs.error());
    ASSERT_TRUE(ee) << rs.error().Message();
    EXPECT_EQ(ee->code + ": " + ee->message, tc.want);
  }
  release();
  // Addresses need no resolver.
  auto lit = PreparedEvalQuery::Prepare(c, "x := net.lookup_ip_addr(\"::ffff:10.0.0.1\")");
  ASSERT_TRUE(lit.ok());
  auto rs = lit->Eval({});
  ASSERT_TRUE(rs.ok() && rs->size() == 1u);
  EXPECT_EQ((*rs)[0].bindings[0].second.String(), R"({"10.0.0.1"})");
}

// The value of x for `query` with `input`, on the smallest thread stack:
// its text, "undefined", or the error ("code: message").
std::string EvalOnSmallStack(const std::string& query, const Value& input) {
  static auto compiler = *CompileModules({});
  std::string got;
  ::tarqo::testing::OnStack(::tarqo::testing::kSmallStack, [&] {
    auto pq = PreparedEvalQuery::Prepare(compiler, query);
    if (!pq.ok()) {
      got = pq.error().Message();
      return;
    }
    EvalParams p;
    p.input = input;
    p.strictBuiltinErrors = true;
    auto rs = pq->Eval(p);
    if (!rs.ok()) {
      const auto* ee = tarqo::As<EvalError>(rs.error());
      got = ee ? ee->code + ": " + ee->message : rs.error().Message();
    } else if (rs->empty()) {
      got = "undefined";
    } else {
      for (const auto& [n, v] : (*rs)[0].bindings)
        if (n == "x") got = v.String();
    }
  });
  return got;
}

// Built-ins that go down into documents as deep as the reader takes them,
// or along paths as long, on the smallest thread stack. The answers are the
// reference engine's for the same queries and documents. (walk copies the
// path to each node: quadratic in the depth, too slow for a test here.)
TEST(Stdlib, DeepDocumentsOnSmallStacks) {
  constexpr int kDepth = 9990;
  std::string text, path;
  for (int i = 0; i < kDepth; i++) {
    text += "{\"a\":";
    path += i ? "/a" : "a";
  }
  text += "1" + std::string(kDepth, '}');
  const Value input = *ParseJSONValue(text);
  const std::string added = "\"" + path.substr(0, path.size() - 1) + "b\"";
  struct Case {
    const char* query;
    const char* want;
  } cases[] = {
      {"x := yaml.marshal(input) != \"\"", "true"},
      {"x := object.union(input, input) == input", "true"},
      {"x := object.subset(input, input)", "true"},
      {"x := json.filter(input, [path]) == input", "true"},
      {"x := count(json.remove(input, [path]))", "1"},
      {"x := json.patch(input, [{\"op\": \"add\", \"path\": added, \"value\": 1}]) != input", "true"},
      {"x := count(strings.render_template(\"{{.a}}\", input))", "69924"},
      {"x := count(strings.render_template(\"{{printf \\\"%v|%#v\\\" .a .a}}\", input))", "359609"},
      {"x := substring(strings.render_template(\"{{.a}}\", input), 0, 20)", "\"map[a:map[a:map[a:ma\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EvalOnSmallStack(std::string("path := \"") + path + "\"; added := " + added + "; " + c.query, input), c.want)
        << c.query;
}

// GraphQL documents nest as deep as their text. The reference hands an AST
// back through JSON, whose reader refuses more than 10,000 levels (so the
// limit depends on what nests: a field takes two levels, a list value three,
// a list type one), but validates documents of any depth. The answers are
// the reference engine's.
TEST(Stdlib, DeepGraphQLDocumentsOnSmallStacks) {
  auto nest = [](const std::string& open, const std::string& inner, const std::string& close, int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += open;
    s += inner;
    for (int i = 0; i < n; i++) s += close;
    return s;
  };
  std::vector<std::pair<Term, Term>> texts;
  auto text = [&](const char* name, std::string t) { texts.emplace_back(Term(Value::String(name)), Term(Value::String(t))); };
  text("f4997", "{" + nest("a{", "b", "}", 4997) + "}");
  text("f4998", "{" + nest("a{", "b", "}", 4998) + "}");
  text("l3331", "{a(x: " + nest("[", "1", "]", 3331) + ")}");
  text("d3331", "{a @d(x: " + nest("[", "1", "]", 3331) + ")}");
  text("t9995", "type Q { a: " + nest("[", "Int", "]", 9995) + " }");
  text("f50000", "{" + nest("a{", "b", "}", 50000) + "}");
  text("c3000", "{" + nest("a{", "x:b", "}", 3000) + " " + nest("a{", "x:c", "}", 3000) + "}");
  const Value input = Value::Object(std::move(texts));
  const std::string tooDeep = "ast: interface conversion: invalid character '{' exceeded max depth";
  const std::string failed = "eval_builtin_error: ";
  const char* schema = "\"type Query { a: Query, b: Int, c: Int }\"";
  struct Case {
    std::string query, want;
  } cases[] = {
      {"x := graphql.parse_query(input.f4997).Operations[0].SelectionSet[0].Name", "\"a\""},
      {"x := graphql.parse_query(input.f4998)", failed + "graphql.parse_query: " + tooDeep},
      {"x := graphql.parse_query(input.l3331)", failed + "graphql.parse_query: " + tooDeep},
      {"x := graphql.parse_query(input.d3331)",
       failed + "graphql.parse_query: ast: interface conversion: invalid character '[' exceeded max depth"},
      {"x := graphql.parse_schema(input.t9995)", failed + "graphql.parse_schema: " + tooDeep},
      {std::string("x := graphql.is_valid(input.f50000, ") + schema + ")", "true"},
      {std::string("x := graphql.parse_and_verify(input.f50000, ") + schema + ")", "[false, {}, {}]"},
      // Conflicting fields 3,000 levels down.
      {std::string("x := graphql.parse_and_verify(input.c3000, ") + schema + ")", "[false, {}, {}]"},
  };
  for (const auto& c : cases) EXPECT_EQ(EvalOnSmallStack(c.query, input), c.want) << c.query;
}

}  // namespace
}  // namespace rego
