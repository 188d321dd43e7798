// Unified diff of two 20,000-line files with 1% of the lines changed, beside
// GNU `diff -u` on the same files. Ours is timed both on texts in memory and
// with reading the two files, as diff must; diff's time includes starting
// its process, shown alone by the spawn of /bin/true. Goal: within 2x of diff.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../spawn.h"
#include "udiff/udiff.h"

namespace {

struct Files {
  std::string dir, from, to, fromText, toText;
};

const Files& Fixture() {
  static const Files* f = [] {
    auto* f = new Files();
    char tmpl[] = "/tmp/udiff-bench-XXXXXX";
    f->dir = mkdtemp(tmpl);
    f->from = f->dir + "/from.rego";
    f->to = f->dir + "/to.rego";
    std::mt19937 rng(41);
    std::vector<std::string> lines;
    for (int i = 0; i < 20000; i++) {
      lines.push_back("allow_" + std::to_string(i) + " { input.user == \"u" + std::to_string(rng() % 100000) +
                      "\"; input.method == \"GET\" }\n");
    }
    for (const auto& l : lines) f->fromText += l;
    for (int c = 0; c < 200; c++) lines[rng() % lines.size()] = "changed_" + std::to_string(c) + " { false }\n";
    for (const auto& l : lines) f->toText += l;
    std::ofstream(f->from, std::ios::binary) << f->fromText;
    std::ofstream(f->to, std::ios::binary) << f->toText;
    return f;
  }();
  return *f;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string s(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  return s;
}

void BM_Unified(benchmark::State& state) {
  const Files& f = Fixture();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string d = udiff::Unified("from.rego", "to.rego", f.fromText, f.toText);
    bytes = d.size();
    benchmark::DoNotOptimize(d);
  }
  state.counters["diff_bytes"] = static_cast<double>(bytes);
}

void BM_UnifiedWithFileReads(benchmark::State& state) {
  const Files& f = Fixture();
  for (auto _ : state) {
    std::string a = ReadFile(f.from), b = ReadFile(f.to);
    std::string d = udiff::Unified(f.from, f.to, a, b);
    benchmark::DoNotOptimize(d);
  }
}

void BM_GnuDiffU(benchmark::State& state) {
  const Files& f = Fixture();
  // diff exits with 1 when the files differ.
  tarqo::bench::SpawnEach(state, {"/usr/bin/diff", "-u", f.from, f.to}, {}, 1);
}

void BM_SpawnTrue(benchmark::State& state) { tarqo::bench::SpawnEach(state, {"/bin/true"}, {}); }

BENCHMARK(BM_Unified)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnifiedWithFileReads)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GnuDiffU)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SpawnTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
