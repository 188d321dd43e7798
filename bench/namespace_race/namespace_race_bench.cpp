// The namespace store's random writers (storage/namespace2/testing) for
// longer than the unit tests run them: many seeds, more threads and
// operations, with and without deletes, with junctions declared and
// dissolved beside them, with directories made files and back, and with
// writes on held revisions. Prints each run's figures and every fault;
// exits 1 when any run found one.
//
//   namespace_race_bench [seeds=10] [threads=32] [operations=20] [handles=8] [rounds=10] [first seed=1]
#include <cstdio>
#include <cstdlib>

#include "storage/namespace2/testing/random_writes.h"

int main(int argc, char** argv) {
  auto arg = [&](int i, long fallback) { return argc > i ? std::strtol(argv[i], nullptr, 10) : fallback; };
  const long seeds = arg(1, 10);
  tarqo::namespace2::testing::RandomWrites run;
  run.threads = static_cast<int>(arg(2, 32));
  run.operations = static_cast<int>(arg(3, 20));
  run.handles = static_cast<int>(arg(4, 8));
  run.rounds = static_cast<int>(arg(5, 10));
  const long first = arg(6, 1);
  int failed = 0;
  struct Mix {
    bool deletes, junctions, types, held;
  } mixes[] = {{true, false, false, false}, {false, false, false, false}, {true, true, false, false},
               {true, true, true, false},   {true, true, false, true},    {true, true, true, true}};
  for (const Mix& mix : mixes) {
    for (long seed = first; seed < first + seeds; seed++) {
      run.seed = static_cast<uint64_t>(seed);
      run.deletes = mix.deletes;
      run.junctions = mix.junctions;
      run.types = mix.types;
      run.held = mix.held;
      auto r = tarqo::namespace2::testing::RunRandomWrites(run);
      std::printf("seed %ld %s deletes%s%s%s: %lld acknowledged, %lld refused, %lld revisions, %.0f ms writing, "
                  "%.0f ms checking%s\n",
                  seed, mix.deletes ? "with" : "without", mix.junctions ? ", with junctions" : "",
                  mix.types ? ", with type changes" : "", mix.held ? ", on held revisions" : "",
                  static_cast<long long>(r.acknowledged),
                  static_cast<long long>(r.refused), static_cast<long long>(r.revisions), r.writeMillis, r.checkMillis,
                  r.faults.empty() ? "" : ": FAULTS");
      for (const auto& f : r.faults) std::printf("  %s\n", f.c_str());
      if (!r.faults.empty()) failed++;
      std::fflush(stdout);
    }
  }
  std::printf("%d of %ld runs found faults\n", failed, static_cast<long>(std::size(mixes)) * seeds);
  return failed ? 1 : 0;
}
