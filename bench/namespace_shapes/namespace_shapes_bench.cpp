// One writer's random shapes over a tiny tree (storage/namespace2/testing)
// for many more seeds than the unit test takes. Prints the figures and every
// fault; exits 1 when any run found one.
//
//   namespace_shapes_bench [runs=10000] [steps=12] [first seed=1]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "storage/namespace2/testing/shapes.h"

int main(int argc, char** argv) {
  auto arg = [&](int i, long fallback) { return argc > i ? std::strtol(argv[i], nullptr, 10) : fallback; };
  tarqo::namespace2::testing::Shapes run;
  run.runs = static_cast<int>(arg(1, 10000));
  run.steps = static_cast<int>(arg(2, 12));
  run.seed = static_cast<uint64_t>(arg(3, 1));
  auto began = std::chrono::steady_clock::now();
  auto r = tarqo::namespace2::testing::RunShapes(run);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  std::printf("seeds %llu..%llu, %d steps each: %lld steps, %lld acknowledged, %lld refused on held texts, %.0f ms\n",
              static_cast<unsigned long long>(run.seed), static_cast<unsigned long long>(run.seed + run.runs - 1),
              run.steps, static_cast<long long>(r.steps), static_cast<long long>(r.acknowledged),
              static_cast<long long>(r.refused), ms);
  for (const auto& f : r.faults) std::printf("%s\n", f.c_str());
  return r.faults.empty() ? 0 : 1;
}
