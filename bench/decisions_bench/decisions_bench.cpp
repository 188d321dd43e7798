// Reference paths, call recording and decision records.
//   (a) NewReference over 10,000 mapping paths, beside the engine's
//       rego::ParseRef on the same texts. Goal: at least 2x faster.
//   (b) Recording 10,000 distinct misses with insertSorted, beside appending,
//       sorting and deduplicating after each call. Goal: at least 20x faster.
//   (c) LogEntryToDecision with mappings, per entry.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "decisions/decisions.h"
#include "decisions/references/references.h"
#include "eval/builtins/mocking.h"
#include "json/record.h"
#include "rego/syntax/parser.h"

namespace {

using namespace tarqo;

// Mapping paths of the shapes systems configure.
const std::vector<std::string>& Paths() {
  // The list is built once and kept, so both parsers get the same texts in the same order.
  static const auto* paths = [] {
    auto* v = new std::vector<std::string>();
    const char* shapes[] = {"result.outcome.allowed", "result.outcome.reason", "input.request.user.name",
                            R"(input.request.headers["x-user-id"])", "result.items[3].name",
                            R"(input.attributes.request.http.headers[":authority"])", "labels.id",
                            "bundles.main.revision", R"(result["decision-%d"].value)", "input.resources[%d].kind"};
    for (int i = 0; i < 10000; ++i) {
      // The modulus has to match the ten shapes above.
      std::string s = shapes[i % 10];
      size_t at = s.find("%d");
      if (at != std::string::npos) s.replace(at, 2, std::to_string(i));
      // Every third path also gets a suffix of its own: i = 18 gives
      // result["decision-18"].value.field_18. Paths with neither a suffix nor a number repeat,
      // such as i = 1 and i = 11, so the 10,000 texts are not all distinct.
      if (i % 3 == 0) s += ".field_" + std::to_string(i);
      v->push_back(std::move(s));
    }
    return v;
  }();
  return *paths;
}

void BM_NewReference(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& p : Paths()) benchmark::DoNotOptimize(references::NewReference(p, false));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Paths().size()));
}
BENCHMARK(BM_NewReference)->Unit(benchmark::kMillisecond);

void BM_EngineParseRef(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& p : Paths()) benchmark::DoNotOptimize(rego::ParseRef(p));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Paths().size()));
}
BENCHMARK(BM_EngineParseRef)->Unit(benchmark::kMillisecond);

// 10,000 distinct calls in a shuffled order.
const std::vector<apis::data::v1::MocksHttpResponse>& Calls() {
  static const auto* calls = [] {
    auto* v = new std::vector<apis::data::v1::MocksHttpResponse>();
    for (int i = 0; i < 10000; ++i) {
      // 10007 is prime and 7919 is not a multiple of it, so different i below 10007 give different
      // order numbers: i = 2 gives 15838 - 10007 = 5831. A list longer than that would bring
      // repeated numbers. The largest product, 9999 * 7919 = 79,182,081, fits an int. A quarter of
      // the calls are POST.
      v->push_back({i % 4 == 0 ? "POST" : "GET", "https://api.example/orders/" + std::to_string(i * 7919 % 10007)});
    }
    // The fixed seed gives the same order on each run with the same standard library.
    std::shuffle(v->begin(), v->end(), std::mt19937(42));
    return v;
  }();
  return *calls;
}

void BM_RecordInsertSorted(benchmark::State& state) {
  for (auto _ : state) {
    // Starts empty in each iteration; a list kept from the previous pass would already hold these
    // calls, and the loop would measure repeats.
    std::vector<apis::data::v1::MocksHttpResponse> list;
    for (const auto& c : Calls()) eval::insertSorted(list, c);
    benchmark::DoNotOptimize(list.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Calls().size()));
}
BENCHMARK(BM_RecordInsertSorted)->Unit(benchmark::kMillisecond);

void BM_RecordAppendSortDedupe(benchmark::State& state) {
  auto key = [](const apis::data::v1::MocksHttpResponse& c) { return std::tie(c.Method, c.URL); };
  for (auto _ : state) {
    std::vector<apis::data::v1::MocksHttpResponse> list;
    for (const auto& c : Calls()) {
      list.push_back(c);
      std::sort(list.begin(), list.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
      // unique drops equal neighbours, so it has to follow the sort. The calls are distinct, so
      // nothing is removed here, yet the scan is paid for after each call.
      list.erase(std::unique(list.begin(), list.end(), [&](const auto& a, const auto& b) { return key(a) == key(b); }),
                 list.end());
    }
    benchmark::DoNotOptimize(list.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Calls().size()));
}
// One pass sorts the list 10,000 times, so a single iteration is enough.
BENCHMARK(BM_RecordAppendSortDedupe)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LogEntryToDecision(benchmark::State& state) {
  // The entry goes with the mappings below: count is the string "12" while its mapping asks for an
  // integer, at asks for a date from the timestamp text, and the reason path leads to an object.
  apis::analysis::v1::LogEntry entry;
  (void)apis::analysis::v1::UnmarshalJSON(R"({
    "decision_id": "4ad1c3f0", "labels": {"id": "agent-1", "system-id": "sys-1", "system-type": "envoy"},
    "bundles": {"main": {"revision": "r42"}}, "path": "envoy/authz/allow", "timestamp": "2024-05-01T10:00:00.123Z",
    "input": {"attributes": {"request": {"http": {"method": "GET", "path": "/orders/7", "headers": {"x-user": "u1"}}}}},
    "result": {"allowed": true, "outcome": {"allowed": true, "message": "ok", "stacks": {"s1": {}}},
               "reasons": {"deny": ["quota"], "note": "n"}, "count": "12"}})",
                                           entry);
  apis::systems::v1::RuleDecisionMappings m;
  (void)json::Unmarshal(R"({"allowed": {"path": "result.allowed"}, "reason": {"path": "result.reasons"},
    "columns": [{"key": "user", "path": "input.attributes.request.http.headers[\"x-user\"]"},
                {"key": "count", "path": "result.count", "type": "integer"},
                {"key": "at", "path": "timestamp", "type": "date"}]})",
                        &m);
  // Built once outside the loop, so the timing covers the conversion of an entry and not the
  // reading of the mappings.
  const decisions::RuleMappings mappings = decisions::NewRuleMappings(m);
  for (auto _ : state) benchmark::DoNotOptimize(decisions::LogEntryToDecision(&mappings, entry));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogEntryToDecision)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
