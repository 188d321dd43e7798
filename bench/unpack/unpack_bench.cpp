// Hostile archives refused by the unpack budget, for each reader of them
// (run one alone, --benchmark_filter, for its own peak_MB):
//   hostile/unpack_members, hostile/bundle_members: 400,000 empty members,
//     once unpacked whole by `get system-type --unpack` (44 s, exit 0);
//     refused at the 100,001st.
//   hostile/scan_sparse: a package of one GNU sparse member declared at
//     6 GiB, once 1.1 GB and "out of memory" in the type-package scanner;
//     refused at its header.
//   hostile/scan_members: the 400,000 members through the scanner.
// Goals: each under 100 MB of peak memory; unpack_members and the scans
// under 1 s; bundle_members writes the 100,000 files a bundle may hold
// before it refuses the next, under 10 s.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "cli/archive.h"
#include "services/systems/configurator/templates/scanner.h"
#include "services/tarqo-cli/cmd/get/internal.h"
#include "services/tarqo-cli/cmd/link/content/bundle.h"

namespace {

using namespace tarqo;

const std::string& ManyMembers() {
  static const auto* gz =
      new std::string(clitest::GzipOfRepeats("", clitest::TarHeader("m", 0), 400000, std::string(1024, '\0')));
  return *gz;
}

const std::string& SparseMember() {
  static const auto* gz =
      new std::string(clitest::GzipOfRepeats(clitest::GnuSparseTar("big.rego", int64_t{6} << 30), "", 0, ""));
  return *gz;
}

void PeakMB(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_MB"] = static_cast<double>(usage.ru_maxrss) / 1024;
}

std::string Dir() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/tarqo-unpack-bench-XXXXXX";
  return mkdtemp(pattern.data());
}

void BM_UnpackMembers(benchmark::State& state) {
  const std::string dir = Dir();
  for (auto _ : state) {
    if (!get::Unpack(ManyMembers(), dir)) state.SkipWithError("not refused");
  }
  std::filesystem::remove_all(dir);
  PeakMB(state);
}
BENCHMARK(BM_UnpackMembers)->Name("hostile/unpack_members")->Unit(benchmark::kMillisecond);

void BM_BundleMembers(benchmark::State& state) {
  const std::string dir = Dir();
  for (auto _ : state) {
    if (!link::content::UnpackBundle(ManyMembers(), dir + "/bundle", true)) state.SkipWithError("not refused");
  }
  std::filesystem::remove_all(dir);
  PeakMB(state);
}
BENCHMARK(BM_BundleMembers)->Name("hostile/bundle_members")->Unit(benchmark::kMillisecond);

void Scan(benchmark::State& state, const std::string& package) {
  for (auto _ : state) {
    auto scanner = templates::NewFileStreamScanner(std::make_shared<StringReader>(package));
    Error err = scanner->Scan([](const std::string&, std::string_view) { return Error(); });
    if (!err) state.SkipWithError("not refused");
  }
  PeakMB(state);
}

void BM_ScanSparse(benchmark::State& state) { Scan(state, SparseMember()); }
BENCHMARK(BM_ScanSparse)->Name("hostile/scan_sparse")->Unit(benchmark::kMillisecond);

void BM_ScanMembers(benchmark::State& state) { Scan(state, ManyMembers()); }
BENCHMARK(BM_ScanMembers)->Name("hostile/scan_members")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
