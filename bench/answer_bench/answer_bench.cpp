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
#include <unistd.h>

#include <filesystem>
#include <string>

#include "../spawn.h"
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
  long peakKB = 0;
  tarqo::bench::SpawnEach(state, {std::string(TARQO_BINARY_DIR) + "/tarqo", "get", "users", "-o", "json"},
                          {"HOME=" + home, "TMPDIR=" + home, "TARQO_URL=" + fake.URL(),
                           "TARQO_ORGANIZATION_ID=acme.example.com", "TARQO_TOKEN=T0K"},
                          wantStatus, true, &peakKB);
  state.counters["peak_MB"] = static_cast<double>(peakKB) / 1024;
  std::filesystem::remove_all(home);
}

BENCHMARK_CAPTURE(BM_PeakMemory, inflating, 1024, 1)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeakMemory, within, 190, 0)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(
    benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
