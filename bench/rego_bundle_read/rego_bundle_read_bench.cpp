// Reading policy bundles whose data comes in many small files.
//
// "read/files/N": a bundle of N "d/<i>/data.json" members (a small object
// each, about 16 bytes compressed a member) read with rego::bundle::Read.
// Each file is merged into the data read before it in place, so the time
// grows with N and not with N²: merging a copy of everything read so far
// per file took 5.4 s at 10,000 members and did not end within 300 s at
// 100,000, where the reference agent reads the bundle in 2.4 s. Goal: linear,
// 100,000 members well within the reference's time; first run 0.10 s and
// 1.16 s (load 20 on 8 cores).
//
//   build/bench/rego_bundle_read/rego_bundle_read_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "cli/archive.h"
#include "rego/bundle/bundle.h"

namespace {

std::string ManyDataFiles(int n) {
  std::vector<tarqo::clitest::TarEntry> members;
  members.reserve(n);
  for (int i = 0; i < n; i++)
    members.push_back({"d/" + std::to_string(i) + "/data.json", tarqo::clitest::File,
                       R"({"id":)" + std::to_string(i) + R"(,"name":"item-)" + std::to_string(i) + R"("})"});
  return tarqo::clitest::TarGz(members);
}

void ReadManyFiles(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string bundle = ManyDataFiles(n);
  for (auto _ : state) {
    auto b = rego::bundle::Read(bundle);
    if (!b.ok() || b->data.Get(rego::Value::String("d"))->value.Len() != static_cast<size_t>(n)) std::abort();
    benchmark::DoNotOptimize(b);
  }
  state.counters["archive_bytes"] = static_cast<double>(bundle.size());
}
BENCHMARK(ReadManyFiles)->Name("read/files")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
