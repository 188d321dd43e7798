// Module forms drawn from a seed, answered by the Rego engine and checked
// against the reference engine's answers recorded in answers.json beside
// this file:
//
//   rego_forms_bench [google benchmark flags] [--record] [--cases N] [--show N]
//
// Each case is two packages of rules drawn from forms that engines tend to
// answer differently: partial rules keyed by references into what their
// bodies bind, rules that give nothing beside or below variable keys,
// constant keys and rules below variable keys looked up by key,
// comprehensions in the heads of comprehensions, names declared twice, and
// functions whose bodies imply their argument types. Both queries of a case
// (the whole package and one lookup) are answered and compared with the
// recorded rows, or with the recorded errors' codes and messages in any
// order. The program prints how many answers agree, the first
// disagreements (--show, 5 by default) and the time to compile and answer
// all cases; it exits with 1 when some answer disagrees.
//
// --record runs the reference (`opa` as $OPA, ~/go/bin/opa or on PATH) on
// every case and rewrites answers.json. Cases are drawn again from their
// seeds on every run; one whose text no longer matches its recorded hash
// counts as a disagreement (record again after changing the forms).
//
// 400 cases: 215 of 800 answers agreed before partial rules keyed by
// references, lookups along known keys, empty rules below variable keys,
// comprehension heads, repeated declarations and implied argument types
// were answered as the reference answers them; 800 of 800 after (and 4,000
// of 4,000 for 2,000 cases). Answering all 400 takes about 100 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "../reference.h"
#include "rego/evaluation/rego.h"
#include "rego/value/value_json.h"

namespace fs = std::filesystem;
using namespace rego;

