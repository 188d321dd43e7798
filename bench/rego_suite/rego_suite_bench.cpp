// The Rego engine on a whole policy collection, side by side with the
// reference engine (`opa`, found as $OPA, ~/go/bin/opa or on PATH):
//
//   rego_suite_bench [google benchmark flags] [--no-compare] [--modules N]
//
// A generated collection of N (1,000) policy modules, each with a test module,
// every other one opening with a package-scope `# METADATA` block, is
//  - test-run: loaded, compiled and its tests run, against `opa test` on the
//    same folder (wall clock of the whole process, median of a few runs);
//  - load-compile: read, parsed and compiled, against the reference's load
//    (parse included) and compile timers of `opa eval --metrics`;
// and the prepared query of the shared ACI policy (rego-bench/aci) is timed
// against `opa bench`. Prints Google Benchmark's table for our side, then
// both sides' figures and the ratio (reference / ours; above 1 means we are
// faster). Without `opa` the reference's columns read n/a.
//
// Figures, ours / the reference's (ratio):
//  - before, on a quiet machine: test-run 612 / 2,235 ms (3.65x), load-compile
//    472 / 1,758 ms (3.73x), aci/prepared 20.8 / 160.8 us (7.7x);
//  - before and after, run one after the other on a busy machine (load 20 on
//    8 cores, nice -10): test-run 611 / 4,142 ms (6.8x) and 644 / 4,373 ms
//    (6.8x), load-compile 468 / 2,538 ms (5.4x) and 456 / 2,457 ms (5.4x),
//    aci/prepared 21.7 / 194 us (8.9x) and 15.8 / 195 us (12.3x).
// Parsing and the tests now run on up to 4 threads: the test run's own thread
// uses 465 ms of CPU where it used 710, but on a busy machine the helpers
// wait for cores, so its wall clock shows little of that. One prepared ACI
// evaluation went from 80,400 to 58,800 instructions (callgrind).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#include <sys/resource.h>
#include <unistd.h>

#include "../reference.h"
#include "../timing.h"
#include "rego/bundle/load_paths.h"
#include "rego/evaluation/rego.h"
#include "rego/syntax/parser.h"
#include "rego/tester/tester.h"
#include "rego/value/value_json.h"

namespace fs = std::filesystem;
using namespace rego;
using tarqo::bench::FindOpa;
using tarqo::bench::Measure;
using tarqo::bench::Median;

namespace {

int gModules = 1000;

std::string Metadata(int i) {
  std::string n = std::to_string(i);
  return "# METADATA\n"
         "# title: Requests of service " + n + "\n"
         "# description: |\n"
         "#   Decides which requests service " + n + " accepts.\n"
         "#   Admins may do anything; others only read their own team's resources.\n"
         "# scope: package\n"
         "# related_resources:\n"
         "#   - ref: https://docs.example.com/policies/service-" + n + "\n"
         "#     description: rationale\n"
         "#   - ref: https://runbooks.example.com/service-" + n + "\n"
         "# custom:\n"
         "#   severity: high\n"
         "#   owner: team-" + n + "\n"
         "#   selector:\n"
         "#     match:\n"
         "#       kinds: [Pod, Deployment]\n"
         "#       namespaces:\n"
         "#         - prod\n"
         "#         - staging\n";
}

std::string Policy(int i) {
  std::string n = std::to_string(i);
  return (i % 2 == 0 ? Metadata(i) : "") + "package gen.p" + n +
         "\n\n"
         "default allow := false\n\n"
         "allow if input.user.role == \"admin\"\n\n"
         "allow if {\n"
         "\tinput.method in {\"GET\", \"HEAD\"}\n"
         "\tsome r in input.user.teams\n"
         "\tr == resource_team\n"
         "}\n\n"
         "resource_team := parts[1] if {\n"
         "\tparts := split(trim_prefix(input.path, \"/\"), \"/\")\n"
         "\tcount(parts) > 1\n"
         "}\n\n"
         "deny contains msg if {\n"
         "\tnot allow\n"
         "\tmsg := sprintf(\"%s %s refused for %s\", [input.method, input.path, input.user.name])\n"
         "}\n\n"
         "limit(tier) := l if {\n"
         "\tlimits := {\"free\": 10, \"pro\": 100 + " + n + "}\n"
         "\tl := object.get(limits, tier, 1)\n"
         "}\n";
}

std::string Test(int i) {
  std::string n = std::to_string(i);
  return "package gen.p" + n + "_test\n\n"
         "import data.gen.p" + n + "\n\n"
         "test_admin if p" + n + ".allow with input as {\"user\": {\"role\": \"admin\"}}\n\n"
         "test_team_read if {\n"
         "\tp" + n + ".allow with input as {\"method\": \"GET\", \"path\": \"/teams/t" + n +
         "/x\", \"user\": {\"role\": \"dev\", \"teams\": [\"t" + n + "\"]}}\n"
         "}\n\n"
         "test_refused if {\n"
         "\tmsgs := p" + n + ".deny with input as {\"method\": \"POST\", \"path\": \"/teams/t1/x\", "
         "\"user\": {\"role\": \"dev\", \"name\": \"ann\", \"teams\": []}}\n"
         "\tcount(msgs) == 1\n"
         "}\n\n"
         "test_limit if p" + n + ".limit(\"pro\") == " + std::to_string(100 + i) + "\n";
}

fs::path Collection() {
  static fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("rego_suite_bench_" + std::to_string(getpid()));
    for (int i = 0; i < gModules; i++) {
      fs::path sub = d / ("p" + std::to_string(i));
      fs::create_directories(sub);
      std::ofstream(sub / "policy.rego") << Policy(i);
      std::ofstream(sub / "policy_test.rego") << Test(i);
    }
    return d;
  }();
  return dir;
}

