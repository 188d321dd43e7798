/*
 * Drives a real Poller, thread included, against scripted fakes for the fetch, the commit log and
 * the status store. Since the loop sends one status per cycle, Run counts statuses to know when
 * enough cycles are done, then stops the poller and hands its metrics to the test. Polls past the
 * end of a script block until Stop cancels them, so an extra cycle may start but appends nothing.
 * A fixed clock, a poll limit of zero and an interval of one millisecond keep the results exact
 * and the tests quick.
 */
#include "plugin/poller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <stdexcept>

#include "awssdk/awserr.h"
#include "features/flag.h"
#include "json/decode.h"
#include "log/testing/capture.h"
#include "plugin/data_registry/data_registry.h"
#include "plugin/test_fakes.h"
#include "types/types.h"
#include "utils/time/backoff.h"
#include "utils/time/clock.h"

namespace tarqo::plugin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ScriptedLog;

// Dereferences the result unchecked, so it is only for literals known to be valid JSON.
json::Json J(std::string_view text) { return *json::DecodeText(text); }

using Step = std::function<Result<PollResult>(const Context&)>;

// The step owns copies of its data and builds a new result per call; commit and attributes stay
// unset.
Step Data(std::map<std::string, json::File> data, std::string sha = "") {
  return [data, sha](const Context&) -> Result<PollResult> {
    PollResult r;
    r.data = data;
    r.sha = sha;
    return r;
  };
}
// Here data is absent, which the poller treats differently from an empty map: only absence lets a
// pending tree be delivered again.
Step NoData() {
  return [](const Context&) -> Result<PollResult> { return PollResult(); };
}
Step Fail(Error err) {
  return [err](const Context&) -> Result<PollResult> { return err; };
}

// Answers polls from a script; once it runs out, a poll waits for its context.
class ScriptedPoll : public PollDataLocker {
 public:
  explicit ScriptedPoll(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}
  bool IsData() const override { return true; }
  // Never null, so the loop takes this lock in every cycle.
  std::mutex* Locker() override { return &lock; }
  Result<PollResult> Poll(const Context& ctx) override {
    // Recorded before the script is looked at, so the list can hold one entry more than there were
    // steps.
    contexts.push_back(ctx);
    // The loop holds the kind's lock for the whole cycle.
    if (lock.try_lock()) {
      lock.unlock();
      unlockedPolls++;
    }
    if (steps_.empty()) {
      // Returns only when the cycle's context ends, which in these tests is when Stop is called.
      ctx.Done().Wait();
      return ctx.Err();
    }
    Step next = steps_.front();
    steps_.pop_front();
    return next(ctx);
  }

  std::mutex lock;
  // Written by the loop's thread without a lock; tests read it only after Stop has joined that
  // thread.
  std::vector<Context> contexts;
  int unlockedPolls = 0;

 private:
  std::deque<Step> steps_;
};

class Statuses : public StatusUpdater {
 public:
  Error Update(const Context&, std::shared_ptr<Status> s) override {
    // Update runs on the loop's thread while Wait runs on the test's, hence the lock and the
    // condition variable.
    std::lock_guard l(mu_);
    list_.push_back(*std::dynamic_pointer_cast<CommonStatus>(s));
    cv_.notify_all();
    // The status is stored before the failure is returned, so Wait can count cycles even when the
    // store is "down".
    return fail_ ? Error::New("status store down") : Error();
  }
  // The first n statuses, once they have come.
  std::vector<CommonStatus> Wait(size_t n) {
    std::unique_lock l(mu_);
    // The limit only keeps a broken loop from hanging the test. After a timeout the list is
    // shorter than n, and the expectation has already failed.
    EXPECT_TRUE(cv_.wait_for(l, std::chrono::seconds(20), [&] { return list_.size() >= n; })) << n;
    return list_;
  }
  // Set before the poller starts, since Update runs on another thread.
  bool fail_ = false;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<CommonStatus> list_;
};

// A kind: its Log is the Common's append.
struct Kind : Log {
  Common common;
  Error Append(const Context& ctx, Time t, const std::optional<commitlog::CommitId>& commit, const Resource& r,
               const Attributes& attributes, const std::vector<std::string>& signatures) override {
    return common.Append(ctx, t, commit, r, attributes, signatures);
  }
};

// In UTC this is 2023-11-14T22:13:20Z, the timestamp expected in the trees below.
const Time kNow = Time::Unix(1700000000).UTC();

