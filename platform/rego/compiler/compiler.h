// The compiler: checks modules (safety, recursion, built-in arity) and turns
// them into the rule tree the evaluator runs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "rego/value/ast.h"
#include "rego/builtins/builtins.h"
#include "rego/value/errors.h"
#include "rego/compiler/metrics.h"
#include "rego/compiler/plan.h"
#include "rego/value/types.h"
#include "utils/ferrors/result.h"

namespace rego {

class Compiler;
struct Capabilities;

// Called with every module the compiler holds (the given ones and all loaded
// so far), references resolved (rule names and imports are full `data`
// references); returns modules to add, keyed by name. It is called again
// after every answer that brought modules, and its error fails the compile
// unchanged.
using ModuleLoader =
    std::function<tarqo::Result<std::map<std::string, Module>>(const std::map<std::string, Module>& resolved)>;

struct CompilerOptions {
  // Strict mode: unused imports, unused assigned variables and unused
  // function arguments are errors.
  bool strict = false;
  // Keep print() calls (otherwise they are dropped).
  bool enablePrint = true;
  // Built-ins known to the compiler; the process-wide registry by default.
  const BuiltinRegistry* builtins = nullptr;
  // The capability set of an engine release to compile with: its built-ins
  // (unless `builtins` is set), future keywords and language features. None:
  // this engine's own.
  std::shared_ptr<const Capabilities> capabilities;
  ModuleLoader loader;
  // Stop after this many errors (0: no limit).
  int errorLimit = 10;
  // Build rule indexes.
  bool ruleIndexing = true;
  // Receives "timer_rego_module_compile_ns" (shared with evaluations, as the
  // evaluator's callers do).
  Metrics* metrics = nullptr;
  // Answers whether rules at a data path (["a","b"] for data.a.b) conflict
  // with base documents, e.g. because the store holds a value there. Each
  // path with rules is asked once; a yes is the error "conflicting rule for
  // data path a/b found". Optional.
  std::function<bool(const std::vector<std::string>& path)> pathConflict;
};

// A compiled query.
struct CompiledQuery {
  PBody body;
  int nslots = 0;
  // Slots of the query's own variables (results), in first-seen order.
  std::vector<std::pair<std::string, int>> vars;
  // The expressions as written (for "text" and "location" in results).
  Body source;
  // Per source expression: the slot holding its value (-1: the value is true).
  std::vector<int> exprSlots;
};

class RuleTypes;

class Compiler {
 public:
  explicit Compiler(CompilerOptions opts = {});
  ~Compiler();
  Compiler(const Compiler&) = delete;
  Compiler& operator=(const Compiler&) = delete;

  // Compiles the modules (keyed by file name). Errors carry an AstErrors payload.
  tarqo::Error Compile(std::map<std::string, Module> modules);

  // Compiles a query against the compiled modules. `package` and `imports`
  // give the query's context (e.g. `--package`); both may be empty.
  tarqo::Result<std::shared_ptr<CompiledQuery>> CompileQuery(const Body& query,
                                                             const std::vector<Term>& package = {},
                                                             const std::vector<Import>& imports = {}) const;

  // The compiled modules, references resolved.
  const std::map<std::string, Module>& Modules() const { return modules_; }
  // Drops the module loader (evaluation never loads modules).
  void SetModuleLoader(ModuleLoader loader) { opts_.loader = std::move(loader); }
  const RuleNode* Root() const { return root_.get(); }
  // The node at data.<path>, or null.
  const RuleNode* Find(std::span<const Value> path) const;
  const RuleNode* Find(const std::vector<std::string>& path) const;
  const BuiltinRegistry& Builtins() const { return *builtins_; }
  // The type of `data` as the compiled rules give it: an object with a member
  // per package and rule (constant rules typed by their value), open for base
  // documents.
  TypeRef TypeOfData() const;
  const CompilerOptions& Options() const { return opts_; }

 private:
  friend class CompileRun;
  CompilerOptions opts_;
  const BuiltinRegistry* builtins_;
  std::shared_ptr<const BuiltinRegistry> ownBuiltins_;
  std::map<std::string, Module> modules_;
  std::unique_ptr<RuleNode> root_;
  // The rule types the compile inferred, kept for the type checks of queries
  // (inference is lazy and caches, hence the lock).
  std::shared_ptr<RuleTypes> types_;
  mutable std::mutex typesMu_;
};

}  // namespace rego