// Reads and parses the folder's modules and compiles them; exits on failure.
std::map<std::string, Module> Parse(const fs::path& dir) {
  auto loaded = bundle::LoadPaths({dir.string()});
  if (!loaded.problems.empty()) {
    std::cerr << loaded.problems[0].message << "\n";
    std::exit(1);
  }
  auto modules = ParseModules(loaded.modules);
  if (!modules.ok()) {
    std::cerr << modules.error().Message() << "\n";
    std::exit(1);
  }
  return std::move(*modules);
}

void LoadCompile(const fs::path& dir) {
  auto c = std::make_shared<Compiler>();
  if (auto err = c->Compile(Parse(dir))) {
    std::cerr << err.Message() << "\n";
    std::exit(1);
  }
}

// Loads, compiles and runs every test; exits unless all pass.
void TestRun(const fs::path& dir) {
  tester::Runner r;
  r.SetModules(Parse(dir));
  auto results = r.Run(tarqo::Background());
  if (!results.ok()) {
    std::cerr << results.error().Message() << "\n";
    std::exit(1);
  }
  for (const auto& t : *results)
    if (!t.Pass()) {
      std::cerr << t.String() << "\n";
      std::exit(1);
    }
}

// ---- ACI -------------------------------------------------------------------

fs::path AciDir() { return fs::path(TARQO_SHARED_DIR) / "rego-bench" / "aci"; }
constexpr const char* kAciQuery = "data.framework.mount_overlay = x";

struct Aci {
  std::optional<PreparedEvalQuery> query;
  std::unique_ptr<InMemoryStore> store;
  std::optional<Value> input;
};

Aci LoadAci() {
  auto read = [](const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  std::map<std::string, std::string> mods;
  for (const auto& e : fs::directory_iterator(AciDir()))
    if (e.path().extension() == ".rego") mods[e.path().string()] = read(e.path());
  auto c = CompileModules(mods, RegoVersion::V0);
  if (!c.ok()) {
    std::cerr << "aci: " << c.error().Message() << "\n";
    std::exit(1);
  }
  QueryOptions qo;
  qo.version = RegoVersion::V0;
  auto q = PreparedEvalQuery::Prepare(*c, kAciQuery, qo);
  if (!q.ok()) {
    std::cerr << "aci: " << q.error().Message() << "\n";
    std::exit(1);
  }
  Aci a;
  a.query = std::move(*q);
  a.store = std::make_unique<InMemoryStore>(*ParseJSONValue(read(AciDir() / "data.json")));
  a.input = *ParseJSONValue(read(AciDir() / "input.json"));
  return a;
}

bool EvalAci(const Aci& a) {
  EvalParams ep;
  ep.store = a.store.get();
  ep.input = a.input;
  auto rs = a.query->Eval(ep);
  return rs.ok() && rs->size() == 1;
}

// ---- our side ----------------------------------------------------------------

void BM_TestRun(benchmark::State& state) {
  for (auto _ : state) TestRun(Collection());
}

void BM_LoadCompile(benchmark::State& state) {
  for (auto _ : state) LoadCompile(Collection());
}

void BM_AciPrepared(benchmark::State& state) {
  static Aci* a = new Aci(LoadAci());
  if (!EvalAci(*a)) state.SkipWithError("unexpected result");
  for (auto _ : state) benchmark::DoNotOptimize(EvalAci(*a));
}

// ---- the reference's side ----------------------------------------------------

std::string RunCapture(const std::string& cmd) {
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return "";
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  pclose(f);
  return out;
}

int64_t Metric(const Value& metrics, const char* name) {
  const Term* t = metrics.Get(Value::String(name));
  auto n = t ? t->value.AsInt64() : std::nullopt;
  return n ? *n : 0;
}

constexpr int kRuns = 5;

// CPU milliseconds (user and system) of this process or of its waited-for children.
double CpuMs(int who) {
  rusage u{};
  getrusage(who, &u);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// Median wall-clock and CPU milliseconds of runs of fn.
std::pair<double, double> WallAndCpu(int who, const std::function<bool()>& fn) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < kRuns; i++) {
    bool ok = true;
    double c0 = CpuMs(who);
    wall.push_back(Measure([&] { ok = fn(); }));
    cpu.push_back(CpuMs(who) - c0);
    if (!ok) return {-1, -1};
  }
  return {Median(wall), Median(cpu)};
}

