// The key-value tables on a throwaway PostgreSQL cluster, in items per
// second: PutItem (replacing an item), GetItem, Query (pages of 100 from a
// partition of 10,000 items) and BatchWriteItem of 25, each beside two
// plain-libpq baselines: (a) the same statement sequence sent by hand
// (BEGIN, SAVEPOINT, SELECT FOR UPDATE, DELETE, INSERT, RELEASE, COMMIT for
// a put), (b) the shortest plain form (an upsert, a SELECT by key, one
// SELECT with LIMIT 100); and PutItem with statement caching off.
// Goals: within 1.3x of (a); caching on 1.3x faster than off.
//   build/bench/kv_sql_bench/kv_sql_bench
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "aws/dynamodb/dynamodb.h"
#include "fakes/postgres.h"

namespace {

namespace sdk = awssdk::dynamodb;
using tarqo::aws::dynamodb::DynamoDB;
using AV = sdk::AttributeValue;

constexpr int kKeys = 1000;       // items that puts and gets cycle through
constexpr int kPartition = 10000;  // items of the queried partition
// Also the number of rows every page must return: both query benchmarks treat any other count as a
// failure.
constexpr int kPage = 100;
// Has to divide kKeys evenly, because BM_BatchWriteItem_Plain splits the keys into kBatch blocks
// of kKeys / kBatch = 40.
constexpr int kBatch = 25;

// Empty until Setup fills it; every Conn connects with it, so Setup has to come first.
std::string& URL() {
  static std::string url;
  return url;
}

std::shared_ptr<DynamoDB>& KV() {
  static std::shared_ptr<DynamoDB> kv;
  return kv;
}

// Attributes of one row. The owner repeats every 17 keys, so Item(20, 1020) has owner-3 and
// version 1020. Body spells out the same attributes by hand, so a change here has to be made there
// too.
sdk::AttributeMap Item(int64_t seq, int64_t version) {
  return {{"id", AV::OfS("item")},
          {"seq", AV::OfN(std::to_string(seq))},
          {"owner", AV::OfS("owner-" + std::to_string(seq % 17))},
          {"version", AV::OfN(std::to_string(version))},
          {"tags", AV::OfSS({"a", "b"})},
          {"active", AV::OfBOOL(true)}};
}

// The ATTRIBUTES text the emulation stores for Item.
std::string Body(int64_t seq, int64_t version) {
  // id and seq are left out because they live in the columns P_id and S_seq. Body(20, 1020) holds
  // owner-3 and version 1020.
  return R"({"active":{"BOOL":true},"owner":{"S":"owner-)" + std::to_string(seq % 17) + R"("},"tags":{"SS":["a","b"]},)" +
         R"("version":{"N":")" + std::to_string(version) + R"("}})";
}

void Check(benchmark::State& state, const tarqo::Error& err) {
  if (err) state.SkipWithError(err.Message().c_str());
}

// ---- through the emulation ----

void Put(benchmark::State& state, bool caching) {
  // Set before the timed loop, so the switch itself isn't measured.
  tarqo::aws::common::PostgresDialect()->SetStatementCaching(caching);
  int64_t i = 0;
  for (auto _ : state) {
    sdk::PutItemInput in;
    in.TableName = "bench";
    // The key wraps while the version keeps growing: i = 1003 writes version 1003 to seq 3. Setup
    // has stored seq 0 to 999, so even the first round replaces rows.
    in.Item = Item(i % kKeys, i);
    i++;
    Check(state, KV()->PutItem(in).error());
  }
  // The switch belongs to the dialect and not to this benchmark, so it is put back; otherwise the
  // interleaved runs that follow would go uncached as well.
  tarqo::aws::common::PostgresDialect()->SetStatementCaching(true);
  state.SetItemsProcessed(state.iterations());
}
void BM_PutItem(benchmark::State& state) { Put(state, true); }
void BM_PutItemUncached(benchmark::State& state) { Put(state, false); }

void BM_GetItem(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    sdk::GetItemInput in;
    in.TableName = "bench";
    in.Key = {{"id", AV::OfS("item")}, {"seq", AV::OfN(std::to_string(i++ % kKeys))}};
    auto r = KV()->GetItem(in);
    Check(state, r.error());
    // A lookup that finds nothing must not pass as a fast read.
    if (r.ok() && r->Item.empty()) state.SkipWithError("item missing");
  }
  state.SetItemsProcessed(state.iterations());
}

