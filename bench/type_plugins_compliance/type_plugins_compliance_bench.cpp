// An extended compliance run of a monitor policy over 1,000 inputs (each
// checked by two rules of a rules policy through a library), beside the same
// monitor evaluation without the tracer. Goal: the extended run within 2x.
//
//   build/bench/type_plugins_compliance/type_plugins_compliance_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "services/systems/validate/compliance/validation/validation.h"
#include "storage/commitlog/mocks/mock_registry.h"
#include "storage/namespace/testing/testing.h"
#include "types/types.h"
#include "utils/sprintf.h"

namespace {

using namespace tarqo;

constexpr int kInputs = 1000;

// The two functions test separate fields, so one input can match both, one or neither. The kind
// message holds the input's number and is different for each input; the size message is the same
// text each time.
constexpr const char* kLibrary = R"(package library.v1.k

kind(r) = msg { r.kind == "bad"; msg := sprintf("bad kind at %d", [r.n]) }
size(r) = msg { r.size > 10; msg := "too large" }
)";

constexpr const char* kRules = R"(package stacks.k1.rules

import data.library.v1.k

monitor[m] { m := k.kind(input) }
monitor[m] { m := k.size(input) }
)";

// Nothing is stored under data.systems, so that reference is undefined and the "not" line holds.
// The "with" clause then evaluates the rules once for each inventory item as their input.
constexpr const char* kMonitor = R"(package stacks.k1.monitor

monitoring_failure[v] {
  not data.systems.s1.none
  r := data.stacks.k1.inventory.items[_]
  v := data.stacks.k1.rules.monitor[_] with input as r
}
)";

struct Fixture {
  Context ctx = types::WithTenant(Background(), "t");
  std::shared_ptr<commitlog::mocks::MockRegistry> registry = commitlog::mocks::NewMockRegistry();
  std::shared_ptr<ns::Namespace> ns;

  Fixture() {
    std::string items = "{\"items\": [";
    for (int i = 0; i < kInputs; i++) {
      // Odd numbers are "bad" and sizes run from 0 to 19, so of 1,000 inputs 500 have a bad kind
      // and 450 are too large. As monitoring_failure is a set, it keeps 500 distinct kind messages
      // and a single "too large", 501 in all.
      items += Sprintf("%s{\"n\": %d, \"kind\": \"%s\", \"size\": %d}", i ? "," : "", i, i % 2 ? "bad" : "ok", i % 20);
    }
    items += "]}";
    // The paths mirror the Rego package names, and the tenant "t" must be the same in the context,
    // here and in NewNamespace.
    Error err = ns::testing::Populate(
        ctx, *registry, "t",
        {{"stacks/k1", {"stack", {}}},
         {"library/v1/k", {"policy", {{"lib.rego", std::string(kLibrary)}}}},
         {"stacks/k1/rules", {"policy", {{"rules.rego", std::string(kRules)}}}},
         {"stacks/k1/monitor", {"policy", {{"monitor.rego", std::string(kMonitor)}}}},
         {"stacks/k1/inventory", {"data", {{"data.json", items}}}}});
    if (err) {
      std::fprintf(stderr, "%s\n", err.Message().c_str());
      std::abort();
    }
    ns = *ns::testing::NewNamespace(ctx, registry, "t");
  }
};

// Both benchmarks use this one fixture, so they evaluate the same policies and data.
Fixture& Shared() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_MonitorWithoutTracer(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    auto r = validation::RunMonitorPolicy(f.ctx, f.ns, "stacks/k1/monitor", {}, {});
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_MonitorWithoutTracer)->Unit(benchmark::kMillisecond);

void BM_ExtendedCompliance(benchmark::State& state) {
  Fixture& f = Shared();
  auto inner = std::make_shared<validation::stackDefaultCompliance>(nullptr, "k1", "");
  // The wrapped compliance is given the paths of the rules policy and of the library, which must
  // match those populated in Fixture.
  auto extended = validation::NewExtendedCompliance(inner, {"stacks/k1/rules"}, {"library/v1/k"}, {});
  for (auto _ : state) {
    auto r = extended->Run(f.ctx, f.ns, "stacks/k1/monitor", {});
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
  // One more run after the timed loop supplies the violation count, so reading it costs no
  // measured time. If the run fails, the counter is left out.
  auto r = extended->Run(f.ctx, f.ns, "stacks/k1/monitor", {});
  if (r.ok()) state.counters["violations"] = static_cast<double>(r->Violations.Len());
}
BENCHMARK(BM_ExtendedCompliance)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
