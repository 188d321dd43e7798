// Writers of one key meeting in the database: concurrent puts, a put
// killed while it waits, and puts and completions overlapping.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "aws/s3/internal.h"
#include "aws/s3/s3_fixture.h"

namespace tarqo::aws::s3::testing {
namespace {

using ::testing::ElementsAre;

// Pauses a handle's transaction just before it sends one statement text,
// until released.
class Gate {
 public:
  void Install(common::DB& db, std::string text) {
    db.SetStatementObserver([this, text = std::move(text)](const std::string& sent) {
      if (sent != text || fired_.exchange(true)) return;
      reached_.set_value();
      release_.get_future().wait();
    });
  }
  void AwaitReached() { reached_.get_future().wait(); }
  void Release() { release_.set_value(); }

 private:
  std::atomic<bool> fired_{false};
  std::promise<void> reached_, release_;
};

class S3ConcurrencyTest : public S3Test {
 protected:
  // The pid of a backend that waits for a lock in a statement on the table; 0 when none shows up in time.
  int AwaitLockWaiter() {
    for (int i = 0; i < 500; i++) {
      auto rows = Query(
          "SELECT pid FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE '%BUCKETS%'");
      if (!rows.empty()) return std::stoi(rows[0]);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }
};

TEST_F(S3ConcurrencyTest, TwoWritersOfOneKeyLeaveOneWholeBody) {
  std::set<std::string> bodies;
  auto body = [](int writer, int i) {
    std::string unit = "w" + std::to_string(writer) + "-" + std::to_string(i) + ";";
    std::string out;
    while (out.size() < 512) out += unit;
    return out;
  };
  for (int w = 0; w < 2; w++)
    for (int i = 0; i < 200; i++) bodies.insert(body(w, i));
  std::vector<std::string> failures(2);
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; w++) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 200; i++)
        if (Error err = Put("k", body(w, i))) failures[w] += err.Message() + "\n";
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures[0] + failures[1], "");
  EXPECT_THAT(Query("SELECT PART_NUMBER, UPLOAD_ID FROM BUCKETS"), ElementsAre("0|0"));
  std::string got = Body("k");
  EXPECT_TRUE(bodies.count(got)) << got;
}

TEST_F(S3ConcurrencyTest, APutKilledWhileItWaitsLeavesNoRow) {
  // Another transaction holds the key's row, so the put waits inside its insert.
  auto pool = common::Pool::Open("postgres", url_);
  ASSERT_TRUE(pool.ok());
  auto holder = (*pool)->Begin(ctx_);
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE((*holder)->Exec(ctx_, "INSERT INTO BUCKETS(BUCKET, KEY, PART_NUMBER, UPLOAD_ID) VALUES('b', 'big', 0, 0)")
                  .ok());

  auto put = std::async(std::launch::async, [&] { return Put("big", std::string(16 << 20, 'x')); });
  int pid = AwaitLockWaiter();
  ASSERT_NE(pid, 0);
  EXPECT_THAT(Query("SELECT pg_terminate_backend(" + std::to_string(pid) + ")"), ElementsAre("t"));
  Error err = put.get();
  EXPECT_EQ(Code(err), "InternalError");
  ASSERT_FALSE((*holder)->Rollback());
  EXPECT_THAT(Query("SELECT COUNT(*) FROM BUCKETS WHERE KEY = 'big'"), ElementsAre("0"));
  // The handle goes on with a fresh connection.
  ASSERT_FALSE(Put("big", "small"));
  EXPECT_EQ(Body("big"), "small");
}

// Writers of one key through two handles, as two processes would have: the
// later waits for the earlier at the object's first row. A put that finds
// the row taken writes again; either way the key ends with one whole object.
TEST_F(S3ConcurrencyTest, OverlappingWritersLeaveOneWholeObject) {
  const std::string kFirstChunkUpdate =
      "UPDATE BUCKETS SET UPLOAD_ID = 0, START_OFFSET = $1, END_OFFSET = $2, TOTAL_LENGTH = $3 WHERE BUCKET = $4 AND "
      "KEY = $5 AND UPLOAD_ID = $6 AND PART_NUMBER = $7";
  struct Case {
    const char* name;
    const char* first;   // "put" or "complete": held inside its transaction
    const char* second;  // waits for the first
    std::string want;
    const char* rows;  // of the finished object
  };
  const Case cases[] = {
      {"completion held, put commits last", "complete", "put", "put 1", "1"},
      {"put held, completion commits last", "put", "complete", "part1part2", "2"},
      {"put held, second put writes again", "put", "put", "put 2", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(Put("k", "old"));
    std::string upload = NewUpload("k");
    ASSERT_FALSE(UploadPart("k", upload, 1, "part1"));
    ASSERT_FALSE(UploadPart("k", upload, 2, "part2"));

    std::shared_ptr<S3> handles[] = {Open(), Open()};
    Gate gate;
    // A completion is held once it has removed the previous object (before
    // it turns the first part into a chunk), a put after its insert.
    gate.Install(*handles[0]->db(), std::string(c.first) == "complete" ? kFirstChunkUpdate : kDeleteOtherChunks);
    int puts = 0;
    auto op = [&](const char* what, int handle) -> std::function<Error()> {
      if (std::string(what) == "complete") return [&, handle] { return Complete("k", upload, 2, handles[handle]); };
      std::string body = "put " + std::to_string(++puts);
      return [&, handle, body] {
        sdk::PutObjectInput in;
        in.Bucket = "b";
        in.Key = "k";
        in.Body = nethttp::NewBytesReader(body);
        auto r = handles[handle]->PutObject(in);
        return r.ok() ? Error() : r.error();
      };
    };
    std::future<Error> first = std::async(std::launch::async, op(c.first, 0));
    gate.AwaitReached();
    std::future<Error> second = std::async(std::launch::async, op(c.second, 1));
    ASSERT_NE(AwaitLockWaiter(), 0);
    gate.Release();
    EXPECT_FALSE(first.get());
    EXPECT_FALSE(second.get());
    EXPECT_EQ(Body("k"), c.want);
    EXPECT_THAT(Query("SELECT COUNT(*) FROM BUCKETS WHERE UPLOAD_ID = 0"), ElementsAre(c.rows));
    ASSERT_EQ(Exec("DELETE FROM BUCKETS"), "");
  }
}

}  // namespace
}  // namespace tarqo::aws::s3::testing
