// Starting a program once per benchmark iteration, its standard output (and
// error) sent to /dev/null, for benchmarks that time a program beside ours.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tarqo::bench {

// Runs argv (argv[0] looked up on the caller's PATH) with exactly env for
// every iteration; an exit status other than wantStatus ends the benchmark
// with an error. With peakKB, the largest resident size of the runs (KB).
inline void SpawnEach(benchmark::State& state, std::vector<std::string> argv, std::vector<std::string> env,
                      int wantStatus = 0, bool quietErrors = false, long* peakKB = nullptr) {
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (quietErrors) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) {
      state.SkipWithError(("cannot start " + argv[0]).c_str());
      break;
    }
    int status;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (peakKB) *peakKB = std::max(*peakKB, usage.ru_maxrss);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != wantStatus) {
      state.SkipWithError(("unexpected exit status of " + argv[0]).c_str());
      break;
    }
  }
  posix_spawn_file_actions_destroy(&fa);
}

}  // namespace tarqo::bench