class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    time::SetNow([] { return kNow; });
    // Scale 0 takes the waiting out of backoffs.
    time::SetBackoffScale(0);
  }
  void TearDown() override {
    // Clock and scale are global, so both are put back for the tests that follow.
    time::SetNow(nullptr);
    time::SetBackoffScale(1);
  }

  // The interval is in seconds, so the default "0.001" is one millisecond.
  static Config Conf(const std::string& id, bool enabled = true, std::string every = "0.001") {
    Config c;
    c.Set("id", json::File(json::String(id)));
    c.Set("category", json::File(json::String("test/kind")));
    c.Set("enabled", json::File(json::Bool(enabled)));
    c.Set("polling_interval", json::File(json::Float(every)));
    return c;
  }
  // Without the override the flag's default of 10 s would win over the short interval and slow
  // every cycle down.
  static Context NoLimit() {
    return WithTenant(features::WithOverride(Context(), "DATASOURCE_POLL_LIMIT", json::String("0s")), "acme");
  }

  // Runs the poller until `cycles` statuses have come, then stops it.
  std::vector<CommonStatus> Run(const std::string& id, ScriptedPoll& poll, std::shared_ptr<ScriptedLog> log,
                                size_t cycles, std::shared_ptr<data_registry::Datasource> ds = nullptr) {
    // Declared before the poller, which keeps a bare pointer to it and so has to be destroyed
    // first.
    Kind kind;
    kind.common = *Common::NewCommon(NoLimit(), "acme", "", Conf(id), log, {});
    auto statuses = std::make_shared<Statuses>();
    std::unique_ptr<Poller> p;
    // An Error converts to true when it holds a failure, so EXPECT_FALSE means success here.
    EXPECT_FALSE(Poller::NewPoller(NoLimit(), Conf(id), &poll, &kind, statuses, &p));
    EXPECT_FALSE(p->Init(Context(), ds));
    EXPECT_FALSE(p->Start(NoLimit()));
    std::vector<CommonStatus> out = statuses->Wait(cycles);
    p->Stop(Context());
    // Read after Stop, when no cycle can change the counts any more.
    metrics = p->Metrics();
    return out;
  }

  pluginMetrics metrics;
  log::ScopedCapture capture_{log::kInfo};
};

// Three cycles cover a nested path with signatures, the empty key, and a blob beside an empty
// signature list.
TEST_F(PollerTest, CyclesBuildTreesFromTheData) {
  ScriptedPoll poll({
      Data({{"a/b", J("1")}, {"c", J(R"("x")")}, {"_signatures", J(R"(["s1"])")}}, "sha-1"),
      Data({{"", J(R"({"k": 1})")}}),
      Data({{"_signatures", J("[]")}, {"bin", json::NewBlob("\x01")}}),
  });
  auto log = std::make_shared<ScriptedLog>();
  auto ds = std::make_shared<data_registry::Datasource>("d");
  auto statuses = Run("trees", poll, log, 3, ds);

  const std::string ts = R"("timestamp":"2023-11-14T22:13:20Z")";
  auto appended = log->Appends();
  ASSERT_EQ(appended.size(), 3u);
  // "a/b" creates the inner node "a", which has a timestamp and children but an empty content
  // type; "c" is a leaf beside it. "_signatures" is missing from the tree because it was passed on
  // as signatures.
  EXPECT_EQ(appended[0].tree, "{" + ts + R"(,"content_type":"","resources":{"a":{)" + ts +
                                  R"(,"content_type":"","resources":{"b":{)" + ts +
                                  R"(,"content_type":"application/json","content":1}}},"c":{)" + ts +
                                  R"(,"content_type":"application/json","content":"x"}}})");
  EXPECT_EQ(appended[0].signatures, std::vector<std::string>{"s1"});
  EXPECT_EQ(appended[0].t, kNow);
  // The empty key is the root itself.
  EXPECT_EQ(appended[1].tree, "{" + ts + R"(,"content_type":"application/json","content":{"k":1}})");
  // An empty signature list is data like any other.
  EXPECT_THAT(appended[2].tree, HasSubstr(R"("_signatures":{)" + ts + R"(,"content_type":"application/json","content":[]})"));
  // Blobs appear in base64: the single byte 0x01 becomes "AQ==".
  EXPECT_THAT(appended[2].tree, HasSubstr(R"("content_type":"application/octet-stream","content":"AQ==")"));
  EXPECT_TRUE(appended[2].signatures.empty());

  EXPECT_EQ(statuses[0].Code, "finished");
  EXPECT_EQ(statuses[0].ShaVal, "sha-1");
  EXPECT_EQ(statuses[0].IdVal, "trees");
  EXPECT_EQ(statuses[0].Timestamp, kNow);
  EXPECT_EQ(statuses[1].ShaVal, "");
  // Exact even if a fourth poll was under way: a cancelled poll returns before the append and
  // counts as neither update nor failure.
  EXPECT_EQ(metrics.Updates->Get(), 3);
  EXPECT_EQ(metrics.LastUpdated->Get(), kNow.Unix());

  // Each cycle has a request id of its own and the tenant, and the lock.
  ASSERT_GE(poll.contexts.size(), 3u);
  EXPECT_NE(GetRequestId(poll.contexts[0]), "");
  // The context given to Start has no request id, so the loop makes a new one per cycle.
  EXPECT_NE(GetRequestId(poll.contexts[0]), GetRequestId(poll.contexts[1]));
  EXPECT_EQ(GetTenant(poll.contexts[0]), "acme");
  EXPECT_EQ(poll.unlockedPolls, 0);

  // The registry got every cycle's data.
  struct Body : http::ResponseWriter {
    void SetHeader(std::string_view, std::string_view) override {}
    void WriteHeader(int) override {}
    Error Write(std::string_view d) override {
      text.append(d);
      return Error();
    }
    std::string text;
  } body;
  ds->WriteSnapshotTo(body);
  // Each snapshot replaces the one before, so only the third cycle's data is left. The registry
  // gets "_signatures" as well, and the blob is not part of the written text.
  EXPECT_EQ(body.text, R"({"_signatures":[]})");
}

