/*
 * Exercises DB and its connection pool against a shared PostgreSQL test server, along with the
 * dialect's SQL texts, the wrapping of errors and the channel that supplies replacement URLs. The
 * fixture gives a test its own database, and the usual path is to open a DB, begin a transaction,
 * prepare and run statements on it, then commit or roll back. When a login is refused, or a test
 * asks for a reopen, the DB takes new URLs from the channel, which background threads feed.
 * Feature flags and the statement caching switch outlive a single test, so the fixture resets
 * them.
 */
#include "aws/common/db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "aws/errors/errors.h"
#include "awssdk/awserr.h"
#include "fakes/postgres.h"
#include "features/flag.h"
#include "utils/ferrors/ferrors.h"

namespace tarqo::aws::common {
namespace {

class DBTest : public ::testing::Test {
 protected:
  // A fatal assertion here makes gtest skip the test body, so the tests can rely on pg_, url_ and
  // db_ being set. TearDown still runs in that case.
  void SetUp() override {
    std::string why;
    pg_ = fakes::Postgres::Shared(&why);
    ASSERT_NE(pg_, nullptr) << why;
    url_ = pg_->NewDatabase(::testing::UnitTest::GetInstance()->current_test_info()->name(), &why);
    ASSERT_FALSE(url_.empty()) << why;
    db_ = fakes::Postgres::DatabaseOf(url_);
  }
  // Flags set by one test would otherwise shape the pools of the next, and a test that turns
  // caching off would change the prepare counts of later ones.
  void TearDown() override {
    features::ClearStores();
    statementCachingEnabled = true;
  }

  // A role that may log in to this test's database, and its URL.
  std::string Role(const std::string& name) {
    EXPECT_EQ(pg_->Exec(db_, "CREATE ROLE " + name + " LOGIN"), "");
    EXPECT_EQ(pg_->Exec(db_, "GRANT ALL ON SCHEMA public TO " + name), "");
    return pg_->URL(db_, name);
  }

  // A channel that hands out the given URLs in turn, then closes.
  std::shared_ptr<URLChannel> Script(std::vector<std::string> urls) {
    auto ch = std::make_shared<URLChannel>();
    channels_.push_back(ch);
    feeders_.emplace_back([ch, urls] {
      for (const auto& u : urls)
        if (!ch->Send(u)) return;
      // Closing after the last URL lets a further Receive return nullopt instead of waiting for a
      // sender.
      ch->Close();
    });
    return ch;
  }

  // Without a channel the DB gets one that nobody feeds, for tests that expect no reopen. A failed
  // open is recorded here and yields nullptr, so callers still assert on the result before using
  // it.
  std::shared_ptr<DB> Open(const std::string& url, std::shared_ptr<URLChannel> urls = nullptr) {
    if (!urls) urls = std::make_shared<URLChannel>();
    auto db = DB::NewDB(ctx_, PostgresDialect(), url, urls);
    EXPECT_TRUE(db.ok()) << db.error().Message();
    return db.ok() ? *db : nullptr;
  }

  // The value is passed twice, parsed and as its raw JSON text, so a string flag needs its quotes
  // inside raw: 1m30s is given as "1m30s" with the quotes.
  static void SetFlag(const std::string& name, json::Json v, const std::string& raw, int64_t version) {
    features::SetGlobalValue(name, {std::move(v), raw, version});
  }

  // The order matters: a feeder may still wait in Send for a URL the test did not take. Closing
  // the channels makes that Send return false, and then the joins can finish.
  ~DBTest() override {
    for (auto& ch : channels_) ch->Close();
    for (auto& t : feeders_) t.join();
  }

