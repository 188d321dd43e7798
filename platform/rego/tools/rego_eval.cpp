// Evaluates a query like the reference engine's `eval` command, so that any
// policy can be compared with it from outside.
//
//   rego_eval [--v0] [--strict-builtin-errors] [--data FILE]... [--input FILE] QUERY
//
// .rego files are modules, .json and .yaml files are data, placed as the
// reference places them (see rego/bundle/load_paths.h); --data may name a
// directory. A loading error, or a rule where data holds a value, is printed
// as the error report and ends with status 1 before any evaluation.
#include <fstream>
#include <iostream>
#include <sstream>

#include "rego/bundle/bundle.h"
#include "rego/bundle/load_paths.h"
#include "rego/evaluation/rego.h"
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

int PrintErrors(const tarqo::Error& err) {
  std::cout << ErrorReportsJSON(err);
  return 1;
}

}  // namespace

struct StderrPrint : PrintHook {
  tarqo::Error Print(const Location&, const std::string& m) override {
    std::cerr << m << "\n";
    return {};
  }
};

int main(int argc, char** argv) {
  RegoVersion version = RegoVersion::V1;
  bool strict = false;
  std::vector<std::string> dataFiles;
  std::string inputFile, query;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--v0" || a == "--v0-compatible") version = RegoVersion::V0;
    else if (a == "--strict-builtin-errors") strict = true;
    else if ((a == "--data" || a == "-d") && i + 1 < argc) dataFiles.push_back(argv[++i]);
    else if ((a == "--input" || a == "-i") && i + 1 < argc) inputFile = argv[++i];
    else query = a;
  }
  auto loaded = bundle::LoadPaths(dataFiles);
  if (!loaded.ok()) {
    std::string out = "{\n  \"errors\": [\n    {\n      \"message\": ";
    AppendJSONString(&out, loaded.error().Message());
    std::cout << out << "\n    }\n  ]\n}\n";
    return 1;
  }
  CompilerOptions co;
  co.pathConflict = bundle::DataPathConflict(loaded->data);
  auto compiler = CompileModules(loaded->modules, version, std::move(co));
  if (!compiler.ok()) return PrintErrors(compiler.error());
  QueryOptions qo;
  qo.version = version;
  auto pq = PreparedEvalQuery::Prepare(*compiler, query, qo);
  if (!pq.ok()) return PrintErrors(pq.error());
  EvalParams p;
  InMemoryStore store(std::move(loaded->data));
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
    auto v = inputFile.size() > 5 && inputFile.substr(inputFile.size() - 5) == ".json" ? ParseJSONInput(text)
                                                                                          : ParseYAMLValue(text);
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
      std::string v;
      AppendJSON(&v, e.value, jo, 5);
      out += v + ",\n          \"text\": ";
      AppendJSONString(&out, e.text);
      out += ",\n          \"location\": " + LocJSON(e.loc, false, 12) + "\n        }";
      out += j + 1 < r.expressions.size() ? ",\n" : "\n";
    }
    out += "      ]";
    if (!r.bindings.empty()) {
      std::vector<std::pair<Term, Term>> items;
      for (const auto& [n, v] : r.bindings) items.emplace_back(Term(Value::String(n)), Term(v));
      std::string b;
      AppendJSON(&b, Value::Object(std::move(items)), jo, 3);
      out += ",\n      \"bindings\": " + b;
    }
    out += "\n    }";
    out += i + 1 < rs->size() ? ",\n" : "\n";
  }
  out += "  ]\n}\n";
  std::cout << out;
  return 0;
}