// Reads one page after another by moving the exclusive start key. The partition holds seq 1 to
// 10,000, so start 0 gives 1 to 100 and start 9800 gives 9801 to 9900; then (9800 + 100) % 9900
// returns to 0. Every page is therefore full.
void BM_Query(benchmark::State& state) {
  int64_t start = 0;
  for (auto _ : state) {
    sdk::QueryInput in;
    in.TableName = "bench";
    in.KeyConditionExpression = "#i = :i";
    in.ExpressionAttributeNames = {{"#i", "id"}};
    in.ExpressionAttributeValues = {{":i", AV::OfS("part")}};
    in.Limit = kPage;
    in.ExclusiveStartKey = {{"id", AV::OfS("part")}, {"seq", AV::OfN(std::to_string(start))}};
    auto r = KV()->Query(in);
    Check(state, r.error());
    if (r.ok() && r->Items.size() != kPage) state.SkipWithError("short page");
    start = (start + kPage) % (kPartition - kPage);
  }
  // Counts items and not requests, which is only right because each page was checked to hold kPage
  // items.
  state.SetItemsProcessed(state.iterations() * kPage);
}

void BM_BatchWriteItem(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    sdk::BatchWriteItemInput in;
    auto& requests = in.RequestItems["bench"];
    // i runs on across batches, so a batch holds 25 consecutive and thus distinct keys: 0 to 24,
    // then 25 to 49. DynamoDB rejects a batch that names the same key twice.
    for (int k = 0; k < kBatch; k++, i++) requests.push_back({std::nullopt, sdk::PutRequest{Item(i % kKeys, i)}});
    auto r = KV()->BatchWriteItem(in);
    if (r.ok() && !r->UnprocessedItems.empty()) state.SkipWithError("unprocessed items");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// ---- plain libpq ----

class Conn {
 public:
  Conn() : c_(PQconnectdb(URL().c_str())) {}
  ~Conn() { PQfinish(c_); }
  // The result is dropped: a statement that fails to prepare shows up when Run executes its name.
  // Passing no parameter types leaves the server to infer them from the SQL.
  void Prepare(const char* name, const char* sql) { PQclear(PQprepare(c_, name, sql, 0, nullptr)); }
  // Runs a prepared statement or, without values, a plain one; the number of rows.
  int Run(const char* nameOrSql, std::vector<std::string> values = {}, bool prepared = true) {
    std::vector<const char*> v;
    // Only pointers are collected; the strings stay owned by values, which lives until the call
    // has returned.
    for (const auto& s : values) v.push_back(s.c_str());
    // Null lengths and formats send all parameters as text, and the last 0 asks for text results.
    PGresult* r = prepared ? PQexecPrepared(c_, nameOrSql, static_cast<int>(v.size()), v.data(), nullptr, nullptr, 0)
                           : PQexec(c_, nameOrSql);
    ExecStatusType st = PQresultStatus(r);
    int n = st == PGRES_TUPLES_OK ? PQntuples(r) : 0;
    // Doesn't stop the caller: the latest message is kept for Finish to report after the loop. It
    // is copied here because PQclear frees the result that owns it.
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) failed = PQresultErrorMessage(r);
    PQclear(r);
    return n;
  }
  std::string failed;

 private:
  PGconn* c_;
};

// The emulation's put, statement by statement.
void PutByHand(Conn& c, int64_t seq, int64_t version) {
  std::string key = std::to_string(seq);
  c.Run("BEGIN", {}, false);
  c.Run("SAVEPOINT SP1", {}, false);
  // The row count of the locking SELECT decides: 1 means the item exists and is deleted before the
  // insert, 0 goes straight to the insert.
  if (c.Run("lock", {"item", key}) > 0) c.Run("delete", {"item", key});
  c.Run("insert", {"item", key, Body(seq, version)});
  c.Run("RELEASE SAVEPOINT SP1", {}, false);
  c.Run("COMMIT", {}, false);
}

void PrepareByHand(Conn& c) {
  c.Prepare("lock", "SELECT P_id, S_seq, ATTRIBUTES FROM T_bench WHERE P_id = $1 AND S_seq = $2 FOR UPDATE");
  c.Prepare("delete", "DELETE FROM T_bench WHERE P_id = $1 AND S_seq = $2");
  c.Prepare("insert",
            "INSERT INTO T_bench(P_id, S_seq, ATTRIBUTES) VALUES($1, $2, $3) ON CONFLICT (P_id, S_seq) DO NOTHING");
  c.Prepare("get", "SELECT P_id, S_seq, ATTRIBUTES FROM T_bench WHERE P_id = $1 AND S_seq = $2");
  // The strict > mirrors ExclusiveStartKey, so both sides read the same rows for the same start.
  c.Prepare("page",
            "SELECT P_id, S_seq, ATTRIBUTES FROM T_bench WHERE P_id = $1 AND S_seq > $2 ORDER BY S_seq ASC LIMIT $3");
  c.Prepare("upsert",
            "INSERT INTO T_bench(P_id, S_seq, ATTRIBUTES) VALUES($1, $2, $3) "
            "ON CONFLICT (P_id, S_seq) DO UPDATE SET ATTRIBUTES = EXCLUDED.ATTRIBUTES");
  // One statement for the whole batch, two parameters per row: row 0 uses $1 and $2, row 24 uses
  // $49 and $50. Callers have to pass the values as seq, body, seq, body.
  std::string batch = "INSERT INTO T_bench(P_id, S_seq, ATTRIBUTES) VALUES";
  for (int k = 0; k < kBatch; k++)
    batch += (k ? ", (" : " (") + std::string("'item', $") + std::to_string(2 * k + 1) + ", $" +
             std::to_string(2 * k + 2) + "::jsonb)";
  c.Prepare("batch", (batch + " ON CONFLICT (P_id, S_seq) DO UPDATE SET ATTRIBUTES = EXCLUDED.ATTRIBUTES").c_str());
}

