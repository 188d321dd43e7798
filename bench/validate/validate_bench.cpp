// The table of a large tests answer (printAllTests) beside writing the same
// cells with the bare tab writer, and the discovered drafts of a worktree of
// many policy files (scanModules and the reads) beside a plain recursive walk
// reading the same files. Output goes to a sink that drops it.
//
//   build/bench/validate/validate_bench [--benchmark_repetitions=5]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <streambuf>
#include <string>

#include "services/tarqo-cli/cmd/validate/internal.h"
#include "tabwriter/tabwriter.h"
#include "utils/sprintf.h"

namespace {

namespace fs = std::filesystem;
using namespace tarqo;

// Both overrides report full success, the character or the whole count. Any failure would set
// badbit on the stream, and later writes would be skipped instead of timed.
class NullBuf : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

constexpr int kTests = 50000;

// One section of kTests results in a shuffled name order.
const std::string& TestsBody() {
  static const std::string body = [] {
    std::string b = R"({"result":{"pkg":{"all":[)";
    for (int i = 0; i < kTests; i++) {
      // 7919 shares no factor with 50000, so n takes each value from 0 to 49999 once: i = 1 gives
      // 7919, i = 7 gives 55433 % 50000 = 5433. The product stays within int up to a kTests of
      // about 271,000.
      int n = (i * 7919) % kTests;
      if (i) b += ',';
      b += Sprintf(R"({"location":{"file":"policies/p%d.rego","row":%d,"col":1},"package":"data.p%d","name":"test_%06d",)"
                   R"("fail":%s,%s"duration":%d})",
                   n % 97, n % 500, n % 97, n, n % 5 ? "false" : "true", n % 11 ? "" : R"("error":"eval error",)",
                   n * 1013);
    }
    return b + "]}}}";
  }();
  return body;
}

void BM_PrintAllTests(benchmark::State& state) {
  const std::string& body = TestsBody();
  NullBuf null;
  // std::cout is global and null lives on this stack, so the old buffer must be back before
  // returning; otherwise later output would go through a destroyed object.
  std::streambuf* old = std::cout.rdbuf(&null);
  validate::TestsParams params;
  for (auto _ : state) validate::printAllTests(body, "all", params);
  std::cout.rdbuf(old);
}
BENCHMARK(BM_PrintAllTests)->Unit(benchmark::kMillisecond);

// Rows are formatted before the timed loop, already in name order, so only column layout and
// writing are measured, not JSON decoding or sorting.
void BM_BareTabWriter(benchmark::State& state) {
  std::vector<std::string> lines;
  lines.push_back("NAME\tPASS\tDURATION\tLOCATION\tERROR\n");
  for (int n = 0; n < kTests; n++) {
    lines.push_back(Sprintf("test_%06d\t%s\t%s\tpolicies/p%d.rego %d:1\t%s\n", n, n % 5 ? "true" : "false",
                            Duration(int64_t(n) * 1013).String(), n % 97, n % 500, n % 11 ? "  -" : "eval error"));
  }
  NullBuf null;
  std::ostream out(&null);
  for (auto _ : state) {
    tabwriter::Writer w(out, 0, 4, 3, ' ', 0);
    for (const std::string& line : lines) w.Write(line);
    w.Flush();
  }
}
BENCHMARK(BM_BareTabWriter)->Unit(benchmark::kMillisecond);

constexpr int kFiles = 10000;
// Set only after the whole tree is written; it stays empty when the filter runs no benchmark that
// needs the tree.
std::string gWorktree;  // removed at the end once made

// A worktree of kFiles policy files in 100 directories of 10 sub-directories.
const std::string& Worktree() {
  static const std::string root = [] {
    std::string dir = (fs::temp_directory_path() / ("tarqo-validate-bench-" + std::to_string(getpid()))).string();
    for (int i = 0; i < kFiles; i++) {
      // i = 1234 gives d34/s4/m01234.rego. The last digit of i % 100 is i % 10, so each d
      // directory holds one s directory with 100 files.
      fs::path p = fs::path(dir) / Sprintf("d%02d/s%d/m%05d.rego", i % 100, i % 10, i);
      fs::create_directories(p.parent_path());
      // The temporary stream closes at the end of the statement, so each file is flushed before
      // the next is made.
      std::ofstream(p) << Sprintf("package d%02d.s%d.m%05d\n\nallow { input.n == %d }\n", i % 100, i % 10, i, i);
    }
    gWorktree = dir;
    return dir;
  }();
  return root;
}

void BM_DiscoveredDrafts(benchmark::State& state) {
  const std::string& root = Worktree();
  validate::systemStack entry{"S1", false, ""};
  validate::TestsParams params;
  for (auto _ : state) {
    auto drafts = validate::discoveredDrafts(root, entry, params);
    // The count guards the comparison: a run that missed files would look faster than the plain
    // walk.
    if (!drafts.ok() || (*drafts)->size() != kFiles) state.SkipWithError("wrong drafts");
    benchmark::DoNotOptimize(drafts);
  }
}
BENCHMARK(BM_DiscoveredDrafts)->Unit(benchmark::kMillisecond);

// Contents are kept in a map by path, so the baseline pays for reading, storing and ordering too.
void BM_PlainWalk(benchmark::State& state) {
  const std::string& root = Worktree();
  for (auto _ : state) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file() || e.path().extension() != ".rego") continue;
      std::ifstream in(e.path(), std::ios::binary);
      files[e.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    if (files.size() != kFiles) state.SkipWithError("wrong files");
    benchmark::DoNotOptimize(files);
  }
}
BENCHMARK(BM_PlainWalk)->Unit(benchmark::kMillisecond);

}  // namespace

// Written out because both worktree benchmarks share one tree, which can go only after the last of
// them has run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!gWorktree.empty()) fs::remove_all(gWorktree);
  return 0;
}
