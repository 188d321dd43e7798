// Evaluation costs against the namespace size:
//   (a) compile and evaluate a policy that references 5 of 1,000 stored
//       modules, beside compiling all 1,000;
//   (b) build the evaluation store of a policy that references 2 of 200 data
//       logs (1,000 members each), beside loading all 200;
//   (c) the evaluation of (b) with the document store (EVAL_NATIVE_AST on)
//       and with the engine's in-memory store (off).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "eval/evaluator.h"
#include "log/log.h"
#include "storage/commitlog/mocks/mock_registry.h"
#include "storage/namespace/testing/testing.h"

namespace {

using namespace tarqo;

// A namespace shared by the benchmarks: 1,000 small policy modules, 200 data logs and four
// policies that reach for a few or for all of them.
struct Fixture {
  std::shared_ptr<commitlog::mocks::MockRegistry> registry = commitlog::mocks::NewMockRegistry();
  std::shared_ptr<ns::Namespace> ns;
  Context ctx;

  Fixture() {
    log::SetLevel(log::kError);
    std::map<std::string, ns::testing::Entry> entries;
    for (int i = 0; i < 1000; i++) {
      std::string pkg = "m" + std::to_string(i);
      // lib/m7 holds package lib.m7 with v = 7, so a policy reaches it as data.lib.m7.v.
      entries["lib/" + pkg] = {"policy", {{pkg + ".rego", "package lib." + pkg + "\nv = " + std::to_string(i) + "\n"}}};
    }
    std::string members = "{";
    // Gives {"k0": {"n": 0},"k1": {"n": 1} and so on; the 200 logs share this text and differ in
    // their path.
    for (int j = 0; j < 1000; j++) members += (j ? ",\"k" : "\"k") + std::to_string(j) + "\": {\"n\": " + std::to_string(j) + "}";
    members += "}";
    for (int i = 0; i < 200; i++) entries["d/l" + std::to_string(i)] = {"data", {{"data.json", members}}};
    // The policies differ in reach: few and two name their references in full, while count over
    // data.lib or data.d needs the whole subtree. The policy two adds k5.n of l7 and k9.n of l9, 5
    // + 9 = 14.
    entries["app/few"] = {"policy", {{"p.rego", "package app.few\nv = [data.lib.m1.v, data.lib.m2.v, data.lib.m3.v, "
                                                 "data.lib.m4.v, data.lib.m5.v]\n"}}};
    entries["app/all"] = {"policy", {{"p.rego", "package app.all\nv = count(data.lib)\n"}}};
    entries["app/two"] = {"policy", {{"p.rego", "package app.two\nv = data.d.l7.k5.n + data.d.l9.k9.n\n"}}};
    entries["app/every"] = {"policy", {{"p.rego", "package app.every\nv = count(data.d)\n"}}};
    if (Error e = ns::testing::Populate(ctx, *registry, "t", entries)) std::abort();
    ns = *ns::testing::NewNamespace(ctx, registry, "t");
  }

  eval::Evaluator Ev(const std::string& path) { return *eval::NewEvaluator(ctx, path, ns); }
};

Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

// The evaluator is made outside the loop, so its construction is not timed. An undefined result,
// where r is fine but holds nothing, counts as a failure too.
void Evaluate(benchmark::State& state, const std::string& path) {
  auto ev = F().Ev(path);
  for (auto _ : state) {
    auto r = eval::Get(F().ctx, ev, nullptr);
    if (!r.ok() || !*r) state.SkipWithError("evaluation failed");
  }
}

void BM_CompileFiveOfThousandModules(benchmark::State& state) { Evaluate(state, "app/few/v"); }
void BM_CompileAllThousandModules(benchmark::State& state) { Evaluate(state, "app/all/v"); }

// Compiles once before the loop, so the timing covers the loading of the store and no compilation.
void LoadStore(benchmark::State& state, const std::string& path) {
  auto out = F().Ev(path).Compile(F().ctx);
  if (!out.ok()) std::abort();
  for (auto _ : state) {
    auto s = out->LoadStore(F().ctx, nullptr);
    if (!s.ok()) state.SkipWithError("store failed");
  }
}

void BM_StoreTwoOfTwoHundredLogs(benchmark::State& state) { LoadStore(state, "app/two/v"); }
void BM_StoreAllTwoHundredLogs(benchmark::State& state) { LoadStore(state, "app/every/v"); }

void EvaluateWithStore(benchmark::State& state, const char* native) {
  // Set before the evaluator is made and left in place through the loop, so compiling and
  // evaluating see the same choice of store. The last argument makes it replace a value from the
  // shell.
  setenv("EVAL_NATIVE_AST", native, 1);
  auto out = F().Ev("app/every/v").Compile(F().ctx);
  if (!out.ok()) std::abort();
  for (auto _ : state) {
    auto r = out->Result(F().ctx, nullptr);
    if (!r.ok() || !*r) state.SkipWithError("evaluation failed");
  }
  // Leaves the variable unset for later benchmarks, which also drops a value that came from the
  // shell.
  unsetenv("EVAL_NATIVE_AST");
}

void BM_EvaluateDocumentStore(benchmark::State& state) { EvaluateWithStore(state, "true"); }
void BM_EvaluateEngineStore(benchmark::State& state) { EvaluateWithStore(state, "false"); }

}  // namespace

BENCHMARK(BM_CompileFiveOfThousandModules)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompileAllThousandModules)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreTwoOfTwoHundredLogs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreAllTwoHundredLogs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvaluateDocumentStore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvaluateEngineStore)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
