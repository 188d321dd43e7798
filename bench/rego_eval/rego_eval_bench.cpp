// Evaluation speed of the Rego engine on typical policy shapes, side by side
// with the reference engine's `opa bench` when `opa` is installed.
//
//   rego_eval_bench [google benchmark flags] [--no-compare]
//
// Prints Google Benchmark's table for our engine, then one line per shape:
// our µs per evaluation, the reference's, and the ratio (reference / ours;
// above 1 means we are faster).
//
// The ACI shapes run a real container-security policy (v0 syntax) from the
// shared folder: "aci/prepared" evaluates a prepared query, "aci/build-and-eval"
// reads the files, parses, compiles and evaluates each time. `opa bench` only
// times prepared queries, so for the second the reference's figure is the
// median of its own timers (load, compile, query) over a few `opa eval` runs:
// one cold run per process, which flatters us; the recorded figure of its Go
// benchmark (30.7 ms) is printed beside it.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>

#include "../reference.h"
#include "rego/evaluation/rego.h"
#include "rego/value/value_json.h"

namespace fs = std::filesystem;
using namespace rego;
using tarqo::bench::FindOpa;

namespace {

struct Shape {
  std::string name;
  std::string policy;
  std::string dataJSON;
  std::string inputJSON;  // empty: no input
  std::string query;
  bool indexing = true;
};

std::string Range(int n, const std::function<std::string(int)>& f, const char* sep) {
  std::string s;
  for (int i = 0; i < n; i++) {
    if (i) s += sep;
    s += f(i);
  }
  return s;
}

// `n` words of 1 to 8 letters, separated by spaces; short ones repeat, as
// words of real texts do.
std::string SplitText(int n) {
  uint64_t x = 88172645463325252ULL;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  std::string s;
  for (int i = 0; i < n; i++) {
    if (i) s += ' ';
    for (uint64_t len = 1 + next() % 8; len > 0; len--) s += static_cast<char>('a' + next() % 10);
  }
  return s;
}

std::vector<Shape> Shapes() {
  std::vector<Shape> out;
  std::string iterPolicy = "package bench\n\ns := {" + Range(512, [](int i) { return std::to_string(i); }, ", ") +
                           "}\n\n"
                           "default array_scan := false\n\narray_scan if {\n\tsome x in data.arr\n\tx == -1\n}\n\n"
                           "default set_scan := false\n\nset_scan if {\n\tsome x in s\n\tx == -1\n}\n\n"
                           "default object_scan := false\n\nobject_scan if {\n\tsome x in data.obj\n\tx == -1\n}\n";
  std::string iterData = "{\"arr\": [" + Range(512, [](int i) { return std::to_string(i); }, ",") + "], \"obj\": {" +
                         Range(512, [](int i) { return "\"k" + std::to_string(i) + "\": " + std::to_string(i); }, ",") +
                         "}}";
  out.push_back({"iterate/array-512", iterPolicy, iterData, "", "data.bench.array_scan"});
  out.push_back({"iterate/set-512", iterPolicy, iterData, "", "data.bench.set_scan"});
  out.push_back({"iterate/object-512", iterPolicy, iterData, "", "data.bench.object_scan"});

  std::string allow = "package bench\n\ndefault allow := false\n\n" +
                      Range(1000, [](int i) {
                        return "allow if {\n\tinput.method == \"GET\"\n\tinput.path == \"/api/v1/res/" +
                               std::to_string(i) + "\"\n}\n";
                      }, "\n");
  std::string allowInput = "{\"method\": \"GET\", \"path\": \"/api/v1/res/500\"}";
  out.push_back({"allow-1000/indexed", allow, "{}", allowInput, "data.bench.allow", true});
  out.push_back({"allow-1000/no-index", allow, "{}", allowInput, "data.bench.allow", false});

  std::string big = "{\"big\": {" +
                    Range(100000, [](int i) { return "\"k" + std::to_string(i) + "\": " + std::to_string(i); }, ",") +
                    "}}";
  std::string readsPolicy = "package bench\n\nreads := [v | some k in input.keys; v := data.big[k]]\n";
  std::string keys = "{\"keys\": [" + Range(100, [](int i) { return "\"k" + std::to_string(i * 997) + "\""; }, ",") + "]}";
  out.push_back({"read-100-of-100000", readsPolicy, big, keys, "data.bench.reads"});

  // REST authorization: 1000 token entries, each allowed on one of 100 path
  // patterns; the matching entry is near the end, so about 950 regex.match
  // calls per evaluation over the same 100 patterns.
  std::string restPolicy =
      "package bench\n\ndefault allow := false\n\nallow if {\n\tsome e in data.tokens\n"
      "\tregex.match(e.path, input.path)\n\te.token == input.token\n\tinput.method in e.methods\n}\n";
  std::string restData = "{\"tokens\": [" + Range(1000, [](int i) {
    return "{\"token\": \"tok-" + std::to_string(i) + "\", \"path\": \"^/api/v1/resource-" + std::to_string(i % 100) +
           "/[a-z0-9]+$\", \"methods\": [\"GET\", \"POST\"]}";
  }, ",") + "]}";
  std::string restInput = "{\"token\": \"tok-942\", \"method\": \"GET\", \"path\": \"/api/v1/resource-42/abc123\"}";
  out.push_back({"rest-authz-regex-1000", restPolicy, restData, restInput, "data.bench.allow"});

  // split of a 1 MB text into 180,000 words, some of them repeating.
  out.push_back({"split-180000", "package bench\n\nn := count(split(input.s, \" \"))\n", "{}",
                 "{\"s\": \"" + SplitText(180000) + "\"}", "data.bench.n"});
  return out;
}

// The ACI policy: a folder of v0 modules with data.json at the data root and
// input.json as the input.
fs::path AciDir() { return fs::path(TARQO_SHARED_DIR) / "rego-bench" / "aci"; }
constexpr const char* kAciQuery = "data.framework.mount_overlay = x";

std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Aci {
  std::shared_ptr<Compiler> compiler;
  std::optional<PreparedEvalQuery> query;
  std::unique_ptr<InMemoryStore> store;
  std::optional<Value> input;
};

// Loads, parses and compiles the folder and prepares the query; exits on
// failure, since a benchmark of a broken policy means nothing.
Aci LoadAci(const fs::path& dir) {
  Aci a;
  std::map<std::string, std::string> mods;
  Value data = Value::Object({});
  for (const auto& e : fs::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (e.path().extension() == ".rego") mods[e.path().string()] = ReadAll(e.path());
    else if (name == "data.json") data = *ParseJSONValue(ReadAll(e.path()));
  }
  auto c = CompileModules(mods, RegoVersion::V0);
  if (!c.ok()) {
    std::cerr << "aci: " << c.error().Message() << "\n";
    std::exit(1);
  }
  a.compiler = *c;
  QueryOptions qo;
  qo.version = RegoVersion::V0;
  auto q = PreparedEvalQuery::Prepare(a.compiler, kAciQuery, qo);
  if (!q.ok()) {
    std::cerr << "aci: " << q.error().Message() << "\n";
    std::exit(1);
  }
  a.query = std::move(*q);
  a.store = std::make_unique<InMemoryStore>(std::move(data));
  a.input = *ParseJSONValue(ReadAll(dir / "input.json"));
  return a;
}

// True when the evaluation gives the policy's expected answer (allowed).
bool EvalAci(const Aci& a) {
  EvalParams ep;
  ep.store = a.store.get();
  ep.input = a.input;
  auto rs = a.query->Eval(ep);
  if (!rs.ok() || rs->size() != 1 || rs->front().bindings.empty()) return false;
  const Term* allowed = rs->front().bindings.front().second.Get(Value::String("allowed"));
  return allowed && allowed->value == Value::Bool(true);
}

bool BuildAndEvalAci(const fs::path& dir) { return EvalAci(LoadAci(dir)); }

struct Prepared {
  std::shared_ptr<Compiler> compiler;
  std::optional<PreparedEvalQuery> query;
  std::unique_ptr<InMemoryStore> store;
  std::optional<Value> input;
  bool indexing = true;
};

Prepared Prepare(const Shape& s) {
  Prepared p;
  CompilerOptions co;
  co.ruleIndexing = s.indexing;
  auto c = CompileModules({{"bench.rego", s.policy}}, RegoVersion::V1, co);
  if (!c.ok()) {
    std::cerr << s.name << ": " << c.error().Message() << "\n";
    std::exit(1);
  }
  p.compiler = *c;
  auto q = PreparedEvalQuery::Prepare(p.compiler, s.query);
  if (!q.ok()) {
    std::cerr << s.name << ": " << q.error().Message() << "\n";
    std::exit(1);
  }
  p.query = std::move(*q);
  p.store = std::make_unique<InMemoryStore>(*ParseJSONValue(s.dataJSON));
  if (!s.inputJSON.empty()) p.input = *ParseJSONValue(s.inputJSON);
  p.indexing = s.indexing;
  return p;
}

bool EvalOnce(const Prepared& p) {
  EvalParams ep;
  ep.store = p.store.get();
  ep.input = p.input;
  ep.ruleIndexing = p.indexing;
  auto rs = p.query->Eval(ep);
  return rs.ok() && !rs->empty();
}

// Our µs per evaluation, timed over about half a second.
double MeanMicros(const std::function<void()>& f, int min = 10);
double OursMicros(const Prepared& p) {
  return MeanMicros([&] { EvalOnce(p); });
}

void BM_Shape(benchmark::State& state, const Shape* s) {
  static std::map<std::string, Prepared>* cache = new std::map<std::string, Prepared>();
  auto it = cache->find(s->name);
  if (it == cache->end()) it = cache->emplace(s->name, Prepare(*s)).first;
  for (auto _ : state) benchmark::DoNotOptimize(EvalOnce(it->second));
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"), or 0.
double StatusBytes(const std::string& field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) * 1024;
  return 0;
}

// Heap bytes in use, large blocks (mapped on their own) too.
size_t HeapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Memory a split of 1.8 M words takes at its peak (the process's resident
// high-water mark, reset before each run) and holds in its result (heap
// bytes in use), per piece: the counters "peak_per_piece" and
// "held_per_piece".
void BM_SplitMemory(benchmark::State& state) {
  const Value text = Value::String(SplitText(1800000));
  auto c = CompileModules({{"bench.rego", "package bench\n\nparts(s) := split(s, \" \")\n"}}, RegoVersion::V1);
  if (!c.ok()) return state.SkipWithError(c.error().Message().c_str());
  auto q = PreparedEvalQuery::Prepare(*c, "x := data.bench.parts(input)");
  if (!q.ok()) return state.SkipWithError(q.error().Message().c_str());
  double peak = 0, held = 0;
  for (auto _ : state) {
    EvalParams ep;
    ep.input = text;
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    double rss = StatusBytes("VmRSS");
    size_t before = HeapInUse();
    auto rs = q->Eval(ep);
    size_t after = HeapInUse();
    if (!rs.ok() || rs->empty()) return state.SkipWithError("split failed");
    peak = (StatusBytes("VmHWM") - rss) / 1800000.0;
    held = static_cast<double>(after - before) / 1800000.0;
  }
  state.counters["peak_per_piece"] = peak;
  state.counters["held_per_piece"] = held;
}

void BM_AciPrepared(benchmark::State& state) {
  static Aci* a = new Aci(LoadAci(AciDir()));
  if (!EvalAci(*a)) state.SkipWithError("unexpected result");
  for (auto _ : state) benchmark::DoNotOptimize(EvalAci(*a));
}

void BM_AciBuildAndEval(benchmark::State& state) {
  if (!BuildAndEvalAci(AciDir())) state.SkipWithError("unexpected result");
  for (auto _ : state) benchmark::DoNotOptimize(BuildAndEvalAci(AciDir()));
}

// Mean µs of f over about half a second (at least `min` runs).
double MeanMicros(const std::function<void()>& f, int min) {
  using Clock = std::chrono::steady_clock;
  int n = 0;
  auto start = Clock::now();
  auto deadline = start + std::chrono::milliseconds(500);
  while (Clock::now() < deadline || n < min) {
    f();
    n++;
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
}

std::string RunCapture(const std::string& cmd) {
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return "";
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  pclose(f);
  return out;
}

double BenchMicros(const std::string& out) {
  auto v = ParseJSONValue(out);
  if (!v.ok() || !v->Is(Kind::Object)) return -1;
  const Term* n = v->Get(Value::String("N"));
  const Term* t = v->Get(Value::String("T"));
  if (!n || !t) return -1;
  double nn = static_cast<double>(*n->value.AsInt64());
  double tt = static_cast<double>(*t->value.AsInt64());
  return nn > 0 ? tt / nn / 1000.0 : -1;
}

// Writes the shape's files and gives the reference's arguments for them.
std::string OpaShapeArgs(const Shape& s, const fs::path& dir) {
  fs::create_directories(dir);
  std::ofstream(dir / "bench.rego") << s.policy;
  std::ofstream(dir / "data.json") << s.dataJSON;
  std::string args = " -d " + (dir / "bench.rego").string() + " -d " + (dir / "data.json").string();
  if (!s.inputJSON.empty()) {
    std::ofstream(dir / "input.json") << s.inputJSON;
    args += " -i " + (dir / "input.json").string();
  }
  return args + " '" + s.query + "' 2>/dev/null";
}

// The reference engine's µs per evaluation, or a negative number. `opa bench`
// cannot switch rule indexing off, so without indexing the figure is the
// median query timer of single `opa eval --disable-indexing` runs (one cold
// evaluation per process, which flatters us).
double OpaMicros(const std::string& opa, const Shape& s, const fs::path& dir) {
  std::string args = OpaShapeArgs(s, dir);
  if (s.indexing) return BenchMicros(RunCapture(opa + " bench --format json" + args));
  std::vector<double> runs;
  for (int i = 0; i < 15; i++) {
    auto v = ParseJSONValue(RunCapture(opa + " eval --disable-indexing --metrics --format json" + args));
    if (!v.ok() || !v->Is(Kind::Object)) return -1;
    const Term* m = v->Get(Value::String("metrics"));
    const Term* t = m ? m->value.Get(Value::String("timer_rego_query_eval_ns")) : nullptr;
    if (!t || !t->value.AsInt64()) return -1;
    runs.push_back(static_cast<double>(*t->value.AsInt64()) / 1000.0);
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

std::string AciOpaArgs(const fs::path& dir) {
  return " --v0-compatible -b " + dir.string() + " -i " + (dir / "input.json").string() + " '" + kAciQuery + "'";
}

double OpaAciPreparedMicros(const std::string& opa, const fs::path& dir) {
  return BenchMicros(RunCapture(opa + " bench --format json" + AciOpaArgs(dir) + " 2>/dev/null"));
}

// Median over runs of the reference's load + compile + query timers of one
// `opa eval`, in µs.
double OpaAciBuildMicros(const std::string& opa, const fs::path& dir) {
  std::vector<double> runs;
  for (int i = 0; i < 15; i++) {
    auto v = ParseJSONValue(RunCapture(opa + " eval --metrics --format json" + AciOpaArgs(dir) + " 2>/dev/null"));
    if (!v.ok() || !v->Is(Kind::Object)) return -1;
    const Term* m = v->Get(Value::String("metrics"));
    if (!m) return -1;
    double ns = 0;
    for (const char* k : {"timer_rego_load_bundles_ns", "timer_rego_module_compile_ns", "timer_rego_query_parse_ns",
                          "timer_rego_query_compile_ns", "timer_rego_query_eval_ns"}) {
      const Term* t = m->value.Get(Value::String(k));
      if (t) ns += static_cast<double>(*t->value.AsInt64());
    }
    runs.push_back(ns / 1000.0);
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

void PrintRow(const std::string& name, double ours, double theirs) {
  if (theirs > 0)
    std::printf("%-24s %14.2f %14.2f %8.2f\n", name.c_str(), ours, theirs, theirs / ours);
  else
    std::printf("%-24s %14.2f %14s %8s\n", name.c_str(), ours, "n/a", "-");
}

}  // namespace

int main(int argc, char** argv) {
  bool compare = true;
  std::vector<char*> args;
  for (int i = 0; i < argc; i++) {
    if (std::string(argv[i]) == "--no-compare") compare = false;
    else args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  static std::vector<Shape> shapes = Shapes();
  for (const auto& s : shapes) benchmark::RegisterBenchmark(("rego_eval/" + s.name).c_str(), BM_Shape, &s);
  benchmark::RegisterBenchmark("rego_eval/split-memory", BM_SplitMemory)->Unit(benchmark::kMillisecond)->Iterations(3);
  bool aci = fs::exists(AciDir() / "framework.rego");
  if (aci) {
    benchmark::RegisterBenchmark("rego_eval/aci/prepared", BM_AciPrepared)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("rego_eval/aci/build-and-eval", BM_AciBuildAndEval)->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!compare) return 0;
  std::string opa = FindOpa();
  fs::path dir = fs::temp_directory_path() / ("rego_eval_bench_" + std::to_string(getpid()));
  std::printf("\n%-24s %14s %14s %8s\n", "shape", "ours us/eval", "opa us/eval", "ratio");
  for (const auto& s : shapes) {
    Prepared p = Prepare(s);
    double ours = OursMicros(p);
    double theirs = opa.empty() ? -1 : OpaMicros(opa, s, dir / s.name);
    PrintRow(s.name, ours, theirs);
  }
  if (aci) {
    Aci a = LoadAci(AciDir());
    PrintRow("aci/prepared", MeanMicros([&] { EvalAci(a); }),
             opa.empty() ? -1 : OpaAciPreparedMicros(opa, AciDir()));
    PrintRow("aci/build-and-eval", MeanMicros([] { BuildAndEvalAci(AciDir()); }),
             opa.empty() ? -1 : OpaAciBuildMicros(opa, AciDir()));
    std::printf("(recorded by the reference's Go benchmarks: aci/prepared 92 us, aci/build-and-eval 30700 us)\n");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
