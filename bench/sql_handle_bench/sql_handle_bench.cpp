// One transaction of a cached "SELECT $1::bigint" through the SQL handle,
// beside the same three statements through plain libpq and beside the
// handle with statement caching off, on a throwaway PostgreSQL cluster.
// Goals: the handle within 1.15x of plain libpq; caching on at least 1.3x
// faster than off.
//   build/bench/sql_handle_bench/sql_handle_bench
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "aws/common/db.h"
#include "fakes/postgres.h"

namespace {

using tarqo::aws::common::DB;
using tarqo::aws::common::PostgresDialect;

std::string& URL() {
  static std::string url;
  return url;
}

void Handle(benchmark::State& state, bool caching) {
  PostgresDialect()->SetStatementCaching(caching);
  auto db = DB::NewDB(tarqo::Background(), PostgresDialect(), URL());
  if (!db.ok()) {
    state.SkipWithError(db.error().Message().c_str());
    return;
  }
  tarqo::Context ctx = tarqo::Background();
  int64_t i = 0;
  for (auto _ : state) {
    auto tx = (*db)->BeginAndReopenOnError(ctx);
    auto stmt = (*db)->Prepare(ctx, *tx, "SELECT $1::bigint");
    auto rows = (*stmt)->Query(ctx, {++i});
    benchmark::DoNotOptimize(rows->Text(0, 0));
    if ((*tx)->Commit()) state.SkipWithError("commit failed");
  }
  PostgresDialect()->SetStatementCaching(true);
  state.SetItemsProcessed(state.iterations());
}

void BM_HandleCached(benchmark::State& state) { Handle(state, true); }
void BM_HandleUncached(benchmark::State& state) { Handle(state, false); }

void BM_PlainLibpq(benchmark::State& state) {
  PGconn* c = PQconnectdb(URL().c_str());
  PQclear(PQprepare(c, "q", "SELECT $1::bigint", 0, nullptr));
  int64_t i = 0;
  for (auto _ : state) {
    PQclear(PQexec(c, "BEGIN"));
    std::string v = std::to_string(++i);
    const char* values[] = {v.c_str()};
    PGresult* r = PQexecPrepared(c, "q", 1, values, nullptr, nullptr, 0);
    benchmark::DoNotOptimize(PQgetvalue(r, 0, 0));
    PQclear(r);
    PQclear(PQexec(c, "COMMIT"));
  }
  PQfinish(c);
  state.SetItemsProcessed(state.iterations());
}

// Repeated and interleaved (see main), so that a busy machine weighs on all three alike.
BENCHMARK(BM_PlainLibpq)->MinTime(0.5)->Repetitions(8);
BENCHMARK(BM_HandleCached)->MinTime(0.5)->Repetitions(8);
BENCHMARK(BM_HandleUncached)->MinTime(0.5)->Repetitions(8);

// Keeps the time per transaction of each benchmark for the ratios.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        perTx[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> perTx;
};

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  auto* pg = tarqo::fakes::Postgres::Shared(&why);
  if (!pg || (URL() = pg->NewDatabase("bench", &why)).empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double plain = reporter.perTx["BM_PlainLibpq"], cached = reporter.perTx["BM_HandleCached"],
         uncached = reporter.perTx["BM_HandleUncached"];
  if (plain > 0 && cached > 0 && uncached > 0) {
    std::printf("medians per transaction: plain libpq %.1f us, handle %.1f us, handle without caching %.1f us\n",
                plain / 1000, cached / 1000, uncached / 1000);
    std::printf("handle / plain libpq: %.3fx (goal <= 1.15x)\n", cached / plain);
    std::printf("caching off / on:     %.3fx (goal >= 1.3x)\n", uncached / cached);
  }
  benchmark::Shutdown();
  return 0;
}
