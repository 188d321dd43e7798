// Small hostile texts stay small: each case is a text of kilobytes that
// once took seconds to minutes and gigabytes. Goals (time per iteration,
// peak memory within a few times the text's):
//   parens/failed: a 98 KB module, `p := ` and "1 + (" 16,384 times, one
//     error with a cut detail line. Goal: under 100 ms.
//   keys/nested: JSON of an object keyed by objects 30 deep (182 bytes of
//     Rego), refused at the key bound. Goal: under 50 ms.
//   comprehensions/nested: 128 comprehensions nested around a sum of
//     12,000 terms, compiled. Goal: within 2x of the same sum in one
//     comprehension (comprehensions/flat).
//   graphql/deep: graphql.parse_query of a query nested 50,000 deep,
//     refused past the JSON nesting limit. Goal: under 200 ms.
#include <benchmark/benchmark.h>

#include <string>

#include "rego/evaluation/rego.h"
#include "rego/syntax/parser.h"
#include "rego/value/value_json.h"

namespace {

void BM_FailedParentheses(benchmark::State& state) {
  std::string text = "package p\n\np := ";
  for (int i = 0; i < 16384; i++) text += "1 + (";
  text += "1" + std::string(16384, ')') + "\n";
  for (auto _ : state) {
    auto m = rego::ParseModule("p.rego", text);
    if (m.ok()) state.SkipWithError("parsed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_FailedParentheses)->Name("parens/failed")->Unit(benchmark::kMillisecond);

void BM_NestedKeys(benchmark::State& state) {
  std::string text = R"({"a": 1})";
  for (int i = 0; i < 30; i++) text = "{" + text + ": 1}";
  auto term = rego::ParseTerm(text);
  if (!term.ok()) {
    state.SkipWithError(term.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto json = rego::ToJSONWithin(term->value, rego::kMaxJSONText);
    if (json.ok()) state.SkipWithError("written");
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_NestedKeys)->Name("keys/nested")->Unit(benchmark::kMillisecond);

std::string Comprehensions(int depth, int terms) {
  std::string inner = "1";
  for (int i = 1; i < terms; i++) inner += " + 1";
  for (int i = 0; i < depth; i++) {
    std::string x = "x" + std::to_string(i);
    inner = "[" + x + " | " + x + " := " + inner + "]";
  }
  return "package p\n\nq := " + inner + "\n";
}

void BM_Comprehensions(benchmark::State& state, int depth) {
  const std::string text = Comprehensions(depth, 12000);
  for (auto _ : state) {
    auto c = rego::CompileModules({{"p.rego", text}});
    if (!c.ok()) state.SkipWithError(c.error().Message().c_str());
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK_CAPTURE(BM_Comprehensions, nested, 128)->Name("comprehensions/nested")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Comprehensions, flat, 1)->Name("comprehensions/flat")->Unit(benchmark::kMillisecond);

void BM_DeepGraphQL(benchmark::State& state) {
  std::string query = "{";
  for (int i = 0; i < 50000; i++) query += "a{";
  query += "b" + std::string(50001, '}');
  auto compiler = rego::CompileModules({});
  if (!compiler.ok()) {
    state.SkipWithError(compiler.error().Message().c_str());
    return;
  }
  auto pq = rego::PreparedEvalQuery::Prepare(*compiler, "x := graphql.parse_query(input.q)");
  if (!pq.ok()) {
    state.SkipWithError(pq.error().Message().c_str());
    return;
  }
  rego::EvalParams p;
  p.input = rego::Value::Object({{rego::Term(rego::Value::String("q")), rego::Term(rego::Value::String(query))}});
  p.strictBuiltinErrors = true;
  for (auto _ : state) {
    auto rs = pq->Eval(p);
    if (rs.ok()) state.SkipWithError("answered");
    benchmark::DoNotOptimize(rs);
  }
}
BENCHMARK(BM_DeepGraphQL)->Name("graphql/deep")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
