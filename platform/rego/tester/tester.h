// The unit-test runner: finds the test rules of compiled modules, runs each
// one with a deadline and reports the outcomes the way the reference engine's
// `test` command does.
//
//   rego::tester::Runner r;
//   r.SetCompiler(compiler).SetStore(&store).SetModules(std::move(modules));
//   auto results = r.Run(ctx);
//   rego::tester::WritePrettyReport(std::cout, *results, /*verbose=*/false);
//
// A test is a rule whose name starts with "test_"; "todo_test_" rules are
// reported as skipped. Each definition of a test rule is its own test: the
// second and later ones are named "test_x#01", "test_x#02", ... A test passes
// when it evaluates to true. A parameterised test, whose head has variable
// keys below its name (`test_x[name] if { ... }`, `test_x[a][b] := v`), has
// one case per key its body reached with every key bound: a case passes when
// the test's value under its key is true, and the test when every case does
// (also when it has none). Cases are reported as sub-results, and counted
// in the totals instead of the test.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rego/compiler/compiler.h"
#include "rego/evaluation/eval.h"
#include "rego/evaluation/store.h"
#include "utils/context.h"
#include "utils/time.h"

namespace rego::tester {

inline constexpr std::string_view kTestPrefix = "test_";
inline constexpr std::string_view kSkipTestPrefix = "todo_test_";
// The deadline of one test unless the runner is given another.
inline constexpr int64_t kDefaultTimeoutNs = 5'000'000'000;

// One case of a parameterised test (or a key above cases, for tests with
// several keys), named by its key: the text of a string, else its JSON.
struct SubResult {
  std::string name;
  bool fail = false;
  std::vector<SubResult> subResults;
};

struct Result {
  // The test rule's position; its file is the module's name.
  Location location;
  std::string package;  // "data.a.b"
  std::string name;     // "test_x", "test_x#01"
  bool fail = false;
  bool skip = false;
  // Evaluation (or query compile) failure: the test is an error.
  tarqo::Error error;
  tarqo::Duration duration;
  // What print() wrote, one line per call.
  std::string output;
  // For failed tests with tracing on: the explanation of the failure, one
  // line per event (without the report's indentation).
  std::vector<std::string> trace;
  std::vector<SubResult> subResults;

  bool Pass() const { return !fail && !skip && !error; }
  // "data.a.test_x: PASS (1.2ms)", "...: FAIL (..)", "...: ERROR (..)",
  // "...: SKIPPED".
  std::string String() const;
};

class Runner {
 public:
  Runner();
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // The compiler the tests run on. When modules are given it compiles them
  // first (with the module loader, when set); otherwise it must already be
  // compiled.
  Runner& SetCompiler(std::shared_ptr<Compiler> c);
  Runner& SetModules(std::map<std::string, Module> modules);
  // Base documents; none means empty data.
  Runner& SetStore(Store* s);
  // Deadline of each test (5 s by default); zero or less means none.
  Runner& SetTimeout(tarqo::Duration d);
  // Syntax of the test queries and of modules the runner parses itself.
  Runner& SetDefaultRegoVersion(RegoVersion v);
  Runner& SetModuleLoader(ModuleLoader loader);
  // Receives every trace event of every test (coverage, compliance runs).
  Runner& SetCoverageTracer(Tracer* t);
  // Explains failed tests (Result::trace).
  Runner& EnableTracing(bool on);
  // Only tests whose full name ("data.a.test_x") this RE2 pattern matches
  // (partially) run; empty runs all. A bad pattern fails the run.
  Runner& SetRunPattern(std::string pattern);

  // Compiles (see SetCompiler) and runs the tests in module-name order and
  // rule order, handing each result to `onResult` as it is known. A compile
  // failure (the module loader's included) is returned before any test runs.
  tarqo::Error RunTests(const tarqo::Context& ctx, Transaction* txn, const std::function<void(Result)>& onResult);
  // The same, collecting the results.
  tarqo::Result<std::vector<Result>> Run(const tarqo::Context& ctx, Transaction* txn = nullptr);

  // The compiler after RunTests (compiled).
  const std::shared_ptr<Compiler>& GetCompiler() const { return compiler_; }

 private:
  Result RunOne(const tarqo::Context& ctx, Transaction* txn, const Module& mod, const Rule& rule,
                const std::string& pkg, const std::string& name, const std::string& testName, int definitions,
                Store* store);

  std::shared_ptr<Compiler> compiler_;
  std::map<std::string, Module> modules_;
  bool haveModules_ = false;
  tarqo::Error compileErr_;
  Store* store_ = nullptr;
  tarqo::Duration timeout_;
  RegoVersion version_ = RegoVersion::V1;
  ModuleLoader loader_;
  Tracer* coverage_ = nullptr;
  bool tracing_ = false;
  std::string pattern_;
};

// The reference's plain-text report. Without `verbose` it names the tests
// that did not pass; with it every test, then the explanations of the
// failures. Counts of passed, failed, skipped and erroring tests end it.
void WritePrettyReport(std::ostream& out, const std::vector<Result>& results, bool verbose);
std::string PrettyReport(const std::vector<Result>& results, bool verbose);

// The reference's JSON report: an array of result objects (indented by two).
void WriteJSONReport(std::ostream& out, const std::vector<Result>& results);
std::string JSONReport(const std::vector<Result>& results);

}  // namespace rego::tester