  Context ctx_ = Background();
  fakes::Postgres* pg_ = nullptr;
  std::string url_, db_;
  // Kept so that the destructor can close them and wake feeders that are still sending.
  std::vector<std::shared_ptr<URLChannel>> channels_;
  std::vector<std::jthread> feeders_;
};

// The exact texts matter because PostgreSQL uses an expression index for queries that repeat the
// same expression; changing one changes which existing indexes can serve a query.
TEST(PostgresDialect, Texts) {
  auto d = PostgresDialect();
  EXPECT_EQ(d->ColumnType(ColumnKind::String), "VARCHAR");
  EXPECT_EQ(d->ColumnType(ColumnKind::Number), "BIGINT");
  EXPECT_EQ(d->ColumnType(ColumnKind::Bytes), "BYTEA");
  EXPECT_EQ(d->ColumnType(ColumnKind::Json), "JSONB");
  EXPECT_EQ(d->CreateSequence("SEQ_T"), "CREATE SEQUENCE IF NOT EXISTS SEQ_T START 1");
  // Texts compare by their bytes whatever the database's collation.
  EXPECT_EQ(d->IndexAttribute("pk", ColumnKind::String),
            "((((ATTRIBUTES ->> 'pk')::jsonb ->> 'S')::text) COLLATE \"C\")");
  // An attribute is stored under its type letter, so the path has two steps: for {"n": {"N": "7"}}
  // the first yields {"N": "7"} as text, the cast makes it JSON again, and the second yields 7,
  // cast to bigint so that 10 sorts after 9.
  EXPECT_EQ(d->IndexAttribute("n", ColumnKind::Number), "(((ATTRIBUTES ->> 'n')::jsonb ->> 'N')::bigint)");
  // The stored base64 text decoded, so that an index holds and orders the bytes.
  EXPECT_EQ(d->IndexAttribute("b", ColumnKind::Bytes), "(decode((ATTRIBUTES ->> 'b')::jsonb ->> 'B', 'base64'))");
  EXPECT_EQ(d->InsertDoNothingConflict({"A", "B"}),
            (std::pair<std::string, std::string>{"", " ON CONFLICT (A, B) DO NOTHING"}));
  EXPECT_TRUE(d->HasRowLocks());
  EXPECT_TRUE(d->MaxConnectionsControl());
}

TEST(ErrorConvention, WrapAsInternalAndCheckForCode) {
  using errors::CheckForCode;
  using errors::WrapAsInternal;
  // No error stays no error, so a result can be passed through the wrapper without a check first.
  EXPECT_FALSE(WrapAsInternal({}));

  Error cloud = awssdk::NewError("ConditionalCheckFailedException", "The conditional request failed");
  // An error that is already a cloud error at its top comes back as the same error, which keeps
  // its code for the caller.
  EXPECT_TRUE(WrapAsInternal(cloud).SameAs(cloud));

  Error plain = Error::New("boom");
  Error wrapped = WrapAsInternal(plain);
  EXPECT_EQ(wrapped.Message(), "InternalError: Error\ncaused by: boom");
  EXPECT_TRUE(Is(wrapped, plain));
  EXPECT_EQ(awssdk::DirectAsError(wrapped)->code, "InternalError");

  // A cloud error below a plain wrapper is found, and wrapping keeps it as a cause.
  Error deep = Errorf("step: %w", cloud);
  EXPECT_TRUE(CheckForCode(deep, {"ValidationException", "ConditionalCheckFailedException"}));
  EXPECT_FALSE(CheckForCode(deep, {"ValidationException"}));
  // The plain error carries no code until it is wrapped; CheckForCode does not treat it as
  // internal by itself.
  EXPECT_FALSE(CheckForCode(plain, {"InternalError"}));
  EXPECT_FALSE(CheckForCode({}, {"InternalError"}));
  // The top of deep is a plain wrapper, so it gets an InternalError around it although a cloud
  // error lies further down.
  EXPECT_TRUE(CheckForCode(WrapAsInternal(deep), {"InternalError"}));
}

TEST_F(DBTest, DefaultLimitsAndFlagChangesReachTheCurrentPool) {
  // The reopen below can succeed only by passing over the first URL and connecting with the
  // second, which points at this test's database.
  auto urls = Script({"postgres://stale@127.0.0.1:1/none", url_});
  auto db = Open(url_, urls);
  ASSERT_TRUE(db);
  PoolStats s = db->SqlDb()->Stats();
  EXPECT_EQ(s.maxIdle, 8);
  EXPECT_EQ(s.maxOpen, 0);
  EXPECT_EQ(s.maxLifetime, 60 * Second);

  // The change has to reach a pool that is already open, without a reopen.
  SetFlag("DATABASE_MAX_IDLE_CONNECTIONS", json::Float("3"), "3", 1);
  EXPECT_EQ(db->SqlDb()->Stats().maxIdle, 3);

  // A reopen applies the flags directly, and later changes reach the new pool.
  auto old = db->SqlDb();
  // The reopen returns a transaction already begun on the new pool, which is why it is committed
  // at the end.
  auto tx = db->CloseAndReopen(ctx_);
  ASSERT_TRUE(tx.ok()) << tx.error().Message();
  ASSERT_NE(db->SqlDb(), old);
  EXPECT_EQ(db->SqlDb()->Stats().maxIdle, 3);
  SetFlag("DATABASE_MAX_OPEN_CONNECTIONS", json::Float("5"), "5", 1);
  SetFlag("DATABASE_CONNECTION_MAX_LIFETIME", json::String("1m30s"), "\"1m30s\"", 1);
  // Both changes came after the reopen, so they show that flag updates follow the DB to its
  // current pool; 1m30s is 60 + 30 = 90 seconds.
  s = db->SqlDb()->Stats();
  EXPECT_EQ(s.maxOpen, 5);
  EXPECT_EQ(s.maxLifetime, 90 * Second);
  // An Error converts to true when it holds a failure, so a false result means the commit went
  // through.
  EXPECT_FALSE((*tx)->Commit());
}

TEST_F(DBTest, OnePreparePerTextPerPool) {
  auto db = Open(url_);
  ASSERT_TRUE(db);
  for (int i = 0; i < 3; i++) {
    auto tx = db->BeginAndReopenOnError(ctx_);
    ASSERT_TRUE(tx.ok()) << tx.error().Message();
    // Prepare formats the text before sending it: %d becomes 1, the server sees $1::bigint + 1,
    // and binding 41 gives 42. The formatted text is the same in each round, so the rounds can
    // share one statement.
    auto stmt = db->Prepare(ctx_, *tx, "SELECT $1::bigint + %d", 1);
    ASSERT_TRUE(stmt.ok()) << stmt.error().Message();
    auto rows = (*stmt)->Query(ctx_, {int64_t{41}});
    ASSERT_TRUE(rows.ok()) << rows.error().Message();
    EXPECT_EQ(*rows->Int(0, 0), 42);
    ASSERT_FALSE((*tx)->Commit());
  }
  PoolStats s = db->SqlDb()->Stats();
  EXPECT_EQ(s.prepares, 1);
  EXPECT_EQ(s.connPrepares, 1);  // one pooled connection served all three

  // Without caching every transaction prepares the text again.
  PostgresDialect()->SetStatementCaching(false);
  for (int i = 0; i < 2; i++) {
    auto tx = db->BeginAndReopenOnError(ctx_);
    ASSERT_TRUE(tx.ok());
    // The text is formatted even without arguments, so a literal percent sign must be doubled.
    auto stmt = db->Prepare(ctx_, *tx, "SELECT '100%%'");
    ASSERT_TRUE(stmt.ok()) << stmt.error().Message();
    EXPECT_EQ((*stmt)->Query(ctx_)->Text(0, 0), "100%");
    ASSERT_FALSE((*tx)->Commit());
  }
  s = db->SqlDb()->Stats();
  // The uncached rounds leave the pool's count at 1 and add one connection prepare each: 1 + 2 =
  // 3.
  EXPECT_EQ(s.prepares, 1);
  EXPECT_EQ(s.connPrepares, 3);
}

TEST_F(DBTest, FailedPrepareIsNotCached) {
  auto db = Open(url_);
  ASSERT_TRUE(db);
  for (int i = 0; i < 2; i++) {
    auto tx = db->BeginAndReopenOnError(ctx_);
    ASSERT_TRUE(tx.ok());
    auto stmt = db->Prepare(ctx_, *tx, "SELECT * FROM missing_table");
    ASSERT_FALSE(stmt.ok());
    const PgError* pg = As<PgError>(stmt.error());
    ASSERT_NE(pg, nullptr) << stmt.error().Message();
    EXPECT_EQ(pg->code, "42P01");
    EXPECT_FALSE(awssdk::AsError(stmt.error()));  // returned unchanged, not wrapped
    (void)(*tx)->Rollback();
  }
  // Both rounds reached the server. Had the first failure been cached, the count would be 1, and a
  // table created later would stay out of reach for that text.
  EXPECT_EQ(db->SqlDb()->Stats().prepares, 2);
}

TEST_F(DBTest, ValuesRoundTrip) {
  auto db = Open(url_);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->SqlDb()->Exec(ctx_, "CREATE TABLE T (K VARCHAR PRIMARY KEY, N BIGINT, B BYTEA, J JSONB)").ok());
  auto tx = db->BeginAndReopenOnError(ctx_);
  ASSERT_TRUE(tx.ok());
  // The explicit length is needed because the first byte is zero, which would otherwise end the
  // string. The other bytes cover an invalid UTF-8 byte, a control byte, quotes and a backslash,
  // which break if escaping or text conversion slips in.
  std::string bytes("\0\xff\x01 'x'\\", 8);
  auto ins = db->Prepare(ctx_, *tx, "INSERT INTO %s (K, N, B, J) VALUES ($1, $2, $3, $4)", "T");
  ASSERT_TRUE(ins.ok()) << ins.error().Message();
  // The values travel as parameters, so the quote in the key needs no doubling, and nullptr is
  // stored as SQL NULL.
  auto r = (*ins)->Exec(ctx_, {"k'1", int64_t{-7}, Arg::Bytes(bytes), nullptr});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->RowsAffected(), 1);
  auto sel = db->Prepare(ctx_, *tx, "SELECT K, N, B, J FROM T WHERE B = $1");
  ASSERT_TRUE(sel.ok());
  auto rows = (*sel)->Query(ctx_, {Arg::Bytes(bytes)});
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_EQ(rows->Size(), 1u);
  EXPECT_EQ(rows->Text(0, 0), "k'1");
  EXPECT_EQ(*rows->Int(0, 1), -7);
  EXPECT_EQ(rows->Bytes(0, 2), bytes);
  EXPECT_TRUE(rows->IsNull(0, 3));
  // Binary results: integers of each width, texts and bytes as they are.
  auto bin = db->Prepare(ctx_, *tx, "SELECT K, N, N::INTEGER, N::SMALLINT, B, 'x'::TEXT FROM T WHERE B = $1");
  ASSERT_TRUE(bin.ok());
  rows = (*bin)->Query(ctx_, {Arg::Bytes(bytes)}, ResultFormat::Binary);
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  EXPECT_EQ(rows->Text(0, 0), "k'1");
  for (int col : {1, 2, 3}) EXPECT_EQ(*rows->Int(0, col), -7) << col;
  EXPECT_EQ(rows->Bytes(0, 4), bytes);
  EXPECT_EQ(rows->Text(0, 4), bytes);
  // A text column is refused as an integer rather than having its bytes read as a number.
  EXPECT_FALSE(rows->Int(0, 5).ok());
  ASSERT_FALSE((*tx)->Commit());

