/*
 * Checks that a database statement ends when its context does, by deadline or by cancel, and that
 * the pool still serves afterwards. One test runs a table of ways to issue a statement against a
 * PostgreSQL database, each way under both endings, and then looks in pg_stat_activity for
 * statements left running. The other uses a fake server and counts its logins to see the attempt
 * to cancel.
 */
#include "aws/common/sql.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "fakes/postgres.h"
#include "utils/ferrors/ferrors.h"

namespace tarqo::aws::common {
namespace {

class SqlWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    pg_ = fakes::Postgres::Shared(&why);
    ASSERT_NE(pg_, nullptr) << why;
    std::string url = pg_->NewDatabase(::testing::UnitTest::GetInstance()->current_test_info()->name(), &why);
    ASSERT_FALSE(url.empty()) << why;
    // Should a wait outlast its context, the server's own limit fails the
    // statement with an error of its own instead of letting it succeed late.
    auto pool = Pool::Open("postgres", url + "&options=-c%20statement_timeout%3D20s%20-c%20lock_timeout%3D20s");
    ASSERT_TRUE(pool.ok()) << pool.error().Message();
    pool_ = *pool;
  }

  // Whether another backend of this database still runs a statement, once
  // the server had a while to see the cancel.
  bool OthersActive() {
    // Up to 200 polls 50 ms apart make about 10 s. That is below the server's 20 s statement
    // limit, so a statement that missed its cancel is still seen as active here, not ended by that
    // limit first.
    for (int i = 0; i < 200; i++) {
      // The database filter leaves out other databases of the server, and the pid test leaves out
      // this query itself. A backend idle inside an open transaction is not in state 'active', so
      // the lock holder of the row lock case is not counted.
      auto r = pool_->Exec(bg_,
                           "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                           "AND pid <> pg_backend_pid() AND state = 'active'");
      // A failed query counts as active, so that no caller takes it for a quiet server.
      if (!r.ok()) {
        ADD_FAILURE() << r.error().Message();
        return true;
      }
      if (*r->Int(0, 0) == 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  Context bg_ = Background();
  fakes::Postgres* pg_ = nullptr;
  std::shared_ptr<Pool> pool_;
};

TEST_F(SqlWaitTest, StatementThatOutlivesItsContextIsCancelled) {
  ASSERT_TRUE(pool_->Exec(bg_, "CREATE TABLE L (K INTEGER PRIMARY KEY, V INTEGER)").ok());
  ASSERT_TRUE(pool_->Exec(bg_, "INSERT INTO L VALUES (1, 0)").ok());
  const char* sleep = "SELECT pg_sleep(60)";
  struct Case {
    const char* name;
    std::function<Error(Pool&, const Context&)> run;
  };
  // Wraps a body in its own transaction. Begin gets a background context, so that only the body
  // meets the context that ends, and the body's error is kept before Commit so that the caller can
  // check which ending it reports.
  auto inTx = [&](auto body) {
    return [body](Pool& pool, const Context& ctx) -> Error {
      auto tx = pool.Begin(Background());
      if (!tx.ok()) return Error::New("begin: " + tx.error().Message());
      Error e = body(**tx, ctx);
      // A transaction whose statement was given up ends as failed.
      if (!(*tx)->Commit()) return Error::New("the transaction committed");
      return e;
    };
  };
  std::vector<Case> cases = {
      {"plain", [&](Pool& pool, const Context& ctx) { return pool.Exec(ctx, sleep).error(); }},
      {"transaction", inTx([&](Tx& tx, const Context& ctx) { return tx.Exec(ctx, sleep).error(); })},
      {"prepared", inTx([&](Tx& tx, const Context& ctx) {
         auto s = tx.Prepare(ctx, "SELECT pg_sleep($1)");
         return s.ok() ? (*s)->Exec(ctx, {60}).error() : s.error();
       })},
      {"pool statement", [&](Pool& pool, const Context& ctx) {
         auto stmt = pool.Prepare(ctx, sleep);
         if (!stmt.ok()) return stmt.error();
         return inTx([&](Tx& tx, const Context& c) {
           auto s = tx.Stmt(c, **stmt);
           return s.ok() ? (*s)->Exec(c).error() : s.error();
         })(pool, ctx);
       }},
      {"pipeline", inTx([&](Tx& tx, const Context& ctx) {
         auto one = tx.Prepare(ctx, "SELECT 1");
         auto slow = tx.Prepare(ctx, sleep);
         // Both prepares run under the ending context, so they must fit in its 300 ms. The slow
         // statement then stands between two quick ones, which leaves one queued behind it when
         // the context ends.
         if (!one.ok() || !slow.ok()) return Error::New("prepare failed");
         return ExecPipelined(ctx, {{*one, {}}, {*slow, {}}, {*one, {}}}).error();
       })},
      {"session", [&](Pool& pool, const Context& ctx) {
         auto s = pool.Hold(Background());
         if (!s.ok()) return s.error();
         Error e = (*s)->Exec(ctx, sleep).error();
         // The session's connection was closed with the statement.
         if ((*s)->Exec(Background(), "SELECT 1").ok()) return Error::New("the session still serves");
         return e;
       }},
      {"row lock", [&](Pool& pool, const Context& ctx) {
         // V starts at 0 and the holder adds 10 on each run, so the two runs leave 10 and then 20.
         // Had the waiting update applied in the first, V would be 11, and 11 % 10 is 1.
         auto holder = pool.Begin(Background());
         if (!holder.ok()) return holder.error();
         if (!(*holder)->Exec(Background(), "SELECT V FROM L WHERE K = 1 FOR UPDATE").ok())
           return Error::New("lock failed");
         Error e = pool.Exec(ctx, "UPDATE L SET V = V + 1 WHERE K = 1").error();
         // The waiting update is gone before the holder lets go, so it never applies.
         if (OthersActive()) return Error::New("the waiting update still runs");
         if (!(*holder)->Exec(Background(), "UPDATE L SET V = V + 10 WHERE K = 1").ok() || (*holder)->Commit())
           return Error::New("the holder could not finish");
         auto v = pool.Exec(Background(), "SELECT V FROM L WHERE K = 1");
         if (!v.ok() || *v->Int(0, 0) % 10 != 0) return Error::New("the waiting update was applied");
         return e;
       }},
  };
  for (const auto& c : cases) {
    for (bool cancel : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (cancel ? ", cancelled" : ", deadline"));
      Error err;
      if (cancel) {
        auto [ctx, stop] = WithCancel(bg_);
        // Ends the context from another thread while the run blocks this one. The jthread joins at
        // the end of this block, so it never reaches into the next case.
        std::jthread canceller([stop = stop] {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          stop();
        });
        err = c.run(*pool_, ctx);
      } else {
        auto [ctx, stop] = WithTimeout(bg_, 300 * Millisecond);
        err = c.run(*pool_, ctx);
        stop();
      }
      ASSERT_TRUE(err);
      EXPECT_TRUE(Is(err, cancel ? Canceled() : DeadlineExceeded())) << err.Message();
      EXPECT_FALSE(OthersActive());
      // The pool serves on, without the given-up connection.
      auto r = pool_->Exec(bg_, "SELECT 1");
      ASSERT_TRUE(r.ok()) << r.error().Message();
    }
  }
  // Equal counts mean that no case left a connection checked out.
  EXPECT_EQ(pool_->Stats().open, pool_->Stats().idle);
}

TEST(SqlSilentServer, StatementsEndWithTheirContext) {
  fakes::SilentPostgres server;
  auto pool = Pool::Open("postgres", server.URL());
  ASSERT_TRUE(pool.ok()) << pool.error().Message();
  struct Case {
    const char* name;
    std::function<Error(const Context&)> run;
  };
  std::vector<Case> cases = {
      {"exec", [&](const Context& ctx) { return (*pool)->Exec(ctx, "SELECT 1").error(); }},
      {"begin", [&](const Context& ctx) { return (*pool)->Begin(ctx).error(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count runs on across the cases, so each one is measured from its own start.
    int before = server.Logins();
    auto [ctx, stop] = WithTimeout(Background(), 300 * Millisecond);
    Error err = c.run(ctx);
    stop();
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, DeadlineExceeded())) << err.Message();
    // It logged in, and tried once more to ask for the cancel.
    EXPECT_EQ(server.Logins(), before + 2);
    EXPECT_EQ((*pool)->Stats().open, 0);
  }
}

}  // namespace
}  // namespace tarqo::aws::common
