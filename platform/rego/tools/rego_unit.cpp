// Runs Rego unit tests like the reference engine's `test` command, so that
// reports can be compared with it from outside.
//
//   rego_unit [--v0-compatible] [-v] [-f pretty|json] [--timeout DURATION] [-r PATTERN] [-c] PATH...
//
// Directories are searched for .rego, .json and .yaml files, and a file named
// as an argument is read whatever its name (a module or data, as its text
// is); file names are reported as given (without a leading "./"). Data files load as the
// reference places them (see rego/bundle/load_paths.h). Loading errors (paths
// that do not exist, files that do not parse or decode, conflicting data)
// are all listed in loading order, and a rule where data holds a value is
// refused: either stops the run with status 1 before any test. A failed test
// ends the run with status 2, or 1 with --coverage (which then prints the
// failures instead of the coverage report), as the reference does.
#include <iostream>

#include "rego/bundle/bundle.h"
#include "rego/bundle/load_paths.h"
#include "rego/syntax/parser.h"
#include "rego/tester/coverage.h"
#include "rego/tester/tester.h"
#include "rego/tools/tool_flags.h"
#include "rego/value/value_json.h"

using namespace rego;

namespace {

int Run(int argc, char** argv) {
  tools::CommandLine cl("rego_unit <path> [path [...]] [flags]");
  bool v0 = false, v0Alias = false, verbose = false, coverage = false;
  std::string format = "pretty", pattern;
  tarqo::Duration timeout(tester::kDefaultTimeoutNs);
  cl.flags.Bool(&v0, "v0-compatible", "", false, "parse and compile modules as Rego v0");
  cl.flags.Bool(&v0Alias, "v0", "", false, "same as --v0-compatible");
  (void)cl.flags.MarkHidden("v0");
  cl.flags.Bool(&verbose, "verbose", "v", false, "set verbose reporting mode");
  cl.flags.Bool(&coverage, "coverage", "c", false, "report coverage");
  cl.flags.Var(std::make_shared<tools::OneOf>(&format, std::vector<std::string>{"pretty", "json"}), "format", "f",
               "set output format");
  cl.flags.String(&pattern, "run", "r", "", "run only test cases matching the regular expression");
  cl.flags.Duration(&timeout, "timeout", "", timeout, "set test timeout");
  std::vector<std::string> paths;
  if (auto status = cl.Parse(argc, argv, &paths)) return *status;
  if (paths.empty()) return cl.Fail("specify at least one file");
  RegoVersion version = v0 || v0Alias ? RegoVersion::V0 : RegoVersion::V1;

  auto loaded = bundle::LoadPaths(paths, version);
  ParserOptions po;
  po.version = version;
  auto parsed = ParseModules(loaded.modules, po);
  if (!loaded.problems.empty() || !parsed.ok()) {
    tarqo::Error parseErr = parsed.ok() ? tarqo::Error() : parsed.error();
    const auto* ae = tarqo::As<AstErrors>(parseErr);
    std::vector<std::string> msgs;
    for (const auto& e : bundle::LoadingErrors(loaded, parseErr))
      msgs.push_back(e.parseIndex >= 0 ? ae->errors[static_cast<size_t>(e.parseIndex)].String() : e.message);
    std::cerr << bundle::LoadingErrorsText(msgs) << "\n";
    return 1;
  }
  std::map<std::string, Module> modules = std::move(*parsed);
  CompilerOptions co;
  co.pathConflict = bundle::DataPathConflict(loaded.data);
  InMemoryStore store(std::move(loaded.data));
  tester::Runner r;
  r.SetCompiler(std::make_shared<Compiler>(std::move(co))).SetModules(std::move(modules)).SetStore(&store).SetTimeout(timeout).SetDefaultRegoVersion(version);
  r.EnableTracing(verbose).SetRunPattern(pattern);
  CoverageTracer cov;
  if (coverage) r.SetCoverageTracer(&cov);
  auto results = r.Run(tarqo::Background());
  if (!results.ok()) {
    std::cerr << results.error().Message() << "\n";
    return 1;
  }
  std::vector<tester::Result> failed;
  for (const auto& t : *results)
    if (!t.Pass() && !t.skip) failed.push_back(t);
  if (coverage) {
    if (failed.empty()) {
      std::cout << cov.Report(r.GetCompiler()->Modules()).JSON();
      return 0;
    }
    // No report of a failing run: the failures instead.
    tester::WritePrettyReport(std::cout, failed, verbose);
    return 1;
  }
  if (format == "json") tester::WriteJSONReport(std::cout, *results);
  else tester::WritePrettyReport(std::cout, *results, verbose);
  return failed.empty() ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) { return rego::tools::GuardedMain(argc, argv, Run); }
