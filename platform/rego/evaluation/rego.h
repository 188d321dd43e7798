// Prepared evaluation: compile a query once against compiled modules, then
// evaluate it many times with different inputs inside store transactions.
//
//   auto compiler = std::make_shared<rego::Compiler>();
//   compiler->Compile(modules);
//   auto pq = rego::PreparedEvalQuery::Prepare(compiler, "data.authz.allow");
//   rego::EvalParams p;  p.input = inputValue;  p.store = &store;
//   auto rs = pq->Eval(p);   // rows of expression values and bindings
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rego/compiler/compiler.h"
#include "rego/evaluation/eval.h"
#include "rego/compiler/metrics.h"
#include "rego/syntax/parser.h"
#include "rego/evaluation/store.h"

namespace rego {

struct ExpressionValue {
  Value value;
  std::string text;
  Location loc;
};

struct QueryResult {
  std::vector<ExpressionValue> expressions;
  // Variable bindings in the order the query first mentions them.
  std::vector<std::pair<std::string, Value>> bindings;
};
using ResultSet = std::vector<QueryResult>;


struct QueryOptions {
  RegoVersion version = RegoVersion::V1;
  // Receives "timer_rego_query_parse_ns" and "timer_rego_query_compile_ns".
  Metrics* metrics = nullptr;
  // The query's package (`--package`): its rules are visible by name.
  std::string package;
  std::vector<Import> imports;
};

struct EvalParams {
  const tarqo::Context* ctx = nullptr;
  Tracer* tracer = nullptr;
  std::optional<Value> input;
  // The base documents: a store (a read transaction is opened when `txn` is
  // null), or none (empty data).
  Store* store = nullptr;
  Transaction* txn = nullptr;
  bool strictBuiltinErrors = false;
  bool ruleIndexing = true;
  bool earlyExit = true;
  NDBCache* ndb = nullptr;
  PrintHook* print = nullptr;
  Metrics* metrics = nullptr;
  // Non-strict mode: built-in errors collected here when set.
  std::vector<tarqo::Error>* builtinErrors = nullptr;
  int64_t timeNs = 0;
  const std::unordered_map<std::string, std::shared_ptr<void>>* extra = nullptr;
  // What opa.runtime() returns (an object); none: an empty object.
  std::optional<Value> runtime;
  // See EvalOptions.
  const RuleNode* onlyNode = nullptr;
  const PRule* onlyRule = nullptr;
};

class PreparedEvalQuery {
 public:
  static tarqo::Result<PreparedEvalQuery> Prepare(std::shared_ptr<const Compiler> compiler, std::string_view query,
                                                  const QueryOptions& opts = {});
  static tarqo::Result<PreparedEvalQuery> PrepareBody(std::shared_ptr<const Compiler> compiler, Body query,
                                                      const QueryOptions& opts = {});

  tarqo::Result<ResultSet> Eval(const EvalParams& params) const;
  const CompiledQuery& Query() const { return *query_; }
  const std::shared_ptr<const Compiler>& GetCompiler() const { return compiler_; }

 private:
  std::shared_ptr<const Compiler> compiler_;
  std::shared_ptr<CompiledQuery> query_;
};

// An error as the reference's JSON output lists it.
struct ErrorReport {
  std::string message;
  std::string code;
  Location loc;
  // Null when the error has none.
  Value details;
};
std::vector<ErrorReport> ErrorReports(const tarqo::Error& err);
// {"errors": [...]} with two-space indents, members in the reference's order;
// an error without a code (a file that could not be loaded) is its message.
std::string ErrorReportsJSON(const tarqo::Error& err);
std::string ErrorReportsJSON(const std::vector<ErrorReport>& reports);

// Parses and compiles modules given as (file name, text).
tarqo::Result<std::shared_ptr<Compiler>> CompileModules(const std::map<std::string, std::string>& files,
                                                        RegoVersion version = RegoVersion::V1,
                                                        CompilerOptions opts = {});

}  // namespace rego
