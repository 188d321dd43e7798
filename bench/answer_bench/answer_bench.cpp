// Peak memory of `tarqo get users -o json` over gzip answers from loopback,
// as the kernel counts it for the process (its largest resident size).
//
// "inflating": an answer of about 3 MB that would inflate to 1 GiB of JSON
// ends at the 256 MiB answer limit. Goal: peak under 1 GB. Before the
// limit the run reached 3.2 GB, and aborted under a 3 GB address space;
// with it, about 290 MB.
// "within": a valid 190 MiB answer, read and printed: about 1.2 GB, most of
// it the document model and the printed text, not the reading.
//
//   build/bench/answer_bench/answer_bench
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/archive.h"
#include "fakes/service.h"

namespace {

std::string Users(size_t mib) {
  std::string chunk;
  while (chunk.size() < (size_t{1} << 20)) chunk += R"({"id":"user","enabled":true,"roles":["viewer"]},)";
  return tarqo::clitest::GzipOfRepeats(R"({"result":[)", chunk, mib, R"({"id":"last"}]})");
}

void BM_PeakMemory(benchmark::State& state, size_t mib, int wantStatus) {
  tarqo::fakes::FakeService fake;
  tarqo::fakes::Reply users(200, Users(mib), "application/json; charset=utf-8");
  users.headers.emplace_back("Content-Encoding", "gzip");
  fake.On("GET", "/v1/users", users);
  char tmpl[] = "/tmp/tarqo-answer-XXXXXX";
  const std::string home = mkdtemp(tmpl);
  std::vector<std::string> argv{std::string(TARQO_BINARY_DIR) + "/tarqo", "get", "users", "-o", "json"};
  std::vector<std::string> env{"HOME=" + home, "TMPDIR=" + home, "TARQO_URL=" + fake.URL(),
                               "TARQO_ORGANIZATION_ID=acme.example.com", "TARQO_TOKEN=T0K"};
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  long peakKB = 0;
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) {
      state.SkipWithError("cannot start tarqo");
      break;
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != wantStatus) {
      state.SkipWithError("unexpected exit status");
      break;
    }
    peakKB = std::max(peakKB, usage.ru_maxrss);
  }
  posix_spawn_file_actions_destroy(&fa);
  state.counters["peak_MB"] = static_cast<double>(peakKB) / 1024;
}

BENCHMARK_CAPTURE(BM_PeakMemory, inflating, 1024, 1)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeakMemory, within, 190, 0)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(
    benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
