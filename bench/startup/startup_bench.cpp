// Start-up cost of the tool: the wall time of `tarqo version` against
// `/bin/true`, each started as a process again and again. Run through
// bench/startup.sh, which prints both medians and their ratio.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <vector>

namespace {

std::string HomeDir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/tarqo-startup-XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  return dir;
}

void Start(benchmark::State& state, std::vector<std::string> argv) {
  std::string home = "HOME=" + HomeDir();
  std::string tmp = "TMPDIR=" + HomeDir();
  std::vector<char*> env{home.data(), tmp.data(), nullptr};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), env.data()) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the program failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&fa);
}

void BM_True(benchmark::State& state) { Start(state, {"/bin/true"}); }
void BM_TarqoVersion(benchmark::State& state) { Start(state, {std::string(TARQO_BINARY_DIR) + "/tarqo", "version"}); }

BENCHMARK(BM_True)->Iterations(1)->Repetitions(200)->ReportAggregatesOnly(true)->UseRealTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_TarqoVersion)->Iterations(1)->Repetitions(200)->ReportAggregatesOnly(true)->UseRealTime()->Unit(
    benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
