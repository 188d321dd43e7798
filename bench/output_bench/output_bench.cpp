// The printers of the command line over generated `get systems` answers of
// 1, 10 and 50 MB: indented JSON (Printj), YAML (Printj2y) and the table of
// PrintResults. Output goes to a stream that drops it; throughput is counted
// in bytes of the answer. Each printer should pass 100 MB/s and stay linear:
// the 50 MB answer within 1.2 times fifty times the 1 MB one.
//
//   build/bench/output_bench/output_bench [--benchmark_filter=Printj/50]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <random>
#include <streambuf>
#include <string>
#include <vector>

#include "services/tarqo-cli/cmd/cmdutil/output.h"

namespace {

using namespace tarqo;

// A list of systems as the service answers it: texts (some with characters
// that JSON output escapes), numbers, booleans, nested objects and lists.
std::string MakeAnswer(size_t target) {
  // The fixed seed gives a build the same answer on each run, so timings of separate runs compare.
  // r(n) yields 0 to n - 1 and needs n above zero.
  std::mt19937_64 rng(42);
  auto r = [&](uint64_t n) { return rng() % n; };
  static const char* types[] = {"kubernetes", "envoy", "terraform", "custom", "entitlements"};
  std::string out = "{\"request_id\":\"a1b2c3\",\"result\":[";
  // The size is checked before each record, so the text passes the target by at most one record
  // and the closing brackets.
  for (size_t i = 0; out.size() < target; i++) {
    if (i) out += ',';
    // The modulus keeps the ids from rising with i: the first is 1000000007, the hundredth
    // 100000000700 - 99999999977 = 723. Sorting by id and by position thus differ.
    std::string id = std::to_string(1000000007ull * (i + 1) % 99999999977ull);
    out += "{\"id\":\"" + id + "\",\"name\":\"system-" + std::to_string(i) + "\",\"type\":\"";
    out += types[r(5)];
    out += "\",\"description\":\"Policies for the <" + std::to_string(r(100)) +
           "> cluster & its \\\"edge\\\" proxies \\u00e9t\\u00e9\",";
    out += "\"read_only\":" + std::string(r(2) ? "true" : "false");
    out += ",\"minimum_opa_version\":\"0." + std::to_string(r(60)) + ".0\"";
    // big is 2^53 + 1, which a double cannot hold: it would round to 9007199254740992.
    out += ",\"deployment_parameters\":{\"namespace\":\"ns-" + std::to_string(r(50)) +
           "\",\"timeout\":" + std::to_string(r(100000)) + ".25,\"replicas\":" + std::to_string(r(9)) +
           ",\"big\":9007199254740993}";
    out += ",\"labels\":[";
    // n is drawn once, in the loop's initializer, so a record has 0 to 4 labels and the empty list
    // occurs too.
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

// With no put area set, single characters reach overflow and runs of them xsputn. Both report
// success; a short count or eof would set badbit on the stream, and later output would be skipped.
class NullBuf : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Builds each size once and keeps it. The array has 51 slots, so mb must lie in 0 to 50.
const std::string& Answer(int mb) {
  static std::string answers[51];
  std::string& a = answers[mb];
  if (a.empty()) a = MakeAnswer(static_cast<size_t>(mb) << 20);
  return a;
}

template <class F>
void Run(benchmark::State& state, F print) {
  // Fetched ahead of the loop, so generating the answer is not timed.
  const std::string& answer = Answer(static_cast<int>(state.range(0)));
  NullBuf null;
  // std::cout must get its own buffer back before null goes out of scope, or it would point at a
  // dead object and the console report would be lost.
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

// The argument is the size in MB. GoalReporter relies on the millisecond unit, and UseRealTime
// bases the reported rate on wall time.
BENCHMARK(BM_Printj)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Printj2y)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Table)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints each printer's figures against the goals after the usual report.
class GoalReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Aggregates such as the mean of repetitions are left out; of several repetitions the last
      // one stays in the map.
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      std::string name = r.run_name.function_name;
      int mb = std::stoi(r.run_name.args);
      // The adjusted time is that of one iteration, in the benchmark's own unit.
      double seconds = r.GetAdjustedRealTime() / 1e3;  // milliseconds
      perByte_[name][mb] = seconds / static_cast<double>(Answer(mb).size());
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nGoals: at least 100 MB/s; 50 MB within 1.2x of 50 times 1 MB.\n");
    for (const auto& [name, byMB] : perByte_) {
      std::printf("%-12s", name.c_str());
      for (const auto& [mb, perByte] : byMB) std::printf("  %2d MB: %6.1f MB/s", mb, 1.0 / perByte / (1 << 20));
      // Sizes are already divided out, so 4 ms for 1 MB and 220 ms for 50 MB give about 220 / (50
      // * 4) = 1.10x. A filter may have left out either size, hence the two checks.
      if (byMB.count(1) && byMB.count(50)) std::printf("  50 MB / 1 MB per byte: %.2fx", byMB.at(50) / byMB.at(1));
      std::printf("\n");
    }
  }

 private:
  std::map<std::string, std::map<int, double>> perByte_;
};

}  // namespace

// The goals are only printed; missing one does not change the exit status.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  GoalReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
