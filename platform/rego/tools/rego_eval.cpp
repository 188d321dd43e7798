// Evaluates a query like the reference engine's `eval` command, so that any
// policy can be compared with it from outside.
//
//   rego_eval [--v0-compatible] [--strict-builtin-errors] [-d PATH]... [-i FILE] [-f json] QUERY
//
// .rego files are modules, .json and .yaml files are data, placed as the
// reference places them (see rego/bundle/load_paths.h); --data may name a
// directory, or a file of another name, read as a module or as data as its
// text is. Loading errors (every one, in loading order, parse errors
// among them), or a rule where data holds a value, are printed as the error
// report before any evaluation. An error report ends with status 2, as the
// reference's does. The input file is JSON, else YAML (an empty one is null),
// whatever its name.
#include <fstream>
#include <iostream>
#include <sstream>

#include "rego/bundle/bundle.h"
#include "rego/bundle/load_paths.h"
#include "rego/evaluation/rego.h"
#include "rego/syntax/parser.h"
#include "rego/tools/tool_flags.h"
#include "rego/value/value_json.h"

using namespace rego;

namespace {

std::string ReadFile(const std::string& p, bool* ok) {
  std::ifstream f(p);
  if (!f) {
    *ok = false;
    return "";
  }
  std::stringstream ss;
  ss << f.rdbuf();
  *ok = true;
  return ss.str();
}

// A location object at the given indent (spaces) of its members.
std::string LocJSON(const Location& l, bool withFile, int indent) {
  std::string pad(static_cast<size_t>(indent), ' ');
  std::string s = "{\n";
  if (withFile) {
    s += pad + "\"file\": ";
    AppendJSONString(&s, l.File());
    s += ",\n";
  }
  s += pad + "\"row\": " + std::to_string(l.Row()) + ",\n" + pad + "\"col\": " + std::to_string(l.Col()) + "\n";
  s += std::string(static_cast<size_t>(indent - 2), ' ') + "}";
  return s;
}

constexpr int kErrorReport = 2;

int PrintErrors(const tarqo::Error& err) {
  std::cout << ErrorReportsJSON(err);
  return kErrorReport;
}

struct StderrPrint : PrintHook {
  tarqo::Error Print(const Location&, const std::string& m) override {
    std::cerr << m << "\n";
    return {};
  }
};

int Run(int argc, char** argv) {
  tools::CommandLine cl("rego_eval <query> [flags]");
  bool v0 = false, v0Alias = false, strict = false;
  std::vector<std::string> dataFiles;
  std::string inputFile, format = "json";
  cl.flags.Bool(&v0, "v0-compatible", "", false, "parse and compile modules and the query as Rego v0");
  cl.flags.Bool(&v0Alias, "v0", "", false, "same as --v0-compatible");
  (void)cl.flags.MarkHidden("v0");
  cl.flags.Bool(&strict, "strict-builtin-errors", "", false,
                "treat the first built-in function error encountered as fatal");
  cl.flags.StringArray(&dataFiles, "data", "d", {}, "set policy or data file(s). This flag can be repeated.");
  cl.flags.String(&inputFile, "input", "i", "", "set input file path");
  cl.flags.Var(std::make_shared<tools::OneOf>(&format, std::vector<std::string>{"json"}), "format", "f",
               "set output format");
  std::vector<std::string> args;
  if (auto status = cl.Parse(argc, argv, &args)) return *status;
  if (args.empty()) return cl.Fail("specify query argument");
  if (args.size() > 1) return cl.Fail("specify at most one query argument");
  const std::string& query = args[0];
  RegoVersion version = v0 || v0Alias ? RegoVersion::V0 : RegoVersion::V1;

  auto loaded = bundle::LoadPaths(dataFiles, version);
  ParserOptions po;
  po.version = version;
  auto parsed = ParseModules(loaded.modules, po);
  if (!loaded.problems.empty() || !parsed.ok()) {
    tarqo::Error parseErr = parsed.ok() ? tarqo::Error() : parsed.error();
    std::vector<ErrorReport> parse = parseErr ? ErrorReports(parseErr) : std::vector<ErrorReport>();
    std::vector<ErrorReport> reports;
    for (const auto& e : bundle::LoadingErrors(loaded, parseErr))
      reports.push_back(e.parseIndex >= 0 ? parse[static_cast<size_t>(e.parseIndex)] : ErrorReport{e.message, "", {}, {}});
    std::cout << ErrorReportsJSON(reports);
    return kErrorReport;
  }
  CompilerOptions co;
  co.pathConflict = bundle::DataPathConflict(loaded.data);
  auto compiler = std::make_shared<Compiler>(std::move(co));
  if (auto err = compiler->Compile(std::move(*parsed))) return PrintErrors(err);
  QueryOptions qo;
  qo.version = version;
  auto pq = PreparedEvalQuery::Prepare(compiler, query, qo);
  if (!pq.ok()) return PrintErrors(pq.error());
  EvalParams p;
  InMemoryStore store(std::move(loaded.data));
  p.store = &store;
  p.strictBuiltinErrors = strict;
  StderrPrint printer;
  p.print = &printer;
  if (!inputFile.empty()) {
    bool ok;
    std::string text = ReadFile(inputFile, &ok);
    if (!ok) {
      std::cerr << "cannot read " << inputFile << "\n";
      return 2;
    }
    auto v = ParseJSONInput(text);
    if (!v.ok() && !IsRefusedNumber(v.error())) v = ParseYAMLValue(text);
    if (!v.ok()) {
      std::cerr << inputFile << ": " << v.error().Message() << "\n";
      return 2;
    }
    p.input = *v;
  }
  auto rs = pq->Eval(p);
  if (!rs.ok()) return PrintErrors(rs.error());
  JSONOptions jo;
  jo.indent = 2;
  if (rs->empty()) {
    std::cout << "{}\n";
    return 0;
  }
  std::string out = "{\n  \"result\": [\n";
  for (size_t i = 0; i < rs->size(); i++) {
    const auto& r = (*rs)[i];
    out += "    {\n      \"expressions\": [\n";
    for (size_t j = 0; j < r.expressions.size(); j++) {
      const auto& e = r.expressions[j];
      out += "        {\n          \"value\": ";
      if (auto err = AppendJSONWithin(&out, e.value, kMaxJSONText, jo, 5)) return PrintErrors(err);
      out += ",\n          \"text\": ";
      AppendJSONString(&out, e.text);
      out += ",\n          \"location\": " + LocJSON(e.loc, false, 12) + "\n        }";
      out += j + 1 < r.expressions.size() ? ",\n" : "\n";
    }
    out += "      ]";
    if (!r.bindings.empty()) {
      std::vector<std::pair<Term, Term>> items;
      for (const auto& [n, v] : r.bindings) items.emplace_back(Term(Value::String(n)), Term(v));
      out += ",\n      \"bindings\": ";
      if (auto err = AppendJSONWithin(&out, Value::Object(std::move(items)), kMaxJSONText, jo, 3))
        return PrintErrors(err);
    }
    out += "\n    }";
    out += i + 1 < rs->size() ? ",\n" : "\n";
  }
  out += "  ]\n}\n";
  std::cout << out;
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return rego::tools::GuardedMain(argc, argv, Run); }