TEST_F(PollerTest, AFailedAppendIsDeliveredAgainByACycleWithoutData) {
  auto log = std::make_shared<ScriptedLog>(std::vector<Error>{Error::New("disk full")});
  ScriptedPoll poll({
      NoData(),  // nothing waits: nothing is appended
      Data({{"a", J("1")}, {"_signatures", J(R"(["s"])")}}),
      NoData(),
      Data({{"b", J("2")}}),
  });
  auto statuses = Run("redeliver", poll, log, 4);
  // Cycle 1 has nothing to append, cycle 2 fails with "disk full", cycle 3 delivers that tree
  // again and cycle 4 appends "b": three calls, two of them successful.
  EXPECT_EQ(log->calls, 3);
  auto appended = log->Appends();
  ASSERT_EQ(appended.size(), 2u);
  EXPECT_THAT(appended[0].tree, HasSubstr(R"("a":)"));
  // The signature "s" came with the failed append and is not kept for the second try.
  EXPECT_TRUE(appended[0].signatures.empty());
  EXPECT_THAT(appended[1].tree, HasSubstr(R"("b":)"));
  // A poll with data builds its tree from that data alone, so "a" does not show up again.
  EXPECT_THAT(appended[1].tree, ::testing::Not(HasSubstr(R"("a":)")));
  EXPECT_EQ(statuses[0].Code, "finished");
  EXPECT_EQ(statuses[1].Code, "failed");
  EXPECT_EQ(statuses[1].Message, "disk full");
  EXPECT_EQ(statuses[2].Code, "finished");
  EXPECT_EQ(metrics.Failures->Get(), 1);
  EXPECT_EQ(metrics.Updates->Get(), 2);
}

TEST_F(PollerTest, ARepeatedFailureIsLoggedOnce) {
  ScriptedPoll poll({
      Fail(Error::New("unreachable")),
      Fail(Error::New("unreachable")),
      Data({{"a", J("1")}}),
      Fail(Error::New("unreachable")),
      Fail(awssdk::NewRequestFailure("Throttling", "slow down", 400, "req-1")),
      Fail(awssdk::NewRequestFailure("Throttling", "slow down", 400, "req-2")),
  });
  auto statuses = Run("repeat", poll, std::make_shared<ScriptedLog>(), 6);
  // (Stopping may cancel one more cycle, which fails on its own.)
  size_t logged = 0;
  // Adds 1 for each line that does not come from the cancelled last cycle.
  for (const std::string& line : capture_->Matching("consume failed")) logged += line.find("context canceled") == std::string::npos;
  // Logged are the first "unreachable", the one after the good cycle, and the first throttling
  // error. The second "unreachable" repeats its predecessor, and "req-2" differs from "req-1" in
  // the request id alone.
  EXPECT_EQ(logged, 3u);
  EXPECT_EQ(statuses[0].Code, "failed");
  EXPECT_EQ(statuses[0].Message, "unreachable");
  EXPECT_EQ(statuses[2].Code, "finished");
  EXPECT_EQ(statuses[2].Message, "");
}

