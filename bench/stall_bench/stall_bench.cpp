// What the HTTP layer's idle deadline costs, and what closes against a
// silent coordinator leave behind.
//
// "exchange/*": one GET of a small answer from a loopback server, with the
// layer's default idle deadline (checked while the exchange is driven), with
// none, and with a watch thread per exchange (DownloadDeadlines, as the
// idle deadline was kept before). Goal: the default costs no more than none.
// Measured: about 0.3 ms with the default and with none alike; a watch
// thread per exchange took about 3 ms.
//
// "silent_coordinator": 300 transactions opened and closed against a
// coordinator that takes the close and never answers, idle deadline 200 ms;
// the threads and descriptors the process holds once the closes are logged,
// beyond those before. Goal: none. Before the closes were bounded, 300
// transactions left 301 threads and 905 descriptors for the life of the
// process; now none are left, 1.3 s after the last close.
//
//   build/bench/stall_bench/stall_bench
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <filesystem>
#include <thread>

#include "log/testing/capture.h"
#include "nethttp/client.h"
#include "nethttp/stall.h"
#include "nethttp/testing/loopback.h"
#include "nethttp/testing/stalling.h"
#include "storage/updates/backends/coordinator.h"
#include "utils/time/backoff.h"

namespace {

enum class Idle { Default, None, WatchThread };

void BM_Exchange(benchmark::State& state, Idle idle) {
  nethttp::testing::LoopbackServer srv;
  srv.server().Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  srv.Start();
  nethttp::Client client;
  for (auto _ : state) {
    std::optional<nethttp::DownloadDeadlines> watch;
    tarqo::Context ctx;
    if (idle == Idle::WatchThread) {
      watch.emplace(tarqo::Background(), tarqo::Duration(), 5 * tarqo::Minute);
      ctx = watch->ctx();
    }
    auto req = nethttp::MakeRequest(ctx, "GET", srv.URL("/x"));
    if (idle != Idle::Default) req->deadlines.idle = nethttp::Deadlines::None;
    auto resp = client.Do(*req);
    if (!resp.ok()) {
      state.SkipWithError(resp.error().Message().c_str());
      break;
    }
    auto all = nethttp::ReadAll(*(*resp)->body);
    benchmark::DoNotOptimize(all.data);
  }
}
BENCHMARK_CAPTURE(BM_Exchange, default_idle, Idle::Default)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Exchange, no_idle, Idle::None)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Exchange, watch_thread, Idle::WatchThread)->UseRealTime()->Unit(benchmark::kMicrosecond);

int Count(const char* dir) {
  std::filesystem::directory_iterator it(dir);
  return static_cast<int>(std::distance(begin(it), end(it)));
}

void BM_SilentCoordinator(benchmark::State& state) {
  using nethttp::testing::StallingListener;
  tarqo::time::SetBackoffScale(0.001);
  const int closes = static_cast<int>(state.range(0));
  for (auto _ : state) {
    tarqo::log::ScopedCapture logs(tarqo::log::kInfo);
    StallingListener coordinator(StallingListener::Mode::Silent);
    coordinator.Answer("POST /v1/updates/transactions ", StallingListener::JSONResponse(R"({"id":"tx"})"));
    auto n = tarqo::updates::backends::NewCoordinatorNotifier(*nethttp::ParseURL(coordinator.URL()), "t1",
                                                              {.idle = 200 * tarqo::Millisecond});
    (void)n->Open(tarqo::Background(), 300 * tarqo::Second, {{"namespace/a"}, {}});
    const int threads = Count("/proc/self/task");
    const int descriptors = Count("/proc/self/fd");
    for (int i = 0; i < closes; i++) {
      auto tx = n->Open(tarqo::Background(), 300 * tarqo::Second, {{"namespace/a"}, {}});
      if (tx.ok()) (*tx)->Close(tarqo::Background());
    }
    for (int i = 0; i < 6000 && logs->Matching("closing id tx failed").size() < size_t(closes); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    state.counters["threads_left"] = Count("/proc/self/task") - threads;
    state.counters["fds_left"] = Count("/proc/self/fd") - descriptors;
  }
  tarqo::time::SetBackoffScale(1);
}
BENCHMARK(BM_SilentCoordinator)->Name("silent_coordinator")->Arg(300)->Iterations(1)->UseRealTime()->Unit(
    benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
