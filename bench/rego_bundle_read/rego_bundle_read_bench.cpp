// Reading policy bundles: many small data files, many keys in one, and
// hostile bundles that inflate far beyond their size.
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
// "keys/N": one "data.json" of N top-level keys, read, activated (what the
// check runner and the data-source filter do) and merged as `vet` merges
// bundle data (MergeData). Every merge finds members by key: 100,000 keys
// merged by scanning the keys merged so far were still merging after 200 s
// (the reference agent answers in 1.4 s). Goal: linear, each step well
// under a second at 100,000.
//
// "refuse/...": bundles a few kilobytes or megabytes large that inflate to
// gigabytes, each read in a child process whose peak resident memory is
// reported (peak_rss_mb): four members of 1 GiB of zeros (5 MB as built
// here from repeated deflate blocks; they took 5.3 GB when every member's
// bytes were kept), and a "data.json" of 25 million zeros (66 KB here, 1.7
// GB parsed). Both must be refused for the bundle's budget, "bundle
// exceeded max size (1073741824 bytes)", well under 2 GB; first run 2.3 s
// at 12 MB and 1.6 s at 582 MB (what the values parsed before the budget
// ran out take).
//
//   build/bench/rego_bundle_read/rego_bundle_read_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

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

// Reads the bundle in a child process: whether it was refused with `want`
// in the error, and the child's peak resident memory in MB.
bool RefusedInChild(const std::string& bundle, const std::string& want, double* peakMB) {
  pid_t pid = fork();
  if (pid == 0) {
    auto b = rego::bundle::Read(bundle);
    _exit(!b.ok() && b.error().Message().find(want) != std::string::npos ? 0 : 1);
  }
  int status = 0;
  rusage u{};
  if (pid < 0 || wait4(pid, &status, 0, &u) != pid) return false;
  *peakMB = static_cast<double>(u.ru_maxrss) / 1024.0;  // KiB
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void Refuse(benchmark::State& state, const std::string& bundle, const std::string& want) {
  double peak = 0;
  for (auto _ : state) {
    if (!RefusedInChild(bundle, want, &peak)) {
      state.SkipWithError("the bundle was not refused for its size");
      break;
    }
  }
  state.counters["archive_bytes"] = static_cast<double>(bundle.size());
  state.counters["peak_rss_mb"] = peak;
}

// Four members of 1 GiB of zeros, built without compressing them.
void RefuseZeroMembers(benchmark::State& state) {
  using namespace tarqo::clitest;
  constexpr uint64_t kGiB = uint64_t(1) << 30;
  const std::string zeros(65536, '\0');
  std::vector<std::pair<std::string, size_t>> runs;
  for (int i = 0; i < 4; i++) {
    runs.emplace_back(TarHeader("z/" + std::to_string(i) + ".bin", kGiB), 1);
    runs.emplace_back(zeros, kGiB / zeros.size());
  }
  runs.emplace_back(std::string(1024, '\0'), 1);
  Refuse(state, GzipOfRuns(runs), "bundle exceeded max size (1073741824 bytes)");
}
BENCHMARK(RefuseZeroMembers)->Name("refuse/zero_members")->Unit(benchmark::kMillisecond)->Iterations(1);

// "[0,0,...,0]": 25 million zeros, two bytes each.
void RefuseZeroNumbers(benchmark::State& state) {
  using namespace tarqo::clitest;
  std::string chunk;
  for (int i = 0; i < 32768; i++) chunk += ",0";
  const size_t count = 763;  // 32768 zeros each
  const uint64_t size = 2 + chunk.size() * count + 1;
  std::string tail = "]" + std::string((512 - size % 512) % 512, '\0') + std::string(1024, '\0');
  Refuse(state, GzipOfRuns({{TarHeader("data.json", size) + "[0", 1}, {chunk, count}, {tail, 1}}),
         "bundle load failed on /data.json: bundle exceeded max size (1073741824 bytes)");
}
BENCHMARK(RefuseZeroNumbers)->Name("refuse/zero_numbers")->Unit(benchmark::kMillisecond)->Iterations(1);

std::string ManyKeys(int n) {
  std::string data = "{";
  for (int i = 0; i < n; i++) data += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  data += "}";
  return tarqo::clitest::TarGz({{"data.json", tarqo::clitest::File, data}});
}

void Keys(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string archive = ManyKeys(n);
  double readMs = 0, activateMs = 0, mergeMs = 0;
  auto ms = [](auto since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
  };
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    auto b = rego::bundle::Read(archive);
    if (!b.ok() || b->data.Len() != static_cast<size_t>(n)) std::abort();
    readMs += ms(t);
    t = std::chrono::steady_clock::now();
    auto act = rego::bundle::Activate({{"b", &*b}});
    if (!act.ok()) std::abort();
    activateMs += ms(t);
    t = std::chrono::steady_clock::now();
    rego::Value merged;
    if (!rego::bundle::MergeData(rego::Value::Object({}), b->data, &merged) || merged.Len() != b->data.Len())
      std::abort();
    mergeMs += ms(t);
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["read_ms"] = readMs / runs;
  state.counters["activate_ms"] = activateMs / runs;
  state.counters["merge_ms"] = mergeMs / runs;
}
BENCHMARK(Keys)->Name("keys")->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