  // A commit after a failed statement reports the rollback.
  tx = db->BeginAndReopenOnError(ctx_);
  ASSERT_TRUE(tx.ok());
  // The doubled quote reads as k'1, the key committed above, so the insert breaks the primary key
  // and aborts the transaction. PostgreSQL answers a later COMMIT with a rollback, which Commit
  // must turn into an error.
  EXPECT_FALSE((*tx)->Exec(ctx_, "INSERT INTO T (K) VALUES ('k''1')").ok());
  EXPECT_TRUE((*tx)->Commit());
}

TEST_F(DBTest, PipelinedStatementsRunInOrderAndStopAtAFailure) {
  auto db = Open(url_);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->SqlDb()->Exec(ctx_, "CREATE TABLE P (K INTEGER PRIMARY KEY, B BYTEA)").ok());
  auto tx = db->BeginAndReopenOnError(ctx_);
  ASSERT_TRUE(tx.ok());
  auto ins = db->Prepare(ctx_, *tx, "INSERT INTO P (K, B) VALUES ($1, $2)");
  auto sel = db->Prepare(ctx_, *tx, "SELECT K, B FROM P ORDER BY K");
  ASSERT_TRUE(ins.ok() && sel.ok());
  // Results come back in statement order, and the select sees the rows of both inserts sent with
  // it. Its second row is therefore key 2.
  auto r = ExecPipelined(ctx_, {{*ins, {1, Arg::Bytes("a")}},
                                {*ins, {2, Arg::Bytes(std::string("\0b", 2))}},
                                {*sel, {}, ResultFormat::Binary}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[1].RowsAffected(), 1);
  ASSERT_EQ((*r)[2].Size(), 2u);
  EXPECT_EQ(*(*r)[2].Int(1, 0), 2);
  EXPECT_EQ((*r)[2].Text(1, 1), std::string("\0b", 2));
  ASSERT_FALSE((*tx)->Commit());

  // A duplicate key fails the second statement; the third does not run.
  tx = db->BeginAndReopenOnError(ctx_);
  ASSERT_TRUE(tx.ok());
  ins = db->Prepare(ctx_, *tx, "INSERT INTO P (K, B) VALUES ($1, $2)");
  ASSERT_TRUE(ins.ok());
  r = ExecPipelined(ctx_, {{*ins, {3, Arg::Bytes("c")}}, {*ins, {1, Arg::Bytes("dup")}}, {*ins, {4, Arg::Bytes("d")}}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(As<PgError>(r.error())->code, "23505");
  ASSERT_FALSE((*tx)->Rollback());
  // The connection goes back to the pool usable.
  EXPECT_EQ(db->SqlDb()->Exec(ctx_, "SELECT COUNT(*) FROM P")->Text(0, 0), "2");
  EXPECT_EQ(db->SqlDb()->Stats().open, 1);
}

TEST_F(DBTest, BeginFailuresOtherThanLoginAreNotRetried) {
  auto urls = std::make_shared<URLChannel>();
  // Opening succeeds although the database does not exist, since the failure shows at the first
  // begin.
  auto db = Open(pg_->URL("no_such_database"), urls);
  ASSERT_TRUE(db);
  auto tx = db->BeginAndReopenOnError(ctx_);
  ASSERT_FALSE(tx.ok());
  auto info = awssdk::DirectAsError(tx.error());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->code, "InternalError");
  // The outer error is the cloud error, while the server's own error stays reachable in the chain
  // with SQLSTATE 3D000, an unknown database.
  const PgError* pg = As<PgError>(tx.error());
  ASSERT_NE(pg, nullptr) << tx.error().Message();
  EXPECT_EQ(pg->code, "3D000");
  EXPECT_FALSE(urls->Closed());  // no URL was asked for

  // Open failures come back as cloud errors too.
  auto bad = DB::NewDB(ctx_, PostgresDialect(), "postgres://u@h/db?no_such_option=1", urls);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(awssdk::DirectAsError(bad.error())->code, "InternalError");
}

TEST_F(DBTest, RefusedLoginReopensOnTheSecondURL) {
  // PostgreSQL roles belong to the whole server, not to one database, so the names carry the
  // database name to keep tests apart.
  std::string app = "app_" + db_, other = "other_" + db_;
  std::string appURL = Role(app), otherURL = Role(other);
  // With no idle connections kept, the next begin has to log in again. NOLOGIN is checked at
  // login, so a pooled connection would go on working and hide the refusal.
  SetFlag("DATABASE_MAX_IDLE_CONNECTIONS", json::Float("0"), "0", 1);
  auto urls = Script({"postgres://stale@127.0.0.1:1/none", otherURL});
  auto db = Open(appURL, urls);
  ASSERT_TRUE(db);
  auto tx = db->BeginAndReopenOnError(ctx_);
  ASSERT_TRUE(tx.ok()) << tx.error().Message();
  ASSERT_FALSE((*tx)->Commit());

  ASSERT_EQ(pg_->Exec(db_, "ALTER ROLE " + app + " NOLOGIN"), "");
  // The direct form of the refusal: a PgError with SQLSTATE 28000.
  auto refused = db->SqlDb()->Begin(ctx_);
  ASSERT_FALSE(refused.ok());
  ASSERT_NE(As<PgError>(refused.error()), nullptr) << refused.error().Message();
  EXPECT_EQ(As<PgError>(refused.error())->code, "28000");

  // The same refusal now leads to a reopen inside this call, and the caller just gets a
  // transaction, running as the other role.
  tx = db->BeginAndReopenOnError(ctx_);
  ASSERT_TRUE(tx.ok()) << tx.error().Message();
  auto who = (*tx)->Exec(ctx_, "SELECT current_user");
  ASSERT_TRUE(who.ok());
  EXPECT_EQ(who->Text(0, 0), other);
  ASSERT_FALSE((*tx)->Commit());

  // The channel is used up and closed now: the next refusal cannot reopen.
  ASSERT_EQ(pg_->Exec(db_, "ALTER ROLE " + other + " NOLOGIN"), "");
  tx = db->BeginAndReopenOnError(ctx_);
  ASSERT_FALSE(tx.ok());
  EXPECT_EQ(tx.error().Message(), "InternalError: unable to obtain new database URL");
}

TEST_F(DBTest, ReopenOntoAnUnusablePoolGivesUpAfterThreeBegins) {
  auto urls = Script({"stale", pg_->URL("no_such_database")});
  auto db = Open(url_, urls);
  ASSERT_TRUE(db);
  std::vector<Duration> pauses;
  // Recording the pauses instead of sleeping spares the test 3 x 250 = 750 ms and lets it check
  // their number and length.
  db->SetPause([&](Duration d) { pauses.push_back(d); });
  auto tx = db->CloseAndReopen(ctx_);
  ASSERT_FALSE(tx.ok());
  EXPECT_EQ(awssdk::DirectAsError(tx.error())->code, "InternalError");
  EXPECT_EQ(pauses, std::vector<Duration>(3, 250 * Millisecond));
}

TEST_F(DBTest, TerminatedPooledConnectionIsReplaced) {
  auto db = Open(url_);
  ASSERT_TRUE(db);
  auto tx = db->BeginAndReopenOnError(ctx_);
  ASSERT_TRUE(tx.ok());
  ASSERT_FALSE((*tx)->Commit());
  // Makes sure there is a pooled connection to kill; without one the next begin would connect
  // afresh and prove nothing.
  ASSERT_EQ(db->SqlDb()->Stats().idle, 1);
  ASSERT_EQ(pg_->Exec("postgres", "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + db_ +
                                      "' AND pid <> pg_backend_pid()"),
            "");
  tx = db->BeginAndReopenOnError(ctx_);
  ASSERT_TRUE(tx.ok()) << tx.error().Message();
  auto stmt = db->Prepare(ctx_, *tx, "SELECT 1");
  ASSERT_TRUE(stmt.ok()) << stmt.error().Message();
  EXPECT_FALSE((*tx)->Commit());
}

TEST_F(DBTest, ConcurrentTransactionsWhileMaxOpenShrinks) {
  auto db = Open(url_);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->SqlDb()->Exec(ctx_, "CREATE TABLE C (ID BIGINT)").ok());
  std::atomic<int> failures{0}, done{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 16; t++) {
      // The thread number is captured by value because the loop goes on changing t while the
      // threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 40; i++) {
          auto tx = db->BeginAndReopenOnError(ctx_);
          if (!tx.ok()) {
            failures++;
            continue;
          }
          auto ins = db->Prepare(ctx_, *tx, "INSERT INTO C (ID) VALUES ($1)");
          auto sel = db->Prepare(ctx_, *tx, "SELECT count(*) FROM C WHERE ID = $1");
          // The commit stands last, so it is tried only when both prepares and both statements
          // succeeded.
          if (!ins.ok() || !sel.ok() || !(*ins)->Exec(ctx_, {int64_t{t}}).ok() ||
              !(*sel)->Query(ctx_, {int64_t{t}}).ok() || (*tx)->Commit())
            failures++;
          done++;
        }
      });
    }
    while (done < 100) std::this_thread::yield();
    // Lowering the limit after 100 rounds, out of 16 x 40 = 640, hits the pool while threads are
    // still working. The block's end then joins them before the counts are read.
    SetFlag("DATABASE_MAX_OPEN_CONNECTIONS", json::Float("2"), "2", 1);
  }
  EXPECT_EQ(failures, 0);
  PoolStats s = db->SqlDb()->Stats();
  EXPECT_EQ(s.maxOpen, 2);
  // Connections opened beyond the new limit must be gone once the threads have given them back.
  EXPECT_LE(s.open, 2);
  auto rows = db->SqlDb()->Exec(ctx_, "SELECT count(*) FROM C");
  ASSERT_TRUE(rows.ok());
  // One row per round: 640 shows that no insert was lost or run twice while connections were being
  // closed.
  EXPECT_EQ(*rows->Int(0, 0), 16 * 40);
}

