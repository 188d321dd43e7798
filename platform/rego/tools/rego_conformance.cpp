// Runs Rego evaluation cases (YAML files of `cases:`) and judges each result.
//
//   rego_conformance [--known-failures FILE] [--write-failures FILE] [--verbose] DIR|FILE...
//
// Prints one line per failing case, counts per folder and a last line
// "N passed, N failed". With a known-failures list (one case note per line,
// '#' comments), exits non-zero on a failure not in the list or a listed
// case that now passes.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "rego/builtins/builtins.h"
#include "rego/evaluation/rego.h"
#include "rego/value/value_json.h"
#include "utils/testing/shared_dir.h"
#include "utils/time.h"

namespace fs = std::filesystem;
using namespace rego;

namespace {

// The member `name` of a case, or nullptr.
const Value* Field(const Value& c, std::string_view name) {
  // A non-object has no members, so a document that is a plain list simply has no "cases". A
  // member that is present but null still gives a non-null pointer, so presence tests count it.
  if (!c.Is(Kind::Object)) return nullptr;
  const Term* t = c.Get(Value::String(std::string(name)));
  return t ? &t->value : nullptr;
}

// Missing and null both become "", so a case without a query reaches Prepare as an empty string.
std::string Text(const Value* v) {
  if (!v) return "";
  if (v->Is(Kind::String)) return v->Str();
  if (v->Is(Kind::Number)) return v->NumberText();
  return v->Is(Kind::Null) ? "" : v->String();
}

// Only a Boolean true counts; the string "true" or the number 1 leaves the flag off.
bool Flag(const Value& c, std::string_view name) {
  const Value* v = Field(c, name);
  return v && v->Is(Kind::Boolean) && v->String() == "true";
}

// Values as JSON sees them (sets become sorted arrays).
Value Normalize(const Value& v) {
  // Both the wanted and the actual values take this round trip, so a result set {2, 1} equals a
  // wanted [1, 2]. If the JSON text cannot be read back, the value stays as it was.
  auto r = ParseJSONValue(ToJSON(v));
  return r.ok() ? *r : v;
}

struct Outcome {
  bool isError = false;
  // Stays empty when the error is neither an AstErrors nor an EvalError, or when the AstErrors
  // list is empty.
  std::string code;
  std::string message;  // "file:row: code: message"
  // One object per result row, from variable name to normalized value; filled only when isError is
  // false.
  std::vector<Value> rows;
};


// The code comes from the first compile error alone, while the message gathers them all. So
// want_error can match any of the errors, but want_error_code is held against the first.
Outcome ErrorOutcome(const tarqo::Error& err) {
  Outcome o;
  o.isError = true;
  if (const auto* ae = tarqo::As<AstErrors>(err)) {
    if (!ae->errors.empty()) o.code = ae->errors[0].code;
    o.message = ae->String();
    for (const auto& e : ae->errors) o.message += "\n" + e.String();
  } else if (const auto* ee = tarqo::As<EvalError>(err)) {
    o.code = ee->code;
    o.message = ee->String();
  } else {
    o.message = err.Message();
  }
  return o;
}

// Compiles, prepares, sets up data and input, then evaluates. A failure at any stage is returned
// as an outcome, because the case may want exactly that error.
Outcome Run(const Value& c) {
  std::map<std::string, std::string> files;
  if (const Value* mods = Field(c, "modules"); mods && mods->Is(Kind::Array)) {
    int i = 0;
    // Modules are named by position, test-0.rego, test-1.rego and so on, and a wanted error text
    // may contain these names.
    for (const Term& m : mods->Elems()) files["test-" + std::to_string(i++) + ".rego"] = Text(&m.value);
  }
  auto compiler = CompileModules(files, RegoVersion::V1);
  if (!compiler.ok()) return ErrorOutcome(compiler.error());
  QueryOptions qo;
  auto pq = PreparedEvalQuery::Prepare(*compiler, Text(Field(c, "query")), qo);
  if (!pq.ok()) return ErrorOutcome(pq.error());
  EvalParams p;
  const Value* dataField = Field(c, "data");
  Value data = dataField ? *dataField : Value::Object({});
  // Data that is not an object, such as null, is run as if the case gave none.
  if (!data.Is(Kind::Object)) data = Value::Object({});
  // The parameters hold only a pointer to the store, so it has to live until Eval returns. The
  // same goes for builtinErrs below.
  InMemoryStore store(data);
  p.store = &store;
  // input_term is Rego source, so it can express values YAML has no form for, such as sets. It
  // wins over input when both are present; with neither, the input is left unset.
  if (const Value* term = Field(c, "input_term")) {
    auto t = ParseTerm(Text(term));
    if (!t.ok()) return ErrorOutcome(t.error());
    p.input = t->value;
  } else if (const Value* input = Field(c, "input")) {
    p.input = *input;
  }
  p.strictBuiltinErrors = Flag(c, "strict_error");
  std::vector<tarqo::Error> builtinErrs;
  p.builtinErrors = &builtinErrs;
  auto rs = pq->Eval(p);
  if (!rs.ok()) return ErrorOutcome(rs.error());
  bool wantsError = Field(c, "want_error_code") || Field(c, "want_error");
  // Evaluation can succeed and still have recorded built-in errors. The first one becomes the
  // outcome only if the case wants an error; otherwise they are ignored and the rows are judged.
  if (wantsError && !builtinErrs.empty()) return ErrorOutcome(builtinErrs[0]);
  Outcome o;
  bool sortBindings = Flag(c, "sort_bindings");
  for (const auto& row : *rs) {
    std::vector<std::pair<Term, Term>> items;
    for (const auto& [name, v] : row.bindings) {
      Value nv = Normalize(v);
      // Sorts just the outermost array of a binding: [[3, 1], [2]] becomes [[2], [3, 1]], with the
      // inner order kept. Judge must sort the wanted rows the same way.
      if (sortBindings && nv.Is(Kind::Array)) {
        std::vector<Term> es(nv.Elems().begin(), nv.Elems().end());
        std::sort(es.begin(), es.end(), [](const Term& a, const Term& b) { return a.value.Compare(b.value) < 0; });
        nv = Value::Array(std::move(es));
      }
      items.emplace_back(Term(Value::String(name)), Term(nv));
    }
    o.rows.push_back(Value::Object(std::move(items)));
  }
  return o;
}

// Empty when the case passes, else why it fails.
std::string Judge(const Value& c, const Outcome& o) {
  // When both fields are present, both must hold: the code exactly, the message as a substring.
  if (Field(c, "want_error_code") || Field(c, "want_error")) {
    if (!o.isError) return "want error, got result";
    if (const Value* code = Field(c, "want_error_code")) {
      std::string want = Text(code);
      if (o.code != want) return "want error code " + want + ", got " + o.code + " (" + o.message + ")";
    }
    if (const Value* msg = Field(c, "want_error")) {
      std::string want = Text(msg);
      if (o.message.find(want) == std::string::npos) return "want error containing " + want + ", got " + o.message;
    }
    return "";
  }
  if (o.isError) return "unexpected error: " + o.message;
  const Value* wantResult = Field(c, "want_result");
  // Without want_result, evaluating without an error is enough to pass.
  if (!wantResult) return "";
  std::vector<Term> want;
  bool sortBindings = Flag(c, "sort_bindings");
  // A want_result that is not an array counts as an empty list, so it matches only a query that
  // yields no rows.
  for (const Term& row : wantResult->Is(Kind::Array) ? wantResult->Elems() : std::span<const Term>()) {
    Value r = Normalize(row.value);
    if (sortBindings && r.Is(Kind::Object)) {
      std::vector<std::pair<Term, Term>> items;
      for (const auto& [k, v] : r.Items()) {
        Value nv = v.value;
        if (nv.Is(Kind::Array)) {
          std::vector<Term> es(nv.Elems().begin(), nv.Elems().end());
          std::sort(es.begin(), es.end(), [](const Term& a, const Term& b) { return a.value.Compare(b.value) < 0; });
          nv = Value::Array(std::move(es));
        }
        items.emplace_back(k, Term(nv));
      }
      r = Value::Object(std::move(items));
    }
    want.emplace_back(r);
  }
  std::vector<Term> got;
  for (const auto& r : o.rows) got.emplace_back(r);
  // Comparing as sets ignores row order and duplicates: wanted rows {x: 1}, {x: 1} equal a single
  // result row {x: 1}.
  Value w = Value::Set(want), g = Value::Set(got);
  if (!w.Equal(g)) return "want " + ToJSON(w) + ", got " + ToJSON(g);
  return "";
}

}  // namespace