std::pair<double, double> OpaTestRunMs(const std::string& opa, const fs::path& dir) {
  return WallAndCpu(RUSAGE_CHILDREN,
                    [&] { return std::system((opa + " test " + dir.string() + " >/dev/null 2>&1").c_str()) == 0; });
}

// load_files (which holds module_parse) + module_compile of one `opa eval`, in ms.
double OpaLoadCompileMs(const std::string& opa, const fs::path& dir) {
  std::vector<double> runs;
  for (int i = 0; i < kRuns; i++) {
    auto v = ParseJSONValue(RunCapture(opa + " eval --metrics --format json -d " + dir.string() + " true 2>/dev/null"));
    const Term* m = v.ok() && v->Is(Kind::Object) ? v->Get(Value::String("metrics")) : nullptr;
    if (!m) return -1;
    // The parse timer runs inside the load timer: counted once.
    runs.push_back(static_cast<double>(Metric(m->value, "timer_rego_load_files_ns") +
                                       Metric(m->value, "timer_rego_module_compile_ns")) /
                   1e6);
  }
  return Median(runs);
}

double OpaAciPreparedUs(const std::string& opa) {
  auto v = ParseJSONValue(RunCapture(opa + " bench --format json --v0-compatible -b " + AciDir().string() + " -i " +
                                     (AciDir() / "input.json").string() + " '" + kAciQuery + "' 2>/dev/null"));
  if (!v.ok() || !v->Is(Kind::Object)) return -1;
  const Term* n = v->Get(Value::String("N"));
  const Term* t = v->Get(Value::String("T"));
  if (!n || !t || !n->value.AsInt64() || !t->value.AsInt64() || *n->value.AsInt64() <= 0) return -1;
  return static_cast<double>(*t->value.AsInt64()) / static_cast<double>(*n->value.AsInt64()) / 1000.0;
}

void PrintRow(const char* name, const char* unit, double ours, double theirs, double goal) {
  if (theirs > 0)
    std::printf("%-14s %14.2f %14.2f %4s %8.2fx  (goal %.0fx)\n", name, ours, theirs, unit, theirs / ours, goal);
  else
    std::printf("%-14s %14.2f %14s %4s %9s  (goal %.0fx)\n", name, ours, "n/a", unit, "-", goal);
}

}  // namespace

int main(int argc, char** argv) {
  bool compare = true;
  std::vector<char*> args;
  for (int i = 0; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--no-compare") compare = false;
    else if (a == "--modules" && i + 1 < argc) gModules = std::atoi(argv[++i]);
    else args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  bool aci = fs::exists(AciDir() / "framework.rego");
  benchmark::RegisterBenchmark("rego_suite/test-run", BM_TestRun)->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::RegisterBenchmark("rego_suite/load-compile", BM_LoadCompile)->Unit(benchmark::kMillisecond)->Iterations(3);
  if (aci) benchmark::RegisterBenchmark("rego_suite/aci/prepared", BM_AciPrepared)->Unit(benchmark::kMicrosecond);
  else std::printf("skipping aci/prepared: %s is absent\n", AciDir().c_str());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::path dir = Collection();
  if (compare) {
    std::string opa = FindOpa();
    if (opa.empty()) std::printf("\nopa not found: the reference's side is skipped\n");
    std::vector<double> load;
    for (int i = 0; i < kRuns; i++) load.push_back(Measure([&] { LoadCompile(dir); }));
    auto test = WallAndCpu(RUSAGE_SELF, [&] {
      TestRun(dir);
      return true;
    });
    auto opaTest = opa.empty() ? std::pair<double, double>{-1, -1} : OpaTestRunMs(opa, dir);
    std::printf("\n%d modules and %d test modules, %d with # METADATA\n", gModules, gModules, (gModules + 1) / 2);
    std::printf("%-14s %14s %14s %4s %9s\n", "", "ours", "opa", "", "ratio");
    PrintRow("test-run", "ms", test.first, opaTest.first, 4);
    // On a busy machine wall clocks mislead; CPU time shows the work (the
    // reference's includes its parallel garbage collection).
    PrintRow("test-run CPU", "ms", test.second, opaTest.second, 4);
    PrintRow("load-compile", "ms", Median(load), opa.empty() ? -1 : OpaLoadCompileMs(opa, dir), 3);
    if (aci) {
      Aci a = LoadAci();
      std::vector<double> runs;
      for (int i = 0; i < kRuns; i++) {
        int k = 0;
        double ms = Measure([&] {
          for (; k < 2000; k++) EvalAci(a);
        });
        runs.push_back(ms * 1000.0 / k);
      }
      PrintRow("aci/prepared", "us", Median(runs), opa.empty() ? -1 : OpaAciPreparedUs(opa), 10);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