TEST(DBSilentServer, BeginEndsWithItsContext) {
  fakes::SilentPostgres server;
  auto db = DB::NewDB(Background(), PostgresDialect(), server.URL(), std::make_shared<URLChannel>());
  ASSERT_TRUE(db.ok()) << db.error().Message();
  auto [ctx, stop] = WithTimeout(Background(), 300 * Millisecond);
  auto tx = (*db)->BeginAndReopenOnError(ctx);
  // Called after the begin has returned, so what ended it was the deadline and not this
  // cancellation.
  stop();
  ASSERT_FALSE(tx.ok());
  EXPECT_EQ(awssdk::DirectAsError(tx.error())->code, "InternalError");
  // The deadline stays findable below the InternalError, so a caller can tell a timeout from other
  // failures.
  EXPECT_TRUE(Is(tx.error(), DeadlineExceeded())) << tx.error().Message();
}

TEST(URLChannel, SendWaitsForOneReceiverAndCloseWakesEveryone) {
  URLChannel ch;
  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    EXPECT_TRUE(ch.Send("a"));
    sent = true;
    EXPECT_FALSE(ch.Send("b"));  // closed before anyone took it
  });
  EXPECT_EQ(ch.Receive(), "a");
  while (!sent) std::this_thread::yield();
  // The first Send has returned by now, so the close can meet only the second one. Whether that is
  // already waiting or just starting, it returns false.
  ch.Close();
  sender.join();
  // A closed channel yields nullopt, and the "b" that was being sent is not delivered.
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

}  // namespace
}  // namespace tarqo::aws::common
