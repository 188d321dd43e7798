// Runs Rego unit tests like the reference engine's `test` command, so that
// reports can be compared with it from outside.
//
//   rego_unit [--v0] [-v] [--format json|pretty] [--timeout DURATION] [--run PATTERN] [--coverage] PATH...
//
// Directories are searched for .rego, .json and .yaml files; file names are
// reported as given (without a leading "./"). Data files load as the
// reference places them (see rego/bundle/load_paths.h); a loading error, or a
// rule where data holds a value, stops the run with status 1 before any test.
#include <iostream>

#include "rego/bundle/bundle.h"
#include "rego/bundle/load_paths.h"
#include "rego/tester/coverage.h"
#include "rego/syntax/parser.h"
#include "rego/tester/tester.h"
#include "rego/value/value_json.h"

using namespace rego;

int main(int argc, char** argv) {
  RegoVersion version = RegoVersion::V1;
  bool verbose = false;
  bool json = false;
  bool coverage = false;
  std::string pattern;
  tarqo::Duration timeout(tester::kDefaultTimeoutNs);
  std::vector<std::string> paths;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--v0" || a == "--v0-compatible") version = RegoVersion::V0;
    else if (a == "-v" || a == "--verbose") verbose = true;
    else if (a == "--coverage") coverage = true;
    else if (a == "--format" && i + 1 < argc) json = std::string(argv[++i]) == "json";
    else if (a == "--run" && i + 1 < argc) pattern = argv[++i];
    else if (a == "--timeout" && i + 1 < argc) {
      auto d = tarqo::ParseDuration(argv[++i]);
      if (!d.ok()) {
        std::cerr << d.error().Message() << "\n";
        return 2;
      }
      timeout = *d;
    } else paths.push_back(a);
  }
  auto loaded = bundle::LoadPaths(paths);
  if (!loaded.ok()) {
    std::cerr << "1 error occurred during loading: " << loaded.error().Message() << "\n";
    return 1;
  }
  ParserOptions po;
  po.version = version;
  auto parsed = ParseModules(loaded->modules, po);
  if (!parsed.ok()) {
    std::cerr << parsed.error().Message() << "\n";
    return tarqo::As<AstErrors>(parsed.error()) ? 1 : 2;
  }
  std::map<std::string, Module> modules = std::move(*parsed);
  CompilerOptions co;
  co.pathConflict = bundle::DataPathConflict(loaded->data);
  InMemoryStore store(std::move(loaded->data));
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
  if (coverage) {
    std::cout << cov.Report(r.GetCompiler()->Modules()).JSON();
    return 0;
  }
  if (json) tester::WriteJSONReport(std::cout, *results);
  else tester::WritePrettyReport(std::cout, *results, verbose);
  for (const auto& t : *results)
    if (!t.Pass() && !t.skip) return 2;
  return 0;
}
