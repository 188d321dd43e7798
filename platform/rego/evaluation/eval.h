// The top-down evaluator: runs compiled queries against a base document,
// an input and the compiled rules.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "rego/builtins/builtins.h"
#include "rego/compiler/compiler.h"
#include "rego/value/value.h"
#include "utils/context.h"

namespace rego {

// Counters of one evaluation.
struct EvalMetrics {
  uint64_t exprs = 0;          // expressions evaluated
  uint64_t ruleEvals = 0;      // rule bodies entered
  uint64_t virtualCacheHits = 0;
  uint64_t indexLookups = 0;
};

// Evaluation events for tracers (explanations, coverage, compliance runs).
enum class TraceOp { Enter, Exit, Eval, Redo, Fail, Index, Note };
std::string_view TraceOpName(TraceOp op);  // "Enter", "Exit", ...

struct TraceEvent {
  TraceOp op;
  uint64_t queryId = 0;
  uint64_t parentId = 0;
  // What the event is about: an expression, or a rule (Enter/Exit of its body,
  // Index of a rule set); the query itself has neither.
  const PExpr* expr = nullptr;
  const PRule* rule = nullptr;
  // A body evaluated as a query of its own (a comprehension, a `not`, one
  // element of an `every`): its Enter, Exit (per solution) and Redo.
  const PBody* body = nullptr;
  Location loc;
  // The reference an Index event looked up: its Rego text and its terms
  // (data, "a", "b").
  std::string ref;
  std::vector<Term> refTerms;
  // The evaluation's input at the event (as `with input` left it); null
  // when there is none.
  const Value* input = nullptr;
  // The expression with the current bindings substituted (unbound variables
  // stay variables), for Eval/Redo/Fail/Exit events.
  std::function<std::string()> plug;
  // Any term of the event's frame with the current bindings substituted
  // (unbound variables stay variables) and references into the input or a
  // bound variable read: for Exit of a rule, its key or value.
  std::function<Value(const PTerm&)> plugTerm;
  // The text of a Note event (a trace() call, at its location).
  std::string message;
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  virtual void Trace(const TraceEvent& e) = 0;
};

struct EvalOptions {
  Tracer* tracer = nullptr;
  const tarqo::Context* ctx = nullptr;
  // The base document root (an object), e.g. read from a store transaction.
  Value data = Value::Object({});
  std::optional<Value> input;
  bool strictBuiltinErrors = false;
  bool ruleIndexing = true;
  bool earlyExit = true;
  NDBCache* ndb = nullptr;
  PrintHook* print = nullptr;
  // Non-strict mode: built-in errors are recorded here (when set).
  std::vector<tarqo::Error>* builtinErrors = nullptr;
  EvalMetrics* metrics = nullptr;
  // The evaluation's time (time.now_ns); 0 takes the clock at start.
  int64_t timeNs = 0;
  const std::unordered_map<std::string, std::shared_ptr<void>>* extra = nullptr;
  // The runtime information opa.runtime() returns; none: an empty object.
  std::optional<Value> runtime;
  // Evaluates one definition alone (a unit test of a rule with several
  // definitions): at and below `onlyNode` only `onlyRule` counts, and a
  // default only when it is `onlyRule`.
  const RuleNode* onlyNode = nullptr;
  const PRule* onlyRule = nullptr;
};

// A variable's slot: empty while unbound.
using Slot = std::optional<Value>;

// Calls `onResult` for every solution of the query with its frame of slots
// (CompiledQuery::vars and exprSlots index it).
// Returns the first evaluation error (with an EvalError payload).
tarqo::Error EvalQuery(const Compiler& compiler, const CompiledQuery& query, const EvalOptions& opts,
                       const std::function<void(std::span<const Slot> slots)>& onResult);

}  // namespace rego