// Call it after the timed loop, when the iteration count is final. perIteration is the number of
// items one pass handles, so that rates compare with those of the emulation.
void Finish(benchmark::State& state, Conn& c, int64_t perIteration) {
  if (!c.failed.empty()) state.SkipWithError(c.failed.c_str());
  state.SetItemsProcessed(state.iterations() * perIteration);
}

void BM_PutItem_ByHand(benchmark::State& state) {
  Conn c;
  PrepareByHand(c);
  int64_t i = 0;
  for (auto _ : state) {
    PutByHand(c, i % kKeys, i);
    i++;
  }
  Finish(state, c, 1);
}

void BM_PutItem_Plain(benchmark::State& state) {
  Conn c;
  PrepareByHand(c);
  int64_t i = 0;
  for (auto _ : state) {
    c.Run("upsert", {"item", std::to_string(i % kKeys), Body(i % kKeys, i)});
    i++;
  }
  Finish(state, c, 1);
}

// Differs from the plain form only by BEGIN and COMMIT, which cost two more round trips per read.
void BM_GetItem_ByHand(benchmark::State& state) {
  Conn c;
  PrepareByHand(c);
  int64_t i = 0;
  for (auto _ : state) {
    c.Run("BEGIN", {}, false);
    benchmark::DoNotOptimize(c.Run("get", {"item", std::to_string(i++ % kKeys)}));
    c.Run("COMMIT", {}, false);
  }
  Finish(state, c, 1);
}

void BM_GetItem_Plain(benchmark::State& state) {
  Conn c;
  PrepareByHand(c);
  int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(c.Run("get", {"item", std::to_string(i++ % kKeys)}));
  Finish(state, c, 1);
}

// Walks the same pages as BM_Query, with the same wrap at 9900.
void Pages(benchmark::State& state, bool inTransaction) {
  Conn c;
  PrepareByHand(c);
  int64_t start = 0;
  for (auto _ : state) {
    if (inTransaction) c.Run("BEGIN", {}, false);
    if (c.Run("page", {"part", std::to_string(start), std::to_string(kPage)}) != kPage) c.failed = "short page";
    if (inTransaction) c.Run("COMMIT", {}, false);
    start = (start + kPage) % (kPartition - kPage);
  }
  Finish(state, c, kPage);
}
void BM_Query_ByHand(benchmark::State& state) { Pages(state, true); }
void BM_Query_Plain(benchmark::State& state) { Pages(state, false); }

// Sends 25 full transactions per iteration, whereas the plain form sends a single statement.
void BM_BatchWriteItem_ByHand(benchmark::State& state) {
  Conn c;
  PrepareByHand(c);
  int64_t i = 0;
  for (auto _ : state) {
    for (int k = 0; k < kBatch; k++, i++) PutByHand(c, i % kKeys, i);
  }
  Finish(state, c, kBatch);
}

void BM_BatchWriteItem_Plain(benchmark::State& state) {
  Conn c;
  PrepareByHand(c);
  int64_t i = 0;
  for (auto _ : state) {
    std::vector<std::string> values;
    for (int k = 0; k < kBatch; k++, i++) {
      // Gives each k its own block of 40 keys: the first batch writes 0, 41, 82 and so on up to
      // 984. The keys have to differ within a batch, since PostgreSQL refuses an ON CONFLICT DO
      // UPDATE that touches one row twice.
      values.push_back(std::to_string(k * (kKeys / kBatch) + i % (kKeys / kBatch)));
      values.push_back(Body(i % kKeys, i));
    }
    c.Run("batch", values);
  }
  Finish(state, c, kBatch);
}

