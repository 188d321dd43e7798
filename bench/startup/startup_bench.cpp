// Start-up cost of the tool: the wall time of `tarqo version`, `tarqo --help`
// and `tarqo env` (with no configuration file) against `/bin/true`, each
// started as a process again and again. Run through bench/startup.sh, which
// prints the medians and their ratios.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <vector>

#include "../spawn.h"

namespace {

std::string HomeDir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/tarqo-startup-XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  return dir;
}

void Start(benchmark::State& state, std::vector<std::string> argv) {
  tarqo::bench::SpawnEach(state, std::move(argv), {"HOME=" + HomeDir(), "TMPDIR=" + HomeDir()});
}

void BM_True(benchmark::State& state) { Start(state, {"/bin/true"}); }
void BM_TarqoVersion(benchmark::State& state) { Start(state, {std::string(TARQO_BINARY_DIR) + "/tarqo", "version"}); }
void BM_TarqoHelp(benchmark::State& state) { Start(state, {std::string(TARQO_BINARY_DIR) + "/tarqo", "--help"}); }
// The temporary home holds no configuration file.
void BM_TarqoEnv(benchmark::State& state) { Start(state, {std::string(TARQO_BINARY_DIR) + "/tarqo", "env"}); }

BENCHMARK(BM_True)->Iterations(1)->Repetitions(200)->ReportAggregatesOnly(true)->UseRealTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_TarqoVersion)->Iterations(1)->Repetitions(200)->ReportAggregatesOnly(true)->UseRealTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_TarqoHelp)->Iterations(1)->Repetitions(200)->ReportAggregatesOnly(true)->UseRealTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_TarqoEnv)->Iterations(1)->Repetitions(200)->ReportAggregatesOnly(true)->UseRealTime()->Unit(
    benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