TEST_F(PollerTest, AFaultInACycleIsCaught) {
  ScriptedPoll poll({
      [](const Context&) -> Result<PollResult> { throw std::runtime_error("boom"); },
      Data({{"a", J("1")}}),
  });
  auto statuses = Run("fault", poll, std::make_shared<ScriptedLog>(), 2);
  EXPECT_EQ(statuses[0].Code, "failed");
  // The thrown text reaches the status, and the loop lives on to run the next step.
  EXPECT_EQ(statuses[0].Message, "panic caught: boom");
  EXPECT_EQ(statuses[1].Code, "finished");
  EXPECT_EQ(capture_->Matching("panic in Poller.consume").size(), 1u);
  // The lock was given back when the fault left the cycle.
  EXPECT_TRUE(poll.lock.try_lock());
  // A std::mutex must not be destroyed while it is locked.
  poll.lock.unlock();
}

TEST_F(PollerTest, StatusUpdateFailuresAreOnlyLogged) {
  ScriptedPoll poll({Data({{"a", J("1")}}), Data({{"a", J("2")}})});
  Kind kind;
  auto log = std::make_shared<ScriptedLog>();
  kind.common = *Common::NewCommon(NoLimit(), "", "", Conf("status-down"), log, {});
  auto statuses = std::make_shared<Statuses>();
  statuses->fail_ = true;
  std::unique_ptr<Poller> p;
  ASSERT_FALSE(Poller::NewPoller(NoLimit(), Conf("status-down"), &poll, &kind, statuses, &p));
  ASSERT_FALSE(p->Start(NoLimit()));
  statuses->Wait(2);
  p->Stop(Context());
  // Both trees were appended although each status update failed.
  EXPECT_EQ(log->Appends().size(), 2u);
  // At least two, because the cycle that Stop cancels reports a status too.
  EXPECT_GE(capture_->Matching("Status update failure").size(), 2u);
}

TEST_F(PollerTest, IntervalAndDisabledSources) {
  struct Case {
    std::string every;
    std::string limit;
    Duration want;
  } cases[] = {
      {"5", "10s", 10 * Second},
      {"30", "10s", 30 * Second},
      {"0", "0s", MaxDuration},
  };
  auto statuses = std::make_shared<Statuses>();
  ScriptedPoll idle({});
  for (const Case& c : cases) {
    Context ctx = features::WithOverride(Context(), "DATASOURCE_POLL_LIMIT", json::String(c.limit));
    std::unique_ptr<Poller> p;
    // The log may be null because none of these pollers runs a cycle.
    ASSERT_FALSE(Poller::NewPoller(ctx, Conf("interval", true, c.every), &idle, nullptr, statuses, &p));
    EXPECT_EQ(p->Interval(), c.want) << c.every << " " << c.limit;
  }
  // Without a limit set, the flag's default of 10 s applies.
  std::unique_ptr<Poller> p;
  ASSERT_FALSE(Poller::NewPoller(Context(), Conf("interval", true, "1"), &idle, nullptr, statuses, &p));
  EXPECT_EQ(p->Interval(), 10 * Second);

  // A disabled source starts no loop, and stopping it does nothing.
  std::unique_ptr<Poller> off;
  ASSERT_FALSE(Poller::NewPoller(NoLimit(), Conf("off", false), &idle, nullptr, statuses, &off));
  ASSERT_FALSE(off->Start(NoLimit()));
  off->Stop(Context());
  // No context was recorded, so the source was never polled.
  EXPECT_TRUE(idle.contexts.empty());

  std::unique_ptr<Poller> none;
  // "id" is the first key read, so an empty configuration fails there, before a poller is handed
  // out.
  EXPECT_EQ(Poller::NewPoller(NoLimit(), Config(), &idle, nullptr, statuses, &none).Message(),
            "plugin: illegal datasource configuration access ('id' does not exist)");
}

}  // namespace
}  // namespace tarqo::plugin