// Repeated and interleaved (see main), so that a busy machine weighs on all alike.
#define KV_BENCH(f) BENCHMARK(f)->MinTime(0.3)->Repetitions(6)->UseRealTime()
// main finds the results by these function names: BM_ plus the operation, then _ByHand or _Plain.
// Renaming one drops its row from the table. Real time is used because much of the work happens in
// the server process, which this process's CPU time leaves out.
KV_BENCH(BM_PutItem);
KV_BENCH(BM_PutItem_ByHand);
KV_BENCH(BM_PutItem_Plain);
KV_BENCH(BM_PutItemUncached);
KV_BENCH(BM_GetItem);
KV_BENCH(BM_GetItem_ByHand);
KV_BENCH(BM_GetItem_Plain);
KV_BENCH(BM_Query);
KV_BENCH(BM_Query_ByHand);
KV_BENCH(BM_Query_Plain);
KV_BENCH(BM_BatchWriteItem);
KV_BENCH(BM_BatchWriteItem_ByHand);
KV_BENCH(BM_BatchWriteItem_Plain);

// Keeps the median items per second of each benchmark.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // Repetitions yield single runs as well as several aggregates; only the median is kept, as
      // one slow repetition hardly moves it.
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
      auto it = r.counters.find("items_per_second");
      // function_name is the bare name, without suffixes such as the repetition count, so main can
      // look up "BM_PutItem".
      if (it != r.counters.end()) rate[r.run_name.function_name] = it->second;
    }
  }
  std::map<std::string, double> rate;
};

// Creates the database, the client, the table and the rows, in that order, as each needs the one
// before. On failure it returns false with the reason in why.
bool Setup(std::string* why) {
  auto* pg = tarqo::fakes::Postgres::Shared(why);
  if (!pg || (URL() = pg->NewDatabase("kvbench", why)).empty()) return false;
  auto kv = tarqo::aws::dynamodb::NewImpl(tarqo::Background(), tarqo::aws::common::PostgresDialect(), URL(), {},
                                          std::make_shared<tarqo::aws::common::URLChannel>());
  if (!kv.ok()) {
    *why = kv.error().Message();
    return false;
  }
  KV() = *kv;
  sdk::CreateTableInput in;
  in.TableName = "bench";
  // The baselines' SQL depends on this schema: id becomes column P_id and seq becomes S_seq of
  // T_bench.
  in.KeySchema = {{"id", "HASH"}, {"seq", "RANGE"}};
  in.AttributeDefinitions = {{"id", "S"}, {"seq", "N"}};
  if (auto r = KV()->CreateTable(in); !r.ok()) {
    *why = r.error().Message();
    return false;
  }
  // Rows go in by plain SQL rather than one PutItem each: 'item' gets seq 0 to 999, 'part' gets 1
  // to 10,000. ANALYZE gives the planner statistics before anything is timed.
  std::string db = tarqo::fakes::Postgres::DatabaseOf(URL());
  *why = pg->Exec(db, "INSERT INTO T_bench SELECT 'item', g, '" + Body(0, 0) + "' FROM generate_series(0, " +
                          std::to_string(kKeys - 1) + ") g; INSERT INTO T_bench SELECT 'part', g, '" + Body(1, 1) +
                          "' FROM generate_series(1, " + std::to_string(kPartition) + ") g; ANALYZE T_bench");
  // An empty text from Exec stands for success.
  return why->empty();
}

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  if (!Setup(&why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  // Added last, so it wins over the same flag given on the command line. The string must outlive
  // Initialize, which gets a pointer into it.
  args.push_back(interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nmedian items/s      emulation   (a) by hand   (b) plain   emulation/(a) time   emulation/(b) time\n");
  for (const char* op : {"PutItem", "GetItem", "Query", "BatchWriteItem"}) {
    std::string name = std::string("BM_") + op;
    // A benchmark that was filtered out or failed has no entry and reads as 0, so its row is
    // skipped below instead of dividing by zero. Rates are inverse to time, hence a / e: 1000 by
    // hand against 800 emulated gives 1.250x the time, within the goal.
    double e = reporter.rate[name], a = reporter.rate[name + "_ByHand"], b = reporter.rate[name + "_Plain"];
    if (e > 0 && a > 0 && b > 0)
      std::printf("%-18s %10.0f %13.0f %11.0f %17.3fx %19.3fx\n", op, e, a, b, a / e, b / e);
  }
  double on = reporter.rate["BM_PutItem"], off = reporter.rate["BM_PutItemUncached"];
  // Here the rates divide directly: 1300 cached against 1000 uncached prints 1.300x.
  if (on > 0 && off > 0) std::printf("PutItem caching on / off: %.3fx faster (goal >= 1.3x)\n", on / off);
  std::printf("goal: emulation/(a) time <= 1.3x\n");
  benchmark::Shutdown();
  return 0;
}
