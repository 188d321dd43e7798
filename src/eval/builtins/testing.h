// Helpers of the built-in tests: evaluate a query under a context the way
// the evaluator does, and read mocks from JSON.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

#include "eval/builtins/builtins.h"
#include "json/record.h"
#include "rego/evaluation/rego.h"
#include "rego/value/value_json.h"

namespace tarqo::eval::testing {

// Compiles `modules` with the process-wide built-in table and evaluates
// `query`, failing on built-in errors. Gives the JSON of the binding `x`,
// "undefined", or "error: " and the message.
inline std::string Eval(const Context& ctx, std::string_view query,
                        const std::map<std::string, std::string>& modules = {}) {
  EXPECT_FALSE(RegisterBuiltins());
  auto compiler = rego::CompileModules(modules);
  if (!compiler.ok()) return "error: " + compiler.error().Message();
  auto pq = rego::PreparedEvalQuery::Prepare(*compiler, query);
  if (!pq.ok()) return "error: " + pq.error().Message();
  rego::EvalParams p;
  p.ctx = &ctx;
  p.strictBuiltinErrors = true;
  auto rs = pq->Eval(p);
  if (!rs.ok()) return "error: " + rs.error().Message();
  if (rs->empty()) return "undefined";
  for (const auto& [name, v] : rs->front().bindings) {
    if (name == "x") return rego::ToJSON(v);
  }
  return "no x";
}

inline BuiltinMocks Mocks(std::string_view text) {
  Result<BuiltinMocks> m = ParseMocks(text);
  EXPECT_TRUE(m.ok()) << m.error().Message();
  return m.ok() ? *m : BuiltinMocks();
}

inline std::string RecordJSON(const std::shared_ptr<BuiltinMocksResponse>& calls) {
  if (!calls) return "none";
  Result<std::string> text = json::Encode(*calls);
  return text.ok() ? *text : "error: " + text.error().Message();
}

}  // namespace tarqo::eval::testing