// test.sleep(duration): the one built-in of the reference's own test harness
// that the cases use (to show that time.now_ns is fixed per evaluation).
void RegisterTestBuiltins() {
  Builtin b;
  b.name = "test.sleep";
  b.decl = types::Fn({types::S()}, nullptr);
  b.fn = [](BuiltinContext&, std::span<const Value> args, std::optional<Value>* out) -> tarqo::Error {
    if (!args[0].Is(Kind::String)) return OperandTypeError(1, args[0], "string");
    auto d = tarqo::ParseDuration(args[0].Str());
    if (!d.ok()) return BuiltinError(d.error().Message());
    // Really blocks the thread, so the case takes at least this long.
    std::this_thread::sleep_for(d->ToChrono());
    *out = Value::Bool(true);
    return {};
  };
  // The registry is global, so main calls this before it runs any case.
  BuiltinRegistry::Global().Register(std::move(b));
}

int main(int argc, char** argv) {
  RegisterTestBuiltins();
  std::vector<std::string> roots;
  std::string knownFile, writeFile;
  bool verbose = false, skipMissing = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // An option given last without its value falls through to the paths, as does any unknown
    // option.
    if (a == "--known-failures" && i + 1 < argc) knownFile = argv[++i];
    else if (a == "--skip-missing") skipMissing = true;
    else if (a == "--verbose" || a == "-v") verbose = true;
    else if (a == "--write-failures" && i + 1 < argc) writeFile = argv[++i];
    else roots.push_back(a);
  }
  std::set<std::string> known;
  if (!knownFile.empty()) {
    std::ifstream f(knownFile);
    std::string line;
    while (std::getline(f, line)) {
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      // A '#' starts a comment only in the first column; later in a line it is part of the note.
      if (line.empty() || line[0] == '#') continue;
      known.insert(line);
    }
  }
  std::vector<fs::path> filesToRun;
  for (const auto& r : roots) {
    // The cases live in the shared folder beside the checkout, which a lone
    // clone lacks: skip (exit 77, which CTest reports as skipped) unless CI is set.
    if (std::string missing = tarqo::testing::MissingSharedDir(r); skipMissing && !missing.empty()) {
      std::cout << missing << (tarqo::testing::InCI() ? " (CI is set)" : "") << "\n";
      return tarqo::testing::InCI() ? 1 : 77;
    }
    if (!fs::exists(r)) {
      std::cout << "cannot read " << r << ": no such file or folder\n";
      return 1;
    }
    if (fs::is_directory(r)) {
      for (const auto& e : fs::recursive_directory_iterator(r))
        if (e.is_regular_file() && (e.path().extension() == ".yaml" || e.path().extension() == ".yml"))
          filesToRun.push_back(e.path());
    } else {
      filesToRun.push_back(r);
    }
  }
  // Directory iteration has no fixed order, so sorting keeps the output the same from run to run.
  std::sort(filesToRun.begin(), filesToRun.end());
  int passed = 0, failed = 0;
  std::map<std::string, std::pair<int, int>> perDir;
  std::vector<std::string> unexpected, nowPassing, allFailing;
  for (const auto& f : filesToRun) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto doc = ParseYAMLValue(text.str());
    if (!doc.ok()) {
      std::cout << "FAIL " << f.string() << ": cannot read: " << doc.error().Message() << "\n";
      failed++;
      // Recorded by path without consulting the known list, and left out of both the folder counts
      // and the written failures.
      unexpected.push_back(f.string());
      continue;
    }
    // Only the last folder name is used, so a/types and b/types share one count.
    std::string dir = f.parent_path().filename().string();
    const Value* cases = Field(*doc, "cases");
    for (const Term& ct : cases && cases->Is(Kind::Array) ? cases->Elems() : std::span<const Term>()) {
      const Value& c = ct.value;
      // Cases without a note share the file's path as their name.
      std::string note = Field(c, "note") ? Text(Field(c, "note")) : f.string();
      std::string why;
      // An exception fails just this case, and the remaining ones still run.
      try {
        why = Judge(c, Run(c));
      } catch (const std::exception& e) {
        why = std::string("exception: ") + e.what();
      }
      if (why.empty()) {
        passed++;
        perDir[dir].first++;
        if (known.count(note)) nowPassing.push_back(note);
        if (verbose) std::cout << "PASS " << note << "\n";
      } else {
        failed++;
        perDir[dir].second++;
        if (why.size() > 600) why = why.substr(0, 600) + "...";
        std::cout << "FAIL " << f.filename().string() << ": " << note << ": " << why << "\n";
        if (!known.count(note)) unexpected.push_back(note);
        allFailing.push_back(note);
      }
    }
  }
  for (const auto& [d, c] : perDir) std::cout << d << ": " << c.first << " passed, " << c.second << " failed\n";
  if (!writeFile.empty()) {
    // The known list has been read by now, so both options may name the same file.
    std::ofstream f(writeFile);
    f << "# Cases that do not pass yet, one note per line (most need built-ins of the standard library).\n";
    for (const auto& n : allFailing) f << n << "\n";
  }
  int rc = 0;
  {
    // A note shared by several cases counts as passing only when all of them pass.
    std::set<std::string> failingSet(allFailing.begin(), allFailing.end());
    // If two cases share the listed note "a" and one fails, "a" is dropped here. Its failure was
    // not unexpected either, so the exit status stays 0.
    std::vector<std::string> kept;
    for (const auto& n : nowPassing)
      if (!failingSet.count(n)) kept.push_back(n);
    nowPassing = std::move(kept);
  }
  // With a list, only differences from it count, so listed failures exit 0. Without one, any
  // failure gives 1.
  if (!knownFile.empty()) {
    for (const auto& n : unexpected) std::cout << "NEW FAILURE: " << n << "\n";
    for (const auto& n : nowPassing) std::cout << "NOW PASSING (remove from the list): " << n << "\n";
    if (!unexpected.empty() || !nowPassing.empty()) rc = 1;
  } else if (failed > 0) {
    rc = 1;
  }
  // An empty run fails, so a wrong folder cannot look like success.
  if (passed + failed == 0) {
    std::cout << "no cases found\n";
    rc = 1;
  }
  std::cout << passed << " passed, " << failed << " failed\n";
  return rc;
}
