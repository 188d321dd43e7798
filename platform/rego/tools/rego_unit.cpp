// Runs Rego unit tests like the reference engine's `test` command, so that
// reports can be compared with it from outside.
//
//   rego_unit [--v0] [-v] [--format json|pretty] [--timeout DURATION] [--run PATTERN] [--coverage] PATH...
//
// Directories are searched for .rego, .json and .yaml files; file names are
// reported as given (without a leading "./").
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "rego/tester/coverage.h"
#include "rego/syntax/parser.h"
#include "rego/tester/tester.h"
#include "rego/value/value_json.h"

using namespace rego;
namespace fs = std::filesystem;

namespace {

std::string ReadFile(const std::string& p, bool* ok) {
  std::ifstream f(p, std::ios::binary);
  if (!f) {
    *ok = false;
    return "";
  }
  std::stringstream ss;
  ss << f.rdbuf();
  *ok = true;
  return ss.str();
}

void Collect(const std::string& path, std::vector<std::string>* out) {
  if (fs::is_directory(path)) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(path))
      if (e.is_regular_file()) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    for (auto& n : names) out->push_back(n);
  } else {
    out->push_back(path);
  }
}

std::string Clean(std::string p) {
  while (p.rfind("./", 0) == 0) p = p.substr(2);
  return p;
}

bool EndsWith(const std::string& s, std::string_view suf) {
  return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
}

Value Merge(const Value& a, const Value& b) {
  if (!a.Is(Kind::Object) || !b.Is(Kind::Object)) return b;
  std::vector<std::pair<Term, Term>> items;
  for (const auto& [k, v] : a.Items()) {
    const Term* w = b.Get(k.value);
    items.emplace_back(k, w ? Term(Merge(v.value, w->value)) : v);
  }
  for (const auto& [k, v] : b.Items())
    if (!a.Get(k.value)) items.emplace_back(k, v);
  return Value::Object(std::move(items));
}

}  // namespace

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
  std::vector<std::string> files;
  for (const auto& p : paths) Collect(p, &files);
  std::map<std::string, Module> modules;
  Value data = Value::Object({});
  AstErrors errs;
  ParserOptions po;
  po.version = version;
  for (const auto& f : files) {
    bool ok;
    std::string text = ReadFile(f, &ok);
    if (!ok) {
      std::cerr << "cannot read " << f << "\n";
      return 2;
    }
    std::string name = Clean(f);
    if (EndsWith(f, ".rego")) {
      auto m = ParseModule(name, text, po);
      if (!m.ok()) {
        if (const auto* ae = tarqo::As<AstErrors>(m.error())) {
          for (const auto& e : ae->errors) errs.errors.push_back(e);
          continue;
        }
        std::cerr << m.error().Message() << "\n";
        return 2;
      }
      modules[name] = std::move(*m);
    } else if (EndsWith(f, ".json") || EndsWith(f, ".yaml") || EndsWith(f, ".yml")) {
      auto v = EndsWith(f, ".json") ? ParseJSONValue(text) : ParseYAMLValue(text);
      if (!v.ok()) {
        std::cerr << name << ": " << v.error().Message() << "\n";
        return 2;
      }
      data = Merge(data, *v);
    }
  }
  if (!errs.errors.empty()) {
    std::cerr << errs.String() << "\n";
    return 1;
  }
  InMemoryStore store(data);
  tester::Runner r;
  r.SetModules(std::move(modules)).SetStore(&store).SetTimeout(timeout).SetDefaultRegoVersion(version);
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
