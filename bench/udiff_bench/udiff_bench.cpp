// Unified diff of two 20,000-line files with 1% of the lines changed, beside
// GNU `diff -u` on the same files. Ours is timed both on texts in memory and
// with reading the two files, as diff must; diff's time includes starting
// its process, shown alone by the spawn of /bin/true. Goal: within 2x of diff.
//
// Then hostile texts, which the search's bound keeps to seconds at most:
// a template of three rules against a service module of N distinct lines
// (with an unbounded search 120,000 lines took 11 s, 600,000 over 300 s), N
// distinct rules on both sides (60,000 took 11 s), and N lines of three
// kinds in random order on both sides (60,000 took 6.4 s), where no line is
// found on one side only and the bound itself must end the search. diff -u
// runs beside each.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../spawn.h"
#include "udiff/udiff.h"

namespace {

struct Files {
  std::string dir, from, to, fromText, toText;
};

// The two texts written to files in a folder of their own.
Files* Written(std::string fromText, std::string toText) {
  auto* f = new Files();
  char tmpl[] = "/tmp/udiff-bench-XXXXXX";
  f->dir = mkdtemp(tmpl);
  f->from = f->dir + "/from.rego";
  f->to = f->dir + "/to.rego";
  f->fromText = std::move(fromText);
  f->toText = std::move(toText);
  std::ofstream(f->from, std::ios::binary) << f->fromText;
  std::ofstream(f->to, std::ios::binary) << f->toText;
  return f;
}

const Files& Fixture() {
  static const Files* f = [] {
    std::mt19937 rng(41);
    std::vector<std::string> lines;
    for (int i = 0; i < 20000; i++) {
      lines.push_back("allow_" + std::to_string(i) + " { input.user == \"u" + std::to_string(rng() % 100000) +
                      "\"; input.method == \"GET\" }\n");
    }
    std::string from, to;
    for (const auto& l : lines) from += l;
    for (int c = 0; c < 200; c++) lines[rng() % lines.size()] = "changed_" + std::to_string(c) + " { false }\n";
    for (const auto& l : lines) to += l;
    return Written(std::move(from), std::move(to));
  }();
  return *f;
}

std::string DistinctRules(const std::string& stem, int64_t n) {
  std::string s;
  for (int64_t i = 0; i < n; i++) {
    s += stem + std::to_string(i) + " { input.user == \"u" + std::to_string(i * 7919 % 1000003) + "\" }\n";
  }
  return s;
}

enum class Hostile { LongModule, DistinctRules, FewKinds };

const Files& HostileFixture(Hostile kind, int64_t n) {
  static std::map<std::pair<Hostile, int64_t>, const Files*> made;
  const Files*& f = made[{kind, n}];
  if (f != nullptr) return *f;
  switch (kind) {
    case Hostile::LongModule:
      f = Written("allow { input.a }\ndeny { input.b }\nwarn { input.c }\n", DistinctRules("rule_", n));
      break;
    case Hostile::DistinctRules:
      f = Written(DistinctRules("template_", n), DistinctRules("system_", n));
      break;
    case Hostile::FewKinds: {
      std::mt19937 rng(17);
      const char* kinds[] = {"}\n", "\n", "\tx := 1\n"};
      std::string from, to;
      for (int64_t i = 0; i < n; i++) from += kinds[rng() % 3], to += kinds[rng() % 3];
      f = Written(std::move(from), std::move(to));
      break;
    }
  }
  return *f;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string s(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  return s;
}

void UnifiedOf(benchmark::State& state, const Files& f) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::string d = udiff::Unified("from.rego", "to.rego", f.fromText, f.toText);
    bytes = d.size();
    benchmark::DoNotOptimize(d);
  }
  state.counters["diff_bytes"] = static_cast<double>(bytes);
}

void BM_Unified(benchmark::State& state) { UnifiedOf(state, Fixture()); }

void BM_UnifiedWithFileReads(benchmark::State& state) {
  const Files& f = Fixture();
  for (auto _ : state) {
    std::string a = ReadFile(f.from), b = ReadFile(f.to);
    std::string d = udiff::Unified(f.from, f.to, a, b);
    benchmark::DoNotOptimize(d);
  }
}

// diff exits with 1 when the files differ.
void GnuDiffOf(benchmark::State& state, const Files& f) {
  tarqo::bench::SpawnEach(state, {"/usr/bin/diff", "-u", f.from, f.to}, {}, 1);
}

void BM_GnuDiffU(benchmark::State& state) { GnuDiffOf(state, Fixture()); }

void BM_SpawnTrue(benchmark::State& state) { tarqo::bench::SpawnEach(state, {"/bin/true"}, {}); }

void BM_LongModule(benchmark::State& state) { UnifiedOf(state, HostileFixture(Hostile::LongModule, state.range(0))); }
void BM_LongModuleGnuDiffU(benchmark::State& state) {
  GnuDiffOf(state, HostileFixture(Hostile::LongModule, state.range(0)));
}
void BM_DistinctRules(benchmark::State& state) {
  UnifiedOf(state, HostileFixture(Hostile::DistinctRules, state.range(0)));
}
void BM_DistinctRulesGnuDiffU(benchmark::State& state) {
  GnuDiffOf(state, HostileFixture(Hostile::DistinctRules, state.range(0)));
}
void BM_FewKinds(benchmark::State& state) { UnifiedOf(state, HostileFixture(Hostile::FewKinds, state.range(0))); }
void BM_FewKindsGnuDiffU(benchmark::State& state) {
  GnuDiffOf(state, HostileFixture(Hostile::FewKinds, state.range(0)));
}

BENCHMARK(BM_Unified)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnifiedWithFileReads)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GnuDiffU)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SpawnTrue)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LongModule)->Arg(30000)->Arg(120000)->Arg(600000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongModuleGnuDiffU)->Arg(600000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DistinctRules)->Arg(60000)->Arg(600000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DistinctRulesGnuDiffU)->Arg(60000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FewKinds)->Arg(60000)->Arg(600000)->Arg(6000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FewKindsGnuDiffU)->Arg(60000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
