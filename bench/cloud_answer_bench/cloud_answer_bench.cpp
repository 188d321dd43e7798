// Peak memory of the cloud clients reading a hostile answer from loopback,
// as the kernel counts it for a process that makes one call (its largest
// resident size): the program runs itself once per iteration.
//
// "sts_gzip": an endless gzip answer (a few hundred KB on the wire per
// 256 MiB) to AssumeRole; "container_endless": an endless plain answer of
// the container credentials endpoint. Both end at the 256 MiB answer limit.
// Goal: peak under 600 MB. Before the limit both ran until memory ran out
// (std::bad_alloc; 4.2 GB for a gzip bomb); with it, about 300 MB and 270 MB.
//
//   build/bench/cloud_answer_bench/cloud_answer_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "../spawn.h"
#include "awssdk/remote.h"
#include "awssdk/sts.h"
#include "fakes/service.h"

namespace {

std::string Self() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// The child: one call to url; exit status 0 when it failed as it should.
int Read(const std::string& client, const std::string& url) {
  const std::string want = "the answer is larger than 256 MiB";
  if (client == "sts") {
    awssdk::Config c;
    c.Region = "us-east-1";
    c.Endpoint = url;
    c.Credentials = awssdk::NewStaticCredentials("AKID", "secret", "");
    auto session = awssdk::NewSession({c});
    if (!session.ok()) return 2;
    auto out = awssdk::sts::STS(*session).AssumeRoleWithContext(
        tarqo::Background(), {"arn:aws:iam::123456789012:role/reader", "bench", "", 0});
    return !out.ok() && out.error().Message().find(want) != std::string::npos ? 0 : 1;
  }
  auto out = awssdk::EndpointProvider(nethttp::DefaultClient(), url + "/creds", "").Retrieve(tarqo::Background());
  return !out.ok() && out.error().Message().find(want) != std::string::npos ? 0 : 1;
}

void BM_PeakMemory(benchmark::State& state, const char* client, bool gzip) {
  tarqo::fakes::FakeService fake;
  tarqo::fakes::Reply endless = tarqo::fakes::Reply::Streamed({std::string(size_t{1} << 16, '0'), -1, gzip});
  fake.On("POST", "/", endless);
  fake.On("GET", "/creds", endless);
  long peakKB = 0;
  tarqo::bench::SpawnEach(state, {Self(), "--read", client, fake.URL()}, {"AWS_EC2_METADATA_DISABLED=true"}, 0,
                          false, &peakKB);
  state.counters["peak_MB"] = static_cast<double>(peakKB) / 1024;
}

BENCHMARK_CAPTURE(BM_PeakMemory, sts_gzip, "sts", true)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeakMemory, container_endless, "container", false)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--read") == 0) return Read(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
