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
//
// The folders and names of `get system-type --unpack`:
//   hostile/unpack_deep: one member 2,000 folders deep (about 150 bytes),
//     once 45 s; unpacked whole, every folder opened from its parent.
//   hostile/unpack_deep_members: 60 members 8,000 folders deep (2.5 KB),
//     once 3.8 GB (and std::bad_alloc through the library); refused at the
//     first, whose path is over the system's limit.
//   hostile/unpack_folders: 300,000 directory entries (1.4 MB), once
//     300,000 folders in 29 s; refused at the 100,001st folder.
//   hostile/unpack_deep_files: 6,000 files each 20 folders deep, once
//     120,001 folders; refused the same way.
//   unpack/over_another: 6,001 files unpacked over 6,000 of an older
//     version, each taking its place in one step.
// Goals: each under 100 MB of peak memory; unpack_deep under 1 s, the
// refusals under 2 s.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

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

// A package of the entries, each a folder (name ending in "/") or a file.
std::string Package(const std::vector<std::string>& names) {
  std::vector<clitest::TarEntry> entries;
  entries.reserve(names.size());
  for (const std::string& n : names) {
    entries.push_back({n, n.back() == '/' ? clitest::Dir : clitest::File, n.back() == '/' ? "" : "x"});
  }
  return clitest::TarGz(entries);
}

const std::string& Deep() {
  static const auto* gz = [] {
    std::string name;
    for (int i = 0; i < 2000; i++) name += "d/";
    return new std::string(Package({name + "f"}));
  }();
  return *gz;
}

const std::string& DeepMembers() {
  static const auto* gz = [] {
    std::string deep;
    for (int i = 0; i < 8000; i++) deep += "d/";
    std::vector<std::string> names;
    for (int i = 0; i < 60; i++) names.push_back(deep + std::to_string(i));
    return new std::string(Package(names));
  }();
  return *gz;
}

const std::string& ManyFolders() {
  static const auto* gz = [] {
    std::vector<std::string> names;
    for (int i = 0; i < 300000; i++) names.push_back("d" + std::to_string(i) + "/");
    return new std::string(Package(names));
  }();
  return *gz;
}

const std::string& DeepFiles() {
  static const auto* gz = [] {
    std::vector<std::string> names;
    for (int i = 0; i < 6000; i++) {
      std::string n = "f" + std::to_string(i);
      for (int d = 0; d < 19; d++) n += "/x";
      names.push_back(n + "/p.rego");
    }
    return new std::string(Package(names));
  }();
  return *gz;
}

std::string Version(const std::string& text, int files) {
  std::vector<clitest::TarEntry> entries;
  for (int i = 0; i < files; i++) {
    entries.push_back({"policies/d" + std::to_string(i % 20) + "/p" + std::to_string(i) + ".rego", clitest::File, text});
  }
  return clitest::TarGz(entries);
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

void BM_UnpackDeep(benchmark::State& state) {
  const std::string dir = Dir();
  for (auto _ : state) {
    if (Error err = get::Unpack(Deep(), dir)) state.SkipWithError(err.Message().c_str());
    state.PauseTiming();
    std::filesystem::remove_all(dir + "/d");
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
  PeakMB(state);
}
BENCHMARK(BM_UnpackDeep)->Name("hostile/unpack_deep")->Unit(benchmark::kMillisecond);

void Refused(benchmark::State& state, const std::string& package) {
  const std::string dir = Dir();
  for (auto _ : state) {
    if (!get::Unpack(package, dir)) state.SkipWithError("not refused");
  }
  std::filesystem::remove_all(dir);
  PeakMB(state);
}

void BM_UnpackDeepMembers(benchmark::State& state) { Refused(state, DeepMembers()); }
BENCHMARK(BM_UnpackDeepMembers)->Name("hostile/unpack_deep_members")->Unit(benchmark::kMillisecond);

void BM_UnpackFolders(benchmark::State& state) { Refused(state, ManyFolders()); }
BENCHMARK(BM_UnpackFolders)->Name("hostile/unpack_folders")->Unit(benchmark::kMillisecond);

void BM_UnpackDeepFiles(benchmark::State& state) { Refused(state, DeepFiles()); }
BENCHMARK(BM_UnpackDeepFiles)->Name("hostile/unpack_deep_files")->Unit(benchmark::kMillisecond);

void BM_UnpackOverAnother(benchmark::State& state) {
  const std::string dir = Dir();
  static const std::string older = Version("package old\n", 6000), newer = Version("package new\n", 6001);
  for (auto _ : state) {
    state.PauseTiming();
    if (get::Unpack(older, dir)) state.SkipWithError("older not unpacked");
    state.ResumeTiming();
    if (Error err = get::Unpack(newer, dir)) state.SkipWithError(err.Message().c_str());
  }
  std::filesystem::remove_all(dir);
  PeakMB(state);
}
BENCHMARK(BM_UnpackOverAnother)->Name("unpack/over_another")->Unit(benchmark::kMillisecond);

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