namespace {

constexpr uint64_t kSeed = 80;
int gCases = 400;
int gShow = 5;

// splitmix64: the same draws on every platform.
class Draw {
 public:
  explicit Draw(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
  template <class T>
  const T& Pick(const std::vector<T>& v) {
    return v[Below(v.size())];
  }
  bool Chance(int percent) { return Below(100) < static_cast<size_t>(percent); }

 private:
  uint64_t s_;
};

struct Case {
  std::vector<std::string> modules;
  std::vector<std::string> queries;
};

const std::vector<std::string> kScalars = {"0",    "1",    "2",   "\"a\"",         "\"b\"",
                                           "true", "null", "[1]", "{\"a\": 1}"};

// One of the texts.
std::string One(Draw& d, std::initializer_list<const char*> texts) {
  return std::data(texts)[d.Below(texts.size())];
}

// A body and what it binds: k (a key), v (a value), r (a record).
struct Body {
  std::string text;
  bool k = false, v = false, r = false;
};

Body KeyBody(Draw& d) {
  switch (d.Below(5)) {
    case 0: return {"some k in [\"a\", \"b\"]", true, false, false};
    case 1: return {"some k, v in {\"a\": 1, \"b\": 2}", true, true, false};
    case 2: return {"some k in []", true, false, false};
    case 3: return {"some k in [\"u\"]", true, false, false};
    default: return {"some k, v in {\"a\": {\"d\": 1}, \"c\": 5}", true, true, false};
  }
}

Body RecordBody(Draw& d) {
  switch (d.Below(4)) {
    case 0: return {"some r in data.q.rs", false, false, true};
    case 1: return {"r := data.q.rs[_]", false, false, true};
    case 2: return {"some r in data.q.rs\n\tr.n > 1", false, false, true};
    default: return {"some i\n\tr := data.q.rs[i]", false, false, true};
  }
}

std::string Val(Draw& d, const Body& b) {
  std::vector<std::string> vs = {"1", "\"a\"", "[1, 2]"};
  if (b.v) vs.insert(vs.end(), {"v", "[v]"});
  if (b.r) vs.insert(vs.end(), {"r.n", "r.n", "{\"n\": r.n}"});
  if (b.k) vs.push_back("k");
  return d.Pick(vs);
}

std::string If(const Body& b) { return " if {\n\t" + b.text + "\n}\n\n"; }

// One scenario of rules named after `n`, and keys to look up below it.
struct Scenario {
  std::string rules;
  std::vector<std::string> lookups;
};

// A partial rule keyed by a reference into what its body binds, and rules
// that look it up by key.
Scenario KeyedByReference(Draw& d, const std::string& n) {
  Body b = RecordBody(d);
  static const std::vector<std::string> keys = {"r.id", "r[\"id\"]", "r.t[0]", "upper(r.id)", "[r.id, r.n]",
                                                "{\"k\": r.id}"};
  std::string key = d.Pick(keys);
  std::string val = Val(d, b);
  std::string s;
  switch (d.Below(5)) {
    case 0: s = n + "[" + key + "] := " + val + If(b); break;
    case 1: s = n + " contains " + key + If(b); break;
    case 2: s = n + "[" + key + "] contains " + val + If(b); break;
    case 3: s = n + "[" + key + "].n := " + val + If(b); break;
    default: s = n + ".b[" + key + "] := " + val + If(b); break;
  }
  // Keys looked up are of the type the rule's keys have.
  std::string look = "\"b\"", missing = "\"zz\"";
  if (key == "[r.id, r.n]") look = "[\"b\", 2]", missing = "[\"zz\", 0]";
  if (key == "{\"k\": r.id}") look = "{\"k\": \"b\"}", missing = "{\"k\": \"zz\"}";
  if (key == "upper(r.id)") look = "\"B\"";
  std::string base = s.rfind(n + ".b[", 0) == 0 ? n + ".b" : n;
  s += n + "q if " + base + "[" + look + "]\n\n";
  s += n + "m if not " + base + "[" + missing + "]\n\n";
  s += n + "f(a) := " + base + "[a]\n\n" + n + "u := " + n + "f(" + look + ")\n\n";
  std::string at = base.substr(n.size());
  return {s, {at + "[" + look + "]", at + "[" + missing + "]"}};
}

// Rules that give nothing beside or below rules with variable keys.
Scenario NothingBesideVariableKeys(Draw& d, const std::string& n) {
  Body b = KeyBody(d);
  std::string s;
  switch (d.Below(3)) {
    case 0: s = n + "[k] := " + One(d, {"1", "{}", "k"}) + If(b); break;
    case 1: s = n + "[k] contains 1" + If(b); break;
    default: s = n + "[k].x := 1" + If(b); break;
  }
  switch (d.Below(5)) {
    case 0: s += n + ".s contains 1 if false\n\n"; break;
    case 1: s += n + ".s.t contains 1 if false\n\n"; break;
    case 2: s += n + ".b[j] := 1 if some j in []\n\n"; break;
    case 3: s += n + ".s contains 1 if " + One(d, {"true", "false"}) + "\n\n"; break;
    default: s += n + ".s contains j if some j in " + One(d, {"[]", "[1]"}) + "\n\n"; break;
  }
  return {s, {".s", ".b", ".u", ".a"}};
}

// A constant key beside a variable key, and rules below a variable key.
Scenario KeysBesideVariableKeys(Draw& d, const std::string& n) {
  std::string s;
  if (d.Chance(50)) {
    s = n + "[\"b\"] := " + One(d, {"1", "2"}) + "\n\n";
    s += n + "[k] := 2 if some k in " + One(d, {"[\"b\"]", "[\"c\"]", "[\"b\", \"c\"]"}) + "\n\n";
    s += n + "r if not " + n + "[\"zz\"]\n\n";
    return {s, {".b", ".c"}};
  }
  std::string from = One(d, {"{\"a\": 1}", "{\"a\": {\"d\": 1}, \"c\": 5}", "{\"c\": 5}"});
  s = n + ".b[k] := v if some k, v in " + from + "\n\n";
  s += n + ".b.a.e := 3\n\n";
  if (d.Chance(50)) s += n + ".b.x.y := 4\n\n";
  return {s, {".b.a.d", ".b.a.e", ".b.c", ".b.x", ".b.x.y"}};
}

// Comprehensions in the heads of comprehensions.
Scenario NestedComprehensions(Draw& d, const std::string& n) {
  static const std::vector<std::string> forms = {
      "[[m | true] | m := 0]",
      "{a: [w | some w in [1, 5]; w > m] | some a, m in {\"c\": 3}}",
      "[[y | y := m] | m := [0, 1][_]]",
      "{{m | true} | some m in [1, 2]}",
      "[[[y | y := m + j] | j := 1] | m := 10]",
      "{m: {y: m | some y in [m]} | some m in [\"a\"]}",
      "[[y | some y in [m, m + 1]] | some m in [1, 3]]",
  };
  return {n + " := " + d.Pick(forms) + "\n\n", {""}};
}

// Names declared twice.
Scenario DeclaredTwice(Draw& d, const std::string& n) {
  static const std::vector<std::string> forms = {
      "some y in [1]\n\tsome y in [2]", "some y\n\tsome y in [2]", "some y in [1]\n\ty := 2",
      "y := 1\n\tsome y in [2]",        "y = 1\n\tsome y in [1]", "some y in [1]\n\tsome k, y in [2]",
      "some y in [1]\n\ty == 1",
  };
  return {n + " if {\n\t" + d.Pick(forms) + "\n}\n\n", {""}};
}

// Functions whose bodies imply the types of their arguments.
Scenario ImpliedArguments(Draw& d, const std::string& n) {
  static const std::vector<std::string> bodies = {"x == ", "x = ", "[x] == [", "not x == "};
  std::string body = d.Pick(bodies);
  std::string c = d.Pick(kScalars);
  std::string s = n + "(x) := 1 if " + body + c + (body[0] == '[' ? "]" : "") + "\n\n";
  if (d.Chance(30)) s += n + "(x) := 2 if x == " + d.Pick(kScalars) + "\n\n";
  s += n + "c := " + n + "(" + (d.Chance(50) ? c : d.Pick(kScalars)) + ")\n\n";
  return {s, {"c"}};
}

Case DrawCase(uint64_t seed) {
  Draw d(seed);
  Case c;
  std::string p = "package p\n\n";
  using Make = Scenario (*)(Draw&, const std::string&);
  // Modules refused whole (declarations, argument types) hide the rest of
  // their case: those scenarios come less often.
  static const std::vector<Make> scenarios = {
      KeyedByReference,       KeyedByReference,       KeyedByReference,
      NothingBesideVariableKeys, NothingBesideVariableKeys, NothingBesideVariableKeys,
      KeysBesideVariableKeys, KeysBesideVariableKeys, KeysBesideVariableKeys,
      NestedComprehensions,   NestedComprehensions,   DeclaredTwice,
      ImpliedArguments,       ImpliedArguments,
  };
  static const std::vector<std::string> names = {"x", "h", "o"};
  std::vector<std::string> lookups;
  size_t n = 1 + d.Below(3);
  for (size_t i = 0; i < n; i++) {
    Scenario sc = d.Pick(scenarios)(d, names[i]);
    p += sc.rules;
    for (const auto& l : sc.lookups) lookups.push_back("data.p." + names[i] + l);
  }
  c.modules.push_back(p);
  c.modules.push_back(
      "package q\n\n"
      "rs := [{\"id\": \"a\", \"n\": 1, \"t\": [\"a\"]}, {\"id\": \"b\", \"n\": 2, \"t\": [\"b\"]}]\n");
  c.queries = {"data.p", d.Pick(lookups)};
  return c;
}

uint64_t Hash(const Case& c) {
  uint64_t h = 1469598103934665603ull;
  auto add = [&](const std::string& s) {
    for (unsigned char ch : s) h = (h ^ ch) * 1099511628211ull;
    h = (h ^ 0xff) * 1099511628211ull;
  };
  for (const auto& m : c.modules) add(m);
  for (const auto& q : c.queries) add(q);
  return h;
}

// {key: v}
Value Member1(const char* key, Value v) {
  return Value::Object({{Term(Value::String(key)), Term(std::move(v))}});
}

const Value* Member(const Value& v, const char* key) {
  const Term* t = v.Get(Value::String(key));
  return t ? &t->value : nullptr;
}

// {"result": [[values...]...]} or {"errors": [[code, message]...]}.
Value ErrorsOf(const Value& reports) {
  std::vector<Term> es;
  for (const Term& e : reports.Elems()) {
    const Value* code = Member(e.value, "code");
    const Value* msg = Member(e.value, "message");
    es.emplace_back(Value::Array({Term(code ? *code : Value::Null()), Term(msg ? *msg : Value::Null())}));
  }
  // In no particular order: engines check rules in orders of their own.
  std::sort(es.begin(), es.end(), [](const Term& a, const Term& b) { return a.value.Compare(b.value) < 0; });
  return Member1("errors", Value::Array(std::move(es)));
}

Value Answer(const Case& c, size_t q) {
  std::map<std::string, std::string> files;
  for (size_t i = 0; i < c.modules.size(); i++) files["test-" + std::to_string(i) + ".rego"] = c.modules[i];
  auto asErrors = [](const tarqo::Error& err) {
    auto v = ParseJSONValue(ErrorReportsJSON(err));
    const Value* reports = v.ok() ? Member(*v, "errors") : nullptr;
    return reports ? ErrorsOf(*reports) : Value::String(err.Message());
  };
  auto compiler = CompileModules(files);
  if (!compiler.ok()) return asErrors(compiler.error());
  auto pq = PreparedEvalQuery::Prepare(*compiler, c.queries[q]);
  if (!pq.ok()) return asErrors(pq.error());
  auto rs = pq->Eval(EvalParams{});
  if (!rs.ok()) return asErrors(rs.error());
  std::vector<Term> rows;
  for (const auto& r : *rs) {
    std::vector<Term> values;
    for (const auto& e : r.expressions) values.emplace_back(e.value);
    rows.emplace_back(Value::Array(std::move(values)));
  }
  // Sets compare as JSON arrays, as the reference writes them.
  auto json = ParseJSONValue(ToJSON(Member1("result", Value::Array(std::move(rows)))));
  return json.ok() ? *json : Value::String(json.error().Message());
}

// The reference's answer, in the same shape.
Value ReferenceAnswer(const std::string& opa, const Case& c, size_t q) {
  fs::path dir = fs::temp_directory_path() / ("rego_forms." + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string cmd = "cd '" + dir.string() + "' && '" + opa + "' eval --format json";
  for (size_t i = 0; i < c.modules.size(); i++) {
    std::string name = "test-" + std::to_string(i) + ".rego";
    std::ofstream(dir / name) << c.modules[i];
    cmd += " -d " + name;
  }
  std::ofstream(dir / "query") << c.queries[q];
  cmd += " \"$(cat query)\" 2>/dev/null";
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  fs::remove_all(dir);
  auto doc = ParseJSONValue(out);
  if (!doc.ok()) return Value::String("unreadable answer: " + out.substr(0, 200));
  if (const Value* errs = Member(*doc, "errors")) return ErrorsOf(*errs);
  std::vector<Term> rows;
  if (const Value* rs = Member(*doc, "result"))
    for (const Term& r : rs->Elems()) {
      std::vector<Term> values;
      for (const Term& e : Member(r.value, "expressions")->Elems())
        values.emplace_back(*Member(e.value, "value"));
      rows.emplace_back(Value::Array(std::move(values)));
    }
  return Member1("result", Value::Array(std::move(rows)));
}

fs::path AnswersFile() { return fs::path(TARQO_SOURCE_DIR) / "bench/rego_forms/answers.json"; }

int Record() {
  std::string opa = tarqo::bench::FindOpa();
  if (opa.empty()) {
    std::cerr << "no reference engine (set $OPA)\n";
    return 1;
  }
  std::vector<Term> cases;
  for (int i = 0; i < gCases; i++) {
    Case c = DrawCase(kSeed + static_cast<uint64_t>(i));
    std::vector<Term> answers;
    for (size_t q = 0; q < c.queries.size(); q++) answers.emplace_back(ReferenceAnswer(opa, c, q));
    std::vector<std::pair<Term, Term>> recorded;
    recorded.emplace_back(Term(Value::String("hash")), Term(Value::String(std::to_string(Hash(c)))));
    recorded.emplace_back(Term(Value::String("answers")), Term(Value::Array(std::move(answers))));
    cases.emplace_back(Value::Object(std::move(recorded)));
  }
  std::ofstream(AnswersFile()) << ToJSON(Value::Array(std::move(cases))) << "\n";
  std::cout << "recorded " << gCases << " cases in " << AnswersFile().string() << "\n";
  return 0;
}

// Compares every case with its recorded answers; the number that disagree.
int Check() {
  std::ifstream f(AnswersFile());
  std::stringstream ss;
  ss << f.rdbuf();
  auto recorded = ParseJSONValue(ss.str());
  if (!recorded.ok()) {
    std::cerr << "cannot read " << AnswersFile().string() << ": " << recorded.error().Message() << "\n";
    return -1;
  }
  auto cases = recorded->Elems();
  int total = 0, bad = 0;
  for (size_t i = 0; i < cases.size(); i++) {
    Case c = DrawCase(kSeed + i);
    const Value& want = cases[i].value;
    bool drawn = Member(want, "hash")->Str() == std::to_string(Hash(c));
    for (size_t q = 0; q < c.queries.size(); q++) {
      total++;
      const Value& w = Member(want, "answers")->Elems()[q].value;
      Value got = Answer(c, q);
      if (drawn && got.Equal(w)) continue;
      if (++bad <= gShow) {
        std::cout << "case " << i << (drawn ? "" : " (drawn otherwise than recorded)") << ", query "
                  << c.queries[q] << ":\n"
                  << c.modules[0] << "got  " << ToJSON(got) << "\nwant " << ToJSON(w) << "\n\n";
      }
    }
  }
  std::cout << total - bad << " of " << total << " answers agree with the reference\n";
  return bad;
}

void BM_Forms(benchmark::State& state) {
  std::vector<Case> cases;
  for (int i = 0; i < gCases; i++) cases.push_back(DrawCase(kSeed + static_cast<uint64_t>(i)));
  for (auto _ : state)
    for (const Case& c : cases)
      for (size_t q = 0; q < c.queries.size(); q++) benchmark::DoNotOptimize(Answer(c, q));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(cases.size()));
}
BENCHMARK(BM_Forms)->Name("forms/answer")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bool record = false;
  std::vector<char*> rest;
  for (int i = 0; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--record") record = true;
    else if (a == "--cases" && i + 1 < argc) gCases = std::stoi(argv[++i]);
    else if (a == "--show" && i + 1 < argc) gShow = std::stoi(argv[++i]);
    else rest.push_back(argv[i]);
  }
  if (record) return Record();
  int bad = Check();
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return bad == 0 ? 0 : 1;
}
