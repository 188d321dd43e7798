// The printers of the command line over generated `get systems` answers of
// 1, 10 and 50 MB: indented JSON (Printj), YAML (Printj2y) and the table of
// PrintResults. Output goes to a stream that drops it; throughput is counted
// in bytes of the answer. Each printer should pass 100 MB/s and stay linear:
// the 50 MB answer within 1.2 times fifty times the 1 MB one.
//
//   build/bench/output_bench/output_bench [--benchmark_filter=Printj/50]
#include <benchmark/benchmark.h>

#include <iostream>
#include <random>
#include <streambuf>
#include <string>

#include "services/tarqo-cli/cmd/cmdutil/output.h"
#include "json/decode.h"

namespace {

using namespace tarqo;

// A list of systems as the service answers it: texts (some with characters
// that JSON output escapes), numbers, booleans, nested objects and lists.
std::string MakeAnswer(size_t target) {
  std::mt19937_64 rng(42);
  auto r = [&](uint64_t n) { return rng() % n; };
  static const char* types[] = {"kubernetes", "envoy", "terraform", "custom", "entitlements"};
  std::string out = "{\"request_id\":\"a1b2c3\",\"result\":[";
  for (size_t i = 0; out.size() < target; i++) {
    if (i) out += ',';
    std::string id = std::to_string(1000000007ull * (i + 1) % 99999999977ull);
    out += "{\"id\":\"" + id + "\",\"name\":\"system-" + std::to_string(i) + "\",\"type\":\"";
    out += types[r(5)];
    out += "\",\"description\":\"Policies for the <" + std::to_string(r(100)) +
           "> cluster & its \\\"edge\\\" proxies \\u00e9t\\u00e9\",";
    out += "\"read_only\":" + std::string(r(2) ? "true" : "false");
    out += ",\"minimum_opa_version\":\"0." + std::to_string(r(60)) + ".0\"";
    out += ",\"deployment_parameters\":{\"namespace\":\"ns-" + std::to_string(r(50)) +
           "\",\"timeout\":" + std::to_string(r(100000)) + ".25,\"replicas\":" + std::to_string(r(9)) +
           ",\"big\":9007199254740993}";
    out += ",\"labels\":[";
    for (uint64_t k = 0, n = r(5); k < n; k++) {
      if (k) out += ',';
      out += "\"label-" + std::to_string(r(1000)) + "\"";
    }
    out += "],\"errors\":{\"agent-" + std::to_string(i) + "\":{\"waiting\":false,\"errors\":[]}}";
    out += ",\"created_at\":\"2024-03-05T07:03:09.12Z\",\"created_by\":\"user@example.com\",\"score\":" +
           std::to_string(r(1000)) + "." + std::to_string(r(1000)) + "}";
  }
  return out + "]}";
}

class NullBuf : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

const std::string& Answer(int mb) {
  static std::string answers[51];
  std::string& a = answers[mb];
  if (a.empty()) a = MakeAnswer(static_cast<size_t>(mb) << 20);
  return a;
}

template <class F>
void Run(benchmark::State& state, F print) {
  const std::string& answer = Answer(static_cast<int>(state.range(0)));
  NullBuf null;
  std::streambuf* old = std::cout.rdbuf(&null);
  for (auto _ : state) print(answer);
  std::cout.rdbuf(old);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(answer.size()));
}

void BM_Printj(benchmark::State& state) {
  Run(state, [](const std::string& a) { cmdutil::Printj(a, "result"); });
}

void BM_Printj2y(benchmark::State& state) {
  Run(state, [](const std::string& a) { cmdutil::Printj2y(a, "result"); });
}

void BM_Table(benchmark::State& state) {
  Run(state, [](const std::string& a) {
    cmdutil::PrintResults("table", a, "result", cmdutil::SortByField("name"), {"ID", "NAME", "TYPE", "DESCRIPTION"},
                          [](const cmdutil::ResultItem& s) -> std::optional<cmdutil::Row> {
                            return cmdutil::Row{s.Get("id").str, s.Get("name").str, s.Get("type").str,
                                                s.Get("description").str};
                          });
  });
}

BENCHMARK(BM_Printj)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Printj2y)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Table)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
namespace {
void BM_DecodeOnly(benchmark::State& state) {
  Run(state, [](const std::string& a) { auto v = tarqo::json::DecodeText(jsonquery::Get(a, "result").raw); benchmark::DoNotOptimize(v); });
}
BENCHMARK(BM_DecodeOnly)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();
}
