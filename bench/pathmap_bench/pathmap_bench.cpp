// PathMap against std::map<std::string, V> on 1,000,000 generated namespace
// paths: inserts, exact gets, longest-prefix lookups and prefix walks. The
// std::map answers longest prefixes by probing each prefix text from the
// longest down and prefix walks by an ordered range scan. After the runs the
// program prints, per operation, the ratio of the two times.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "storage/namespace2/fs/pathmap/pathmap.h"

namespace {

using tarqo::fs::NewPath;
using tarqo::fs::Path;
using tarqo::pathmap::PathMap;

constexpr size_t kPaths = 1000000;

// Transparent, so that lookups by string_view allocate nothing.
using StdMap = std::map<std::string, int, std::less<>>;

// The text and Path vectors run in parallel: the same index holds the same path in both forms, so
// both maps are asked the same questions in the same order.
struct Data {
  std::vector<std::string> keys;  // in insertion (random) order
  std::vector<Path> paths;
  std::vector<std::string> lookupTexts;  // below stored keys, or beside them
  std::vector<Path> lookupPaths;
  std::vector<std::string> prefixTexts;  // subtrees of a few to a few thousand keys
  std::vector<Path> prefixPaths;
};

std::string Hex(std::mt19937_64& rng, int n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(digits[rng() % 16]);
  return s;
}

// Paths shaped like a namespace of many tenants: tenant / kind / id / overlay /
// package directories / file.
const Data& GetData() {
  // Built on the first call and kept until the process ends. The benchmarks call this before their
  // timing loops, so generation is not measured.
  static const Data* data = [] {
    auto* d = new Data();
    std::mt19937_64 rng(42);
    static const char* kinds[] = {"systems", "stacks", "libraries", "metadata"};
    static const char* overlays[] = {"policy", "draft", "published", "test"};
    static const char* pkgs[] = {"rules", "lib", "utils", "ingress", "egress", "admission",
                                 "mutating", "validating", "k8s", "terraform", "aws", "gcp",
                                 "azure", "common", "helpers", "monitor"};
    static const char* files[] = {"main.rego", "data.json", "policy.rego", "rules.rego",
                                  "test.rego", "config.yaml", "data.yaml", "lib.rego"};
    std::vector<std::string> tenants;
    for (int i = 0; i < 200; ++i) tenants.push_back("tenant-" + std::to_string(i));
    std::vector<std::string> ids;
    for (int i = 0; i < 4000; ++i) ids.push_back(Hex(rng, 32));
    std::unordered_set<std::string> seen;
    // Draws until kPaths distinct keys exist. Paths without package directories alone allow 200 *
    // 4 * 4000 * 4 * 8 = 102,400,000 combinations, so repeats are rare and the loop ends soon.
    while (d->keys.size() < kPaths) {
      std::string k = tenants[rng() % tenants.size()];
      k += "/";
      k += kinds[rng() % 4];
      k += "/";
      k += ids[rng() % ids.size()];
      k += "/";
      k += overlays[rng() % 4];
      // Zero to two package directories, so a key has five to seven segments.
      int depth = static_cast<int>(rng() % 3);
      for (int i = 0; i < depth; ++i) {
        k += "/";
        k += pkgs[rng() % 16];
      }
      k += "/";
      k += files[rng() % 8];
      if (seen.insert(k).second) d->keys.push_back(k);
    }
    // Paths are made here, so the PathMap benchmarks do not time the parsing of text.
    for (const auto& k : d->keys) d->paths.push_back(NewPath(k));
    for (size_t i = 0; i < 100000; ++i) {
      const std::string& k = d->keys[rng() % d->keys.size()];
      std::string q;
      // Each case takes about a third of the lookups. For the std::map the first costs three
      // probes, the last one. The second finds nothing, since stored keys end in a file name that
      // no directory here bears: it probes every level and then the empty key.
      switch (rng() % 3) {
        case 0:  // a path below a stored key
          q = k + "/x/" + Hex(rng, 6);
          break;
        case 1:  // a sibling that is not stored: the answer is an ancestor, if any
          q = k.substr(0, k.rfind('/')) + "/other-" + Hex(rng, 4) + "/leaf";
          break;
        default:
          q = k;
      }
      d->lookupTexts.push_back(q);
      d->lookupPaths.push_back(NewPath(q));
    }
    for (size_t i = 0; i < 20000; ++i) {
      const Path& p = d->paths[rng() % d->paths.size()];
      size_t len = 3 + rng() % 3;  // id, overlay or package level
      if (rng() % 50 == 0) len = 2;  // now and then a whole kind of a tenant
      // len is at most 5 and the shortest key has five segments, so the min cuts nothing with the
      // present data. At len 5 a key without package directories is its own prefix, a subtree of
      // one entry.
      Path pre = p.Slice(0, std::min(len, p.size()));
      d->prefixPaths.push_back(pre);
      d->prefixTexts.push_back(pre.String());
    }
    return d;
  }();
  return *data;
}

// The value of an entry is its index in Data, as in FullStdMap, so walks over either map add up
// the same numbers. The static keeps the map across the repeated calls the library makes to settle
// on an iteration count.
const PathMap<int>& FullPathMap() {
  static const PathMap<int>* m = [] {
    auto* m = new PathMap<int>();
    const Data& d = GetData();
    for (size_t i = 0; i < d.paths.size(); ++i) m->Insert(d.paths[i], static_cast<int>(i));
    return m;
  }();
  return *m;
}

const StdMap& FullStdMap() {
  static const StdMap* m = [] {
    auto* m = new StdMap();
    const Data& d = GetData();
    for (size_t i = 0; i < d.keys.size(); ++i) m->emplace(d.keys[i], static_cast<int>(i));
    return m;
  }();
  return *m;
}

void BM_Insert_PathMap(benchmark::State& state) {
  const Data& d = GetData();
  for (auto _ : state) {
    // Allocated by hand so that the delete can fall in the paused stretch; a local map would be
    // destroyed inside the timed part.
    auto* m = new PathMap<int>();
    for (size_t i = 0; i < d.paths.size(); ++i) m->Insert(d.paths[i], static_cast<int>(i));
    state.PauseTiming();
    delete m;
    state.ResumeTiming();
  }
  // One iteration inserts every path, so the item rate is per insert while the reported time is
  // for the whole map.
  state.SetItemsProcessed(state.iterations() * d.paths.size());
}

void BM_Insert_StdMap(benchmark::State& state) {
  const Data& d = GetData();
  for (auto _ : state) {
    auto* m = new StdMap();
    // The keys are distinct, so emplace adds an entry each time. Copying the key's text into the
    // node is part of the measured cost.
    for (size_t i = 0; i < d.keys.size(); ++i) m->emplace(d.keys[i], static_cast<int>(i));
    state.PauseTiming();
    delete m;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * d.keys.size());
}

void BM_Get_PathMap(benchmark::State& state) {
  const Data& d = GetData();
  const auto& m = FullPathMap();
  size_t i = 0, n = d.paths.size();
  for (auto _ : state) {
    // The index follows the random insertion order, so successive lookups land far apart in the
    // key order.
    benchmark::DoNotOptimize(m.Get(d.paths[i]));
    if (++i == n) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Get_StdMap(benchmark::State& state) {
  const Data& d = GetData();
  const auto& m = FullStdMap();
  size_t i = 0, n = d.keys.size();
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.find(d.keys[i]));
    if (++i == n) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LongestPrefix_PathMap(benchmark::State& state) {
  const Data& d = GetData();
  const auto& m = FullPathMap();
  size_t i = 0, n = d.lookupPaths.size();
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.LongestPrefix(d.lookupPaths[i]));
    if (++i == n) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// The longest stored key that is q or a "/"-bounded prefix of q.
const std::pair<const std::string, int>* StdLongestPrefix(const StdMap& m,
                                                          const std::string& q) {
  // A view is shortened in place, so no probe copies text; this rests on the transparent
  // comparator of StdMap.
  std::string_view s(q);
  for (;;) {
    auto it = m.find(s);
    if (it != m.end()) return &*it;
    // Cutting at a slash keeps to whole segments: with only "a" stored, "a/b/c" is probed as
    // "a/b/c", "a/b" and "a", while "ab/c" never matches it.
    size_t slash = s.rfind('/');
    if (slash == std::string_view::npos) break;
    s = s.substr(0, slash);
  }
  // The loop breaks after the first segment, so a value stored under the empty key, a prefix of
  // every path, needs its own probe.
  auto it = m.find(std::string_view());
  return it == m.end() ? nullptr : &*it;
}

void BM_LongestPrefix_StdMap(benchmark::State& state) {
  const Data& d = GetData();
  const auto& m = FullStdMap();
  size_t i = 0, n = d.lookupTexts.size();
  for (auto _ : state) {
    benchmark::DoNotOptimize(StdLongestPrefix(m, d.lookupTexts[i]));
    if (++i == n) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_WalkPrefix_PathMap(benchmark::State& state) {
  const Data& d = GetData();
  const auto& m = FullPathMap();
  size_t i = 0, n = d.prefixPaths.size();
  // Counts over all iterations for the entries counter, while sum starts anew each time and forces
  // the values to be read.
  int64_t visited = 0;
  for (auto _ : state) {
    int64_t sum = 0;
    m.WalkPrefix(d.prefixPaths[i], [&](const Path&, const int& v) {
      sum += v;
      ++visited;
      return true;
    });
    benchmark::DoNotOptimize(sum);
    if (++i == n) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  // Average entries per walk. The two walk benchmarks may run different numbers of iterations, so
  // their averages can differ a little although the prefixes come in the same order.
  state.counters["entries"] = benchmark::Counter(static_cast<double>(visited), benchmark::Counter::kAvgIterations);
}

void BM_WalkPrefix_StdMap(benchmark::State& state) {
  const Data& d = GetData();
  const auto& m = FullStdMap();
  size_t i = 0, n = d.prefixTexts.size();
  int64_t visited = 0;
  for (auto _ : state) {
    const std::string& p = d.prefixTexts[i];
    int64_t sum = 0;
    // The key itself, then the keys that begin with p and "/".
    auto self = m.find(p);
    if (self != m.end()) {
      sum += self->second;
      ++visited;
    }
    // The scan starts at p + "/" and not at p, because '-' and '.' sort before '/': "a/b-c" lies
    // between "a/b" and "a/b/x" and would end a scan begun at "a/b" too early.
    std::string lo = p + "/";
    // Keys that share the prefix lo are adjacent in the map's order, so the first one without it
    // ends the walk.
    for (auto it = m.lower_bound(lo); it != m.end() && it->first.compare(0, lo.size(), lo) == 0; ++it) {
      sum += it->second;
      ++visited;
    }
    benchmark::DoNotOptimize(sum);
    if (++i == n) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["entries"] = benchmark::Counter(static_cast<double>(visited), benchmark::Counter::kAvgIterations);
}

// A million inserts make one iteration, so the count is fixed at three.
BENCHMARK(BM_Insert_PathMap)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Insert_StdMap)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Get_PathMap);
BENCHMARK(BM_Get_StdMap);
BENCHMARK(BM_LongestPrefix_PathMap);
BENCHMARK(BM_LongestPrefix_StdMap);
BENCHMARK(BM_WalkPrefix_PathMap);
BENCHMARK(BM_WalkPrefix_StdMap);

// Prints the console report and, at the end, std::map's time over PathMap's
// for each operation (above 1 means PathMap is faster).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Failed runs and aggregates are skipped, so times_ holds single measurements, the last one
      // when a benchmark is repeated.
      if (r.error_occurred || !r.aggregate_name.empty()) continue;
      std::string name = r.benchmark_name();
      // Drops suffixes the library adds: "BM_Insert_PathMap/iterations:3" becomes
      // "BM_Insert_PathMap", the form Finalize looks up.
      name = name.substr(0, name.find('/'));
      // Brings times to nanoseconds: inserts report milliseconds, the others the default
      // nanoseconds. Units other than these and microseconds count as nanoseconds.
      double scale = r.time_unit == benchmark::kMillisecond   ? 1e6
                     : r.time_unit == benchmark::kMicrosecond ? 1e3
                                                              : 1.0;
      times_[name] = r.GetAdjustedRealTime() * scale;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nstd::map time / PathMap time (above 1: PathMap faster)\n");
    for (const char* op : {"Insert", "Get", "LongestPrefix", "WalkPrefix"}) {
      auto a = times_.find(std::string("BM_") + op + "_PathMap");
      auto b = times_.find(std::string("BM_") + op + "_StdMap");
      // An operation is left out when a filter or an error kept either side from being measured.
      if (a == times_.end() || b == times_.end()) continue;
      // For example, 1200 ms for the std::map over 800 ms for PathMap prints 1.50.
      std::printf("  %-14s %6.2f\n", op, b->second / a->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize takes out the flags it knows; whatever remains ends the program before the costly
  // data is built.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
