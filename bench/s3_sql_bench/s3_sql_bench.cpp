// Object storage on a throwaway PostgreSQL cluster, in bytes per second:
// PutObject and GetObject of 4 KiB, 1 MiB and 16 MiB bodies beside plain
// libpq (a binary BYTEA INSERT, and a binary SELECT, each in one
// transaction; and GetObject's two reads sent one at a time by hand, which
// the emulation sends together), and a 4 KiB ranged read of a 64 MiB object
// made of 256 parts of 256 KiB beside a whole read of it.
// Goals: PutObject and GetObject at least 0.8x plain libpq at 1 and 16 MiB;
// the ranged read at least 50x faster than the whole read.
//   build/bench/s3_sql_bench/s3_sql_bench
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "aws/s3/s3.h"
#include "fakes/postgres.h"

namespace {

namespace sdk = awssdk::s3;
using tarqo::aws::s3::S3;

constexpr int64_t kPart = 256 << 10;
constexpr int kParts = 256;
constexpr int64_t kLarge = kPart * kParts;  // 64 MiB
// Much smaller than a part, so a range touches one part, or two when it crosses a boundary.
constexpr int64_t kRangeSize = 4096;

// Empty until Setup stores the address of the new database; each Conn connects with it, so none
// may be made earlier.
std::string& URL() {
  static std::string url;
  return url;
}

// Null until Setup has created the store. The benchmarks use it without a check, so main runs them
// only after Setup succeeded.
std::shared_ptr<S3>& Store() {
  static std::shared_ptr<S3> s;
  return s;
}

// A fixed pattern, equal on every run: bytes 0, 1 and 2 are 7, 138 and 13 (2 * 131 + 7 = 269, less
// 256). As 131 is odd, each 256 bytes in a row hold every byte value once, zero included, so
// bodies must be handled by length and not as C strings.
std::string Body(int64_t size) {
  std::string b(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return b;
}

// Setup stores the objects under these names and the benchmarks find them again by size alone:
// 4096 gives "body-4096".
std::string Key(int64_t size) { return "body-" + std::to_string(size); }

void Check(benchmark::State& state, const tarqo::Error& err) {
  if (err) state.SkipWithError(err.Message().c_str());
}

// ---- through the emulation ----

void BM_PutObject(benchmark::State& state) {
  const std::string body = Body(state.range(0));
  for (auto _ : state) {
    sdk::PutObjectInput in;
    in.Bucket = "bench";
    // Every put replaces the object that Setup stored for this size with one of the same length,
    // so BM_GetObject's length check still holds when the runs are interleaved.
    in.Key = Key(state.range(0));
    in.Body = nethttp::NewBytesReader(body);
    Check(state, Store()->PutObject(in).error());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Reads the key whole or, with a range, those bytes; gives the body size.
size_t Read(benchmark::State& state, const std::string& key, std::optional<std::string> range = std::nullopt) {
  sdk::GetObjectInput in;
  in.Bucket = "bench";
  in.Key = key;
  in.Range = std::move(range);
  auto r = Store()->GetObject(in);
  if (!r.ok()) {
    state.SkipWithError(r.error().Message().c_str());
    return 0;
  }
  // Read as a caller that knows the size does: into one buffer.
  size_t size = r->ContentLength ? static_cast<size_t>(*r->ContentLength) : static_cast<size_t>(kRangeSize);
  // One byte more than expected: a body that is too long shows up as got > size, and after a body
  // of exactly the right size there is still room for the read that reports the end.
  std::unique_ptr<char[]> buf(new char[size + 1]);
  size_t got = 0;
  for (;;) {
    nethttp::ReadResult rr = r->Body->Read(buf.get() + got, size + 1 - got);
    // Counted before the error is looked at, since a read may deliver its last bytes together with
    // the end. The end and a failure both leave the loop; a failure midway shows as a short count,
    // which the callers compare with the expected size.
    got += rr.n;
    if (rr.err || got > size) break;
  }
  benchmark::DoNotOptimize(buf.get());
  return got;
}

void BM_GetObject(benchmark::State& state) {
  for (auto _ : state)
    if (Read(state, Key(state.range(0))) != static_cast<size_t>(state.range(0))) state.SkipWithError("short body");
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_WholeRead(benchmark::State& state) {
  for (auto _ : state)
    if (Read(state, "large") != static_cast<size_t>(kLarge)) state.SkipWithError("short body");
  state.SetItemsProcessed(state.iterations());
}

void BM_RangedRead(benchmark::State& state) {
  int64_t start = 12345;
  for (auto _ : state) {
    // Both ends of an HTTP byte range are inclusive, hence the -1: the first range is
    // bytes=12345-16440, which is 4,096 bytes.
    std::string range = "bytes=" + std::to_string(start) + "-" + std::to_string(start + kRangeSize - 1);
    if (Read(state, "large", range) != static_cast<size_t>(kRangeSize)) state.SkipWithError("short range");
    // Moves on by seven parts and 4,097 bytes, so that successive reads hit different parts at
    // different offsets: 12345 is followed by 1851450. The remainder keeps the start below
    // 67,104,768, so the range always ends inside the object.
    start = (start + 7 * kPart + 4097) % (kLarge - kRangeSize);
  }
  // Counts reads instead of bytes, as BM_WholeRead does; main divides the two rates to see how
  // much faster a ranged read is.
  state.SetItemsProcessed(state.iterations());
}

// ---- plain libpq ----

class Conn {
 public:
  // Statements are prepared once per connection, outside the timed loops. The results are not
  // examined here: if a preparation fails, executing that name fails too, and Done records it.
  Conn() : c_(PQconnectdb(URL().c_str())) {
    PQclear(PQprepare(c_, "insert", "INSERT INTO PLAIN(KEY, VALUE) VALUES($1, $2)", 0, nullptr));
    PQclear(PQprepare(c_, "select", "SELECT VALUE FROM PLAIN WHERE KEY = $1", 0, nullptr));
    PQclear(PQprepare(c_, "exists",
                      "SELECT START_OFFSET FROM BUCKETS WHERE BUCKET = $1 AND KEY = $2 AND UPLOAD_ID = 0", 0,
                      nullptr));
    // Picks the rows that overlap the offsets $3 to $4: those that begin before $3 and reach it,
    // and those that begin within the range. From offset 0 only the second case can apply.
    PQclear(PQprepare(c_, "chunks",
                      "SELECT START_OFFSET, VALUE, TOTAL_LENGTH, LAST_MODIFIED FROM BUCKETS WHERE BUCKET = $1 AND "
                      "KEY = $2 AND UPLOAD_ID = 0 AND ((START_OFFSET < $3 AND END_OFFSET >= $3) OR (START_OFFSET >= "
                      "$3 AND START_OFFSET <= $4)) ORDER BY PART_NUMBER",
                      0, nullptr));
  }
  // The emulation's read of a whole object, statement by statement; the byte count.
  size_t GetByHand(const std::string& key) {
    // Parameters go as text. The last is the largest signed 32-bit integer, so the end of the
    // range cuts nothing off a whole object.
    const char* values[] = {"bench", key.c_str(), "0", "2147483647"};
    Done(PQexecPrepared(c_, "exists", 2, values, nullptr, nullptr, 0));
    // The final 1 asks for binary results, so the value arrives as raw bytes without the text
    // encoding of BYTEA.
    PGresult* r = PQexecPrepared(c_, "chunks", 4, values, nullptr, nullptr, 1);
    size_t n = 0;
    // Anything but exactly one row leaves the count at 0, which fails the caller's size check.
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) {
      // Copied out while the result is alive, because Done frees it. The explicit length is needed
      // as the bytes contain zeros.
      std::string copy(PQgetvalue(r, 0, 1), PQgetlength(r, 0, 1));
      n = copy.size();
    }
    Done(r);
    return n;
  }
  ~Conn() { PQfinish(c_); }
  void Run(const char* sql) { Done(PQexec(c_, sql)); }
  void Insert(const std::string& key, const std::string& value) {
    const char* values[] = {key.c_str(), value.data()};
    // libpq ignores the length of a text parameter, so the key's may be 0; the binary value needs
    // its own.
    int lengths[] = {0, static_cast<int>(value.size())};
    int formats[] = {0, 1};
    Done(PQexecPrepared(c_, "insert", 2, values, lengths, formats, 0));
  }
  // The byte count of the selected value, read in binary.
  size_t Select(const std::string& key) {
    const char* values[] = {key.c_str()};
    PGresult* r = PQexecPrepared(c_, "select", 1, values, nullptr, nullptr, 1);
    size_t n = 0;
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) {
      std::string copy(PQgetvalue(r, 0, 0), PQgetlength(r, 0, 0));
      n = copy.size();
    }
    Done(r);
    return n;
  }
  // Empty as long as all went well. A later success does not clear it, so the benchmarks can test
  // it once after the loop; they also put their own "short body" here.
  std::string failed;

 private:
  // Takes over the result and frees it. The message belongs to the result, so it is copied into
  // failed first.
  void Done(PGresult* r) {
    ExecStatusType st = PQresultStatus(r);
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) failed = PQresultErrorMessage(r);
    PQclear(r);
  }
  PGconn* c_;
};

void BM_PutObject_Plain(benchmark::State& state) {
  Conn c;
  c.Run("TRUNCATE PLAIN");
  const std::string body = Body(state.range(0));
  int64_t written = 0, i = 0;
  for (auto _ : state) {
    // Keeps the table from growing without bound. At 16 MiB a row, 16 rows are exactly the limit
    // and pass, so the table is emptied after the 17th, with the clock stopped.
    if (written > (256 << 20)) {
      state.PauseTiming();
      c.Run("TRUNCATE PLAIN");
      written = 0;
      state.ResumeTiming();
    }
    c.Run("BEGIN");
    c.Insert("k" + std::to_string(i++), body);
    c.Run("COMMIT");
    written += state.range(0);
  }
  if (!c.failed.empty()) state.SkipWithError(c.failed.c_str());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_GetObject_Plain(benchmark::State& state) {
  Conn c;
  // The table is shared with the insert benchmark and with earlier repetitions. A second row with
  // key "k" would make Select return 0.
  c.Run("TRUNCATE PLAIN");
  c.Insert("k", Body(state.range(0)));
  for (auto _ : state) {
    c.Run("BEGIN");
    if (c.Select("k") != static_cast<size_t>(state.range(0))) c.failed = "short body";
    c.Run("COMMIT");
  }
  if (!c.failed.empty()) state.SkipWithError(c.failed.c_str());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Reads the objects stored through the emulation, straight from its BUCKETS table, so it differs
// from BM_GetObject in the code around the queries and not in the data.
void BM_GetObject_ByHand(benchmark::State& state) {
  Conn c;
  for (auto _ : state) {
    c.Run("BEGIN");
    if (c.GetByHand(Key(state.range(0))) != static_cast<size_t>(state.range(0))) c.failed = "short body";
    c.Run("COMMIT");
  }
  if (!c.failed.empty()) state.SkipWithError(c.failed.c_str());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Repeated and interleaved (see main), so that a busy machine weighs on all alike.
#define S3_BENCH(f) \
  BENCHMARK(f)->Arg(4 << 10)->Arg(1 << 20)->Arg(16 << 20)->MinTime(0.3)->Repetitions(5)->UseRealTime()
S3_BENCH(BM_PutObject);
S3_BENCH(BM_PutObject_Plain);
S3_BENCH(BM_GetObject);
S3_BENCH(BM_GetObject_Plain);
S3_BENCH(BM_GetObject_ByHand);
BENCHMARK(BM_WholeRead)->MinTime(0.3)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_RangedRead)->MinTime(0.3)->Repetitions(5)->UseRealTime();

// Keeps the median rate of each benchmark.
class Reporter : public benchmark::ConsoleReporter {
 public:
  // Prints as usual, then picks the median out of the aggregates that the library adds for
  // repeated benchmarks. Single repetitions are passed over.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
      for (const char* counter : {"bytes_per_second", "items_per_second"}) {
        auto it = r.counters.find(counter);
        // Keyed by function and arguments only, without the suffixes for minimum time or
        // repetitions: "BM_PutObject/4096", or "BM_WholeRead/" where there are no arguments.
        if (it != r.counters.end()) rate[r.run_name.function_name + "/" + r.run_name.args] = it->second;
      }
    }
  }
  std::map<std::string, double> rate;
};

// Prepares everything the benchmarks read: the store, one object per body size, the large
// multipart object and the PLAIN table. Returns false with the reason in why at the first failure.
bool Setup(std::string* why) {
  auto* pg = tarqo::fakes::Postgres::Shared(why);
  if (!pg || (URL() = pg->NewDatabase("s3bench", why)).empty()) return false;
  auto s = tarqo::aws::s3::NewImpl(tarqo::Background(), tarqo::aws::common::PostgresDialect(), URL(), false,
                                   std::make_shared<tarqo::aws::common::URLChannel>());
  if (!s.ok()) {
    *why = s.error().Message();
    return false;
  }
  Store() = *s;
  auto fail = [&](const tarqo::Error& err) {
    *why = err.Message();
    return false;
  };
  // These sizes must match the arguments in S3_BENCH, or the read benchmarks ask for keys that do
  // not exist.
  for (int64_t size : {int64_t(4) << 10, int64_t(1) << 20, int64_t(16) << 20}) {
    sdk::PutObjectInput in;
    in.Bucket = "bench";
    in.Key = Key(size);
    in.Body = nethttp::NewBytesReader(Body(size));
    if (auto r = Store()->PutObject(in); !r.ok()) return fail(r.error());
  }
  sdk::CreateMultipartUploadInput create;
  create.Bucket = "bench";
  create.Key = "large";
  auto upload = Store()->CreateMultipartUpload(create);
  if (!upload.ok()) return fail(upload.error());
  const std::string part = Body(kPart);
  sdk::CompleteMultipartUploadInput complete;
  complete.Bucket = "bench";
  complete.Key = "large";
  complete.UploadId = upload->UploadId;
  complete.MultipartUpload.emplace();
  // S3 part numbers start at 1, and the completing call lists them in ascending order, which this
  // loop yields.
  for (int p = 1; p <= kParts; p++) {
    sdk::UploadPartInput in;
    in.Bucket = "bench";
    in.Key = "large";
    in.UploadId = upload->UploadId;
    in.PartNumber = p;
    in.Body = nethttp::NewBytesReader(part);
    if (auto r = Store()->UploadPart(in); !r.ok()) return fail(r.error());
    complete.MultipartUpload->Parts.push_back({"", p});
  }
  if (auto r = Store()->CompleteMultipartUpload(complete); !r.ok()) return fail(r.error());
  *why = pg->Exec(tarqo::fakes::Postgres::DatabaseOf(URL()),
                  "CREATE TABLE PLAIN(KEY VARCHAR(1024), VALUE BYTEA); ANALYZE BUCKETS");
  // Exec answers with an error text, so an empty one means success. The statistics on BUCKETS are
  // gathered last, when the objects are in, so the planner sees the real contents.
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
  // The parsed flags may point into this string, so it lives as long as main does.
  args.push_back(interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nmedian MB/s    PutObject   plain INSERT   ratio   GetObject   plain SELECT   ratio\n");
  // Must be spelled as the benchmark arguments are printed, since they form the end of the
  // reporter's keys.
  for (const char* size : {"4096", "1048576", "16777216"}) {
    double put = reporter.rate[std::string("BM_PutObject/") + size];
    double putPlain = reporter.rate[std::string("BM_PutObject_Plain/") + size];
    double get = reporter.rate[std::string("BM_GetObject/") + size];
    double getPlain = reporter.rate[std::string("BM_GetObject_Plain/") + size];
    // A benchmark left out by a filter has no entry, and the lookup then gives 0; a size with
    // neither plain figure gets no row.
    if (putPlain > 0 || getPlain > 0)
      std::printf("%-10s %12.1f %14.1f %6.2fx %11.1f %14.1f %6.2fx\n", size, put / 1e6, putPlain / 1e6,
                  put / putPlain, get / 1e6, getPlain / 1e6, get / getPlain);
  }
  double ranged = reporter.rate["BM_RangedRead/"], whole = reporter.rate["BM_WholeRead/"];
  if (ranged > 0 && whole > 0)
    std::printf("4 KiB ranged read of 64 MiB: %.0f/s, whole read %.2f/s: %.0fx faster (goal >= 50x)\n", ranged,
                whole, ranged / whole);
  std::printf("goal: PutObject and GetObject >= 0.8x plain at 1 MiB and 16 MiB\n");
  benchmark::Shutdown();
  return 0;
}
