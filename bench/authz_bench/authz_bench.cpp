// The authorization gate's Evaluate of 1,000 descriptors for a tenant with
// 1,000 role bindings and a 20-rule "data.authz.allow", three ways: through
// the tenant runtime with the policy prepared once; the same with the
// runtime's cache warm; and a naive baseline that compiles and prepares the
// policy for every question. After the runs the program prints the speed-ups
// (goals: prepared at least 20 times the baseline, the warm cache at least 10
// times prepared).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "authz/authz.h"
#include "authz/runtime/runtime.h"
#include "json/record.h"
#include "json/regoast/ast.h"
#include "rego/evaluation/rego.h"
#include "security/testing/principal.h"

namespace {

using namespace tarqo;
using authz::APIDescriptor;
using authz::runtime::RoleBindingConfig;
using authz::runtime::Subject;

constexpr int kItems = 1000;
constexpr int kRules = 20;

// Writes the rule set as V0 Rego text. Rule k asks for role k, action k % 4 and API k % 2: k = 3
// gives role3, update and systems, k = 4 gives role4, read and policies. The update of a system,
// which is what the descriptors ask for, is named by rules 3, 7, 11, 15 and 19.
std::map<std::string, std::string> Policy() {
  const char* actions[] = {"read", "create", "delete", "update"};
  std::string text = "package authz\n\ndefault allow = false\n\n";
  for (int k = 0; k < kRules; k++) {
    text += "allow {\n  input.role_ids[_] == \"role" + std::to_string(k) + "\"\n  input.api_descriptor.action == \"" +
            actions[k % 4] + "\"\n  input.api_descriptor.API == \"" + (k % 2 ? "systems" : "policies") +
            "\"\n  input.api_descriptor.metadata.workspace_id == \"default\"\n}\n\n";
  }
  return {{"authz.rego", text}};
}

// Sets up two evaluators on the same prepared query and bindings that differ in the cache size of
// their runtime. One instance serves the three benchmarks.
struct Fixture {
  Fixture() {
    std::vector<RoleBindingConfig> bindings;
    for (int i = 0; i < kItems; i++) {
      RoleBindingConfig b;
      // One binding per system, with the roles dealt out in turn: s0 and s20 both get role0. The
      // descriptor made below in the same pass names the same system, so a question matches the
      // filter of one binding.
      b.RoleBindingParameters.ResourceFilter = {"system", "s" + std::to_string(i)};
      b.RoleBindingParameters.RoleId = "role" + std::to_string(i % kRules);
      b.RoleBindingParameters.Subjects = {Subject{"user", "alice", std::nullopt}};
      bindings.push_back(std::move(b));
      descriptors.push_back(authz::actions::Update("systems").WithID("s" + std::to_string(i)));
    }
    auto pq = authz::runtime::PrepareQuery(Policy());
    if (!pq.ok()) {
      std::fprintf(stderr, "%s\n", pq.error().Message().c_str());
      std::abort();
    }
    // The first pass, with size 0, fills prepared and runtime; the second fills cached and
    // cachedRuntime with size 2,000, twice the number of descriptors.
    for (size_t cache : {size_t{0}, size_t{2 * kItems}}) {
      auto rt = std::make_shared<authz::runtime::TenantRuntime>("t1", nullptr, cache);
      rt->SetQuery(*pq);
      rt->SetRoleBindings(bindings);
      rt->ReleaseInitializing();
      auto e = std::make_shared<authz::Evaluator>(true);
      e->SetRuntime("t1", rt);
      (cache ? cached : prepared) = e;
      (cache ? cachedRuntime : runtime) = rt;
    }
  }

  std::vector<APIDescriptor> descriptors;
  std::shared_ptr<security::Principal> alice = security::NewPrincipal("alice", "alice");
  std::shared_ptr<authz::Evaluator> prepared, cached;
  std::shared_ptr<authz::runtime::TenantRuntime> runtime, cachedRuntime;
};

Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

// Fails the run on an evaluation error. Denied descriptors are a normal outcome here, and their
// number is not checked.
void Check(benchmark::State& state, const Result<authz::Indices>& denied) {
  if (!denied.ok()) state.SkipWithError(denied.error().Message().c_str());
  benchmark::DoNotOptimize(denied);
}

void BM_Evaluate_Prepared(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) Check(state, f.prepared->Evaluate(Background(), "t1", f.alice.get(), f.descriptors));
  state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_Evaluate_WarmCache(benchmark::State& state) {
  Fixture& f = F();
  // This untimed pass asks the same questions once, so the timed loop finds their answers in the
  // cache.
  Check(state, f.cached->Evaluate(Background(), "t1", f.alice.get(), f.descriptors));
  for (auto _ : state) Check(state, f.cached->Evaluate(Background(), "t1", f.alice.get(), f.descriptors));
  state.SetItemsProcessed(state.iterations() * kItems);
}

// Every question compiles the policy and prepares the query anew.
void BM_Evaluate_Baseline(benchmark::State& state) {
  Fixture& f = F();
  auto modules = Policy();
  for (auto _ : state) {
    authz::Indices denied;
    for (size_t i = 0; i < f.descriptors.size(); i++) {
      // The roles come from the same runtime that the prepared benchmark uses, the one made with
      // cache size 0, so the two runs differ in how they handle the policy.
      authz::runtime::Input input{f.runtime->RoleIds(Background(), f.alice.get(), f.descriptors[i].Metadata),
                                  f.descriptors[i]};
      auto compiler = rego::CompileModules(modules, rego::RegoVersion::V0);
      auto pq = rego::PreparedEvalQuery::Prepare(*compiler, authz::runtime::kQuery);
      rego::EvalParams params;
      params.input = json::AST(*json::New(input));
      auto rs = pq->Eval(params);
      // The order of the tests protects front(): a failed or empty result counts as a denial, as
      // does the policy's default of false.
      bool allow = rs.ok() && !rs->empty() && rs->front().expressions.front().value.AsBool();
      if (!allow) denied.push_back(int64_t(i));
    }
    Check(state, denied);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

// Two iterations already compile the policy 2,000 times; the fixed count stops the library from
// adding more.
BENCHMARK(BM_Evaluate_Baseline)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Evaluate_Prepared)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Evaluate_WarmCache)->Unit(benchmark::kMillisecond);

// Prints the console report and the speed-ups against their goals.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || !r.aggregate_name.empty()) continue;
      std::string name = r.benchmark_name();
      // The library adds run options after a slash, so BM_Evaluate_Baseline/iterations:2 is stored
      // as BM_Evaluate_Baseline; a name without a slash stays whole. The three benchmarks share
      // one time unit, which lets Finalize divide these times directly.
      times_[name.substr(0, name.find('/'))] = r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ratio = [&](const char* slow, const char* fast) {
      auto a = times_.find(slow), b = times_.find(fast);
      // Gives 0.0 when one of the two did not run, for instance under a name filter.
      return a == times_.end() || b == times_.end() ? 0.0 : a->second / b->second;
    };
    std::printf("\nprepared / baseline speed-up: %.1fx (goal 20x)\n",
                ratio("BM_Evaluate_Baseline", "BM_Evaluate_Prepared"));
    std::printf("warm cache / prepared speed-up: %.1fx (goal 10x)\n",
                ratio("BM_Evaluate_Prepared", "BM_Evaluate_WarmCache"));
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
