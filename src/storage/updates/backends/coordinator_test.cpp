/*
 * Tests the coordinator backend against a scripted HTTP service and, for silences, against a
 * listener that stalls. The tests set up replies, call the public constructors and then look at
 * the requests recorded, the log lines captured and the errors returned. Closes and watches work
 * on threads of their own, so the tests wait for their requests or log lines before checking.
 * Where a script has fewer replies than there are requests, its last reply serves the rest. The
 * fixture shortens retry delays, and some tests change global settings that they must put back.
 */
#include "storage/updates/backends/coordinator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "fakes/service.h"
#include "features/flag.h"
#include "json/record.h"
#include "log/testing/capture.h"
#include "nethttp/client.h"
#include "nethttp/request.h"
#include "nethttp/testing/stalling.h"
#include "nethttp/url.h"
#include "types/types.h"
#include "utils/time/backoff.h"

namespace tarqo::updates::backends {
namespace {

const std::string kOpen = "/v1/updates/transactions";

class CoordinatorTest : public ::testing::Test {
 protected:
  // Cuts the retry delays to a thousandth, so that tests with several attempts stay short but
  // still pass through the waiting code. The scale is shared by the process, hence the reset in
  // TearDown.
  void SetUp() override { time::SetBackoffScale(0.001); }
  void TearDown() override { time::SetBackoffScale(1); }

  std::shared_ptr<updates::Notifier> Coordinator(const std::string& tenant = "t1") {
    return NewCoordinatorNotifier(*nethttp::ParseURL(svc.URL()), tenant);
  }
  // The open request's "timeout" in nanoseconds.
  static int64_t SentTimeout(const fakes::RecordedRequest& r) {
    apis::updates::v1::TransactionsOpenRequest req;
    EXPECT_FALSE(json::Unmarshal(r.body, &req));
    return req.Timeout.Nanoseconds();
  }

  fakes::FakeService svc;
};

// Takes Open through three answers it must not accept: a 201 although it has an id, a 500, and a
// 200 whose connection drops. Only the fourth counts, and its id is the one the close must name.
TEST_F(CoordinatorTest, OpenRetriesFailuresUntilTheServiceAssignsAnId) {
  svc.On("POST", kOpen,
         std::vector<fakes::Reply>{fakes::Reply(201, R"({"id":"early"})"), fakes::Reply(500, "down"),
                                   fakes::Reply::Dropped(200, R"({"id":"lost-in-transit"})"),
                                   fakes::Reply(200, R"({"id":"tx1"})")});
  svc.On("PUT", kOpen + "/tx1", fakes::Reply(200, "{}"));
  auto tx = Coordinator()->Open(Background(), 300 * Second, {{"namespace/a", "namespace/b"}, {}});
  ASSERT_TRUE(tx.ok()) << tx.error().Message();
  auto opens = svc.RequestsTo("POST", kOpen);
  ASSERT_EQ(opens.size(), 4u);
  EXPECT_EQ(opens[0].Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(opens[0].Header("Tarqo-Tenant"), "t1");
  // The timeout is in nanoseconds: 300 s asked plus the added 60 s make 360 s. The empty list of
  // deletions is sent as [] and not left out.
  EXPECT_EQ(opens[3].body,
            R"({"update":{"changed":["namespace/a","namespace/b"],"deleted":[]},"timeout":360000000000})");

  (*tx)->Close(Background());
  // The close is sent from a detached thread, so its request has to be waited for.
  ASSERT_TRUE(svc.WaitForRequests("PUT", kOpen + "/tx1", 1));
  EXPECT_EQ(svc.RequestsTo("PUT", kOpen + "/tx1")[0].body, R"({"id":"tx1"})");
}

// A service that keeps answering 201 leaves Open retrying for the whole second. The caller gets
// the deadline, while the log gets the reason.
TEST_F(CoordinatorTest, OpenGivesUpWhenTheAskedTimeoutEnds) {
  log::ScopedCapture logs(log::kInfo);
  svc.On("POST", kOpen, fakes::Reply(201, R"({"id":"never"})"));
  auto tx = Coordinator()->Open(Background(), Second, {{"namespace/a"}, {}});
  ASSERT_FALSE(tx.ok());
  EXPECT_EQ(tx.error().Message(), "opening: context deadline exceeded");
  EXPECT_GE(svc.RequestsTo("POST", kOpen).size(), 2u);
  auto failed = logs->Matching("opening failed");
  // One line for the whole Open, not one for each attempt. It names the status, so a last request
  // cut off by the deadline has not replaced the service's answer.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("unexpected updates HTTP status code: 201"), std::string::npos) << failed[0];
}

// Covers the limit once as sent and then through EffectiveTimeout directly, with a fixed time that
// allows exact results.
TEST_F(CoordinatorTest, TheTimeoutSentIsCutToTheDeadlineAndGetsAMinute) {
  svc.On("POST", kOpen, fakes::Reply(200, R"({"id":"tx1"})"));
  auto [ctx, cancel] = WithTimeout(Background(), 10 * Second);
  ASSERT_TRUE(Coordinator("")->Open(ctx, 300 * Second, {{"namespace/a"}, {}}).ok());
  cancel();
  auto opens = svc.RequestsTo("POST", kOpen);
  ASSERT_EQ(opens.size(), 1u);
  // 10 s left plus 60 s give at most 70 s. The lower bound allows a second to pass between setting
  // the deadline and computing the limit.
  EXPECT_LE(SentTimeout(opens[0]), (70 * Second).Nanoseconds());
  EXPECT_GT(SentTimeout(opens[0]), (69 * Second).Nanoseconds());
  EXPECT_FALSE(opens[0].HasHeader("Tarqo-Tenant"));

  Time now = Time::Unix(1700000000);
  // The deadline lies 1 s before now, so the time left is negative and counts as 0, leaving the
  // added minute. A negative timeout, below, ends the same way.
  auto [passed, cancelPassed] = WithDeadline(Background(), now.Add(-Second));
  EXPECT_EQ(EffectiveTimeout(passed, 300 * Second, now), 60 * Second);
  EXPECT_EQ(EffectiveTimeout(Background(), 300 * Second, now), 360 * Second);
  EXPECT_EQ(EffectiveTimeout(Background(), -Second, now), 60 * Second);
  cancelPassed();
}

TEST_F(CoordinatorTest, CancelThenCloseDeletesTheTransaction) {
  // The slash in the id shows whether it is escaped in the path. The service's replies are
  // registered under the decoded path, and the target checked below is the path as sent.
  svc.On("POST", kOpen, fakes::Reply(200, R"({"id":"a/b"})"));
  svc.On("DELETE", kOpen + "/a/b", fakes::Reply(200, "{}"));
  auto tx = Coordinator()->Open(Background(), Second, {{"namespace/a"}, {}});
  ASSERT_TRUE(tx.ok());
  (*tx)->Cancel();
  auto [ctx, cancel] = WithCancel(Background());
  (*tx)->Close(ctx);
  cancel();  // the close outlives the request that asked for it
  ASSERT_TRUE(svc.WaitForRequests("DELETE", kOpen + "/a/b", 1));
  auto del = svc.RequestsTo("DELETE", kOpen + "/a/b")[0];
  EXPECT_EQ(del.target, kOpen + "/a%2Fb");
  EXPECT_EQ(del.body, R"({"id":"a/b"})");
  // The cancelled transaction must not be committed as well, not even on an earlier try.
  EXPECT_TRUE(svc.RequestsTo("PUT", kOpen + "/a/b").empty());
}

TEST_F(CoordinatorTest, ThreeFailedClosesAreLogged) {
  log::ScopedCapture logs(log::kInfo);
  svc.On("POST", kOpen, fakes::Reply(200, R"({"id":"tx9"})"));
  // The first try gets the 500, and the second and third get the 200 with an empty body.
  svc.On("PUT", kOpen + "/tx9", std::vector<fakes::Reply>{fakes::Reply(500), fakes::Reply(200, "")});
  auto tx = Coordinator()->Open(types::WithTenant(Background(), "t1"), Second, {{"namespace/a"}, {}});
  ASSERT_TRUE(tx.ok());
  (*tx)->Close(Background());
  // Waits up to 5 s for the log line, which comes after the third try, so the request count below
  // is final.
  for (int i = 0; i < 1000 && logs->Matching("closing id tx9 failed").empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A 200 without a JSON body is no success either.
  EXPECT_EQ(svc.RequestsTo("PUT", kOpen + "/tx9").size(), 3u);
  auto failed = logs->Matching("closing id tx9 failed");
  ASSERT_EQ(failed.size(), 1u);
  // The logged error is that of the last try, not the 500 of the first.
  EXPECT_NE(failed[0].find("unmarshaling response"), std::string::npos) << failed[0];
}

// An answer without an id names no transaction: the open tries again, and
// no close is ever sent for an empty id.
TEST_F(CoordinatorTest, AnOpenAnsweredWithoutAnIdIsAFailedAttempt) {
  log::ScopedCapture logs(log::kInfo);
  // An object without the field and one with an empty string must both be treated as no id.
  svc.On("POST", kOpen,
         std::vector<fakes::Reply>{fakes::Reply(200, "{}"), fakes::Reply(200, R"({"id":""})"),
                                   fakes::Reply(200, R"({"id":"tx1"})")});
  svc.On("PUT", kOpen + "/tx1", fakes::Reply(200, "{}"));
  auto tx = Coordinator()->Open(Background(), 300 * Second, {{"namespace/a"}, {}});
  ASSERT_TRUE(tx.ok()) << tx.error().Message();
  EXPECT_EQ(svc.RequestsTo("POST", kOpen).size(), 3u);
  (*tx)->Close(Background());
  ASSERT_TRUE(svc.WaitForRequests("PUT", kOpen + "/tx1", 1));
  // A close for an empty id would have gone to this path, ending in the slash.
  EXPECT_TRUE(svc.RequestsTo("PUT", kOpen + "/").empty());

  // Replaces the script, so that from here on no answer has an id and the second Open runs into
  // its timeout of 1 s.
  svc.On("POST", kOpen, fakes::Reply(200, "{}"));
  auto none = Coordinator()->Open(Background(), Second, {{"namespace/a"}, {}});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "opening: context deadline exceeded");
  auto failed = logs->Matching("opening failed");
  // The capture covers both opens, but the first succeeded in the end and logs no failure.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("the coordinator sent no transaction id"), std::string::npos) << failed[0];
}

// The entries of a folder of /proc/self: the process's threads or descriptors.
int Count(const char* dir) {
  // Listing the descriptors opens one itself. It is counted in each measurement alike, so
  // comparisons hold.
  std::filesystem::directory_iterator it(dir);
  return static_cast<int>(std::distance(begin(it), end(it)));
}

// Closes against a coordinator that takes the request and then says nothing,
// or trickles: each try ends at the idle deadline, the failure is logged, and
// the closes leave no thread and no descriptor behind.
TEST_F(CoordinatorTest, ClosesAgainstASilentCoordinatorLeaveNothingBehind) {
  using nethttp::testing::StallingListener;
  // The fixture's service has its threads once it has answered.
  auto warm = nethttp::MakeRequest(Background(), "GET", svc.URL() + "/");
  // Checked, since without a warm service its threads would start later and be taken for left-over
  // ones.
  ASSERT_TRUE(warm.ok() && nethttp::DefaultClient()->Do(*warm).ok());
  for (const auto& stall : nethttp::testing::Stalls()) {
    SCOPED_TRACE(stall.name);
    log::ScopedCapture logs(log::kInfo);
    StallingListener coordinator(stall.mode, stall.every);
    // Only opens are answered. The closes get no full reply, which makes them the requests that
    // stall.
    coordinator.Answer("POST " + kOpen + " ", StallingListener::JSONResponse(R"({"id":"tx"})"));
    // The closes would otherwise be bounded by 360 s, the limit their opens sent, so a test that
    // ends in seconds shows the idle deadline at work.
    auto n = NewCoordinatorNotifier(*nethttp::ParseURL(coordinator.URL()), "t1", {.idle = 200 * Millisecond});
    ASSERT_TRUE(n->Open(Background(), 300 * Second, {{"namespace/a"}, {}}).ok());  // what the first request sets up
    // Measured after one complete open, so that what the client sets up once is part of the
    // baseline. That first transaction is never closed.
    const int threads = Count("/proc/self/task");
    const int descriptors = Count("/proc/self/fd");
    constexpr int kCloses = 50;
    for (int i = 0; i < kCloses; i++) {
      auto tx = n->Open(Background(), 300 * Second, {{"namespace/a"}, {}});
      ASSERT_TRUE(tx.ok()) << tx.error().Message();
      (*tx)->Close(Background());
    }
    // Each close needs about three times 200 ms plus short pauses, and they run side by side, so
    // 15 s is ample.
    for (int i = 0; i < 3000 && logs->Matching("closing id tx failed").size() < kCloses; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto failed = logs->Matching("closing id tx failed");
    ASSERT_EQ(failed.size(), size_t{kCloses});
    EXPECT_NE(failed[0].find("no data received for 200ms"), std::string::npos) << failed[0];
    // The log comes just before a close's task ends; the listener closes its
    // side once the client has gone.
    for (int i = 0; i < 500 && (Count("/proc/self/task") > threads || coordinator.Open() > 0); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LE(Count("/proc/self/task"), threads);
    EXPECT_LE(Count("/proc/self/fd"), descriptors);
    EXPECT_EQ(coordinator.Open(), 0);
    // One first open, then 50 opens and three tries for each of 50 closes: 1 + 50 + 150 = 201
    // connections. More would mean that Send repeats a try that ended at the idle deadline.
    EXPECT_EQ(coordinator.Accepted(), 1 + 4 * kCloses);
  }
}

// A notifier obtained under one flag value refuses its next Open once the value has changed,
// without sending a request. The Open after that goes through to the service.
TEST_F(CoordinatorTest, AFlagChangeRefusesOneOpenBeforeTheServiceIsAskedAgain) {
  svc.On("POST", kOpen, fakes::Reply(200, R"({"id":"tx1"})"));
  auto service = *nethttp::ParseURL(svc.URL());
  // Replaces the factory under the name the flag selects, so that GetNotifier leads to the fake
  // service and not to the configured address.
  NotifierFactories()["coordinator"] = [service](const Context&, const std::string& tenant) {
    return NewCoordinatorNotifier(service, tenant);
  };
  features::SetGlobalValue("UPDATES_BACKEND", {json::String("coordinator"), "\"coordinator\"", 1});
  auto n = GetNotifier(Background(), "t1");
  features::SetGlobalValue("UPDATES_BACKEND", {json::String("none"), "\"none\"", 2});
  auto refused = n->Open(Background(), Second, {{"namespace/a"}, {}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "notifier is no longer valid");
  EXPECT_TRUE(svc.Requests().empty());
  EXPECT_TRUE(n->Open(Background(), Second, {{"namespace/a"}, {}}).ok());
  EXPECT_EQ(svc.RequestsTo("POST", kOpen).size(), 1u);
  // Factories and flag values are global and would reach into later tests if left.
  NotifierFactories().clear();
  features::ClearStores();
}

TEST_F(CoordinatorTest, AnEndlessAnswerEndsAtTheAnswerBound) {
  // Sends blocks of 64 KiB without end, so the bound of 256 MiB is reached after 4096 of them. The
  // status is fine, which leaves the read itself to fail.
  svc.On("POST", "/v1/updates/check", fakes::Reply::Streamed({std::string(size_t{1} << 16, '0'), -1}));
  auto got = NewCoordinatorWaiter(*nethttp::ParseURL(svc.URL()), "t1")->Wait(Background(), {{"namespace/a", 0}});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "waiting: unmarshaling response: the answer is larger than 256 MiB, the most the tool reads of one answer");
}

TEST_F(CoordinatorTest, WaitAndWatchAskWithTheVersionsSeen) {
  auto service = *nethttp::ParseURL(svc.URL());
  // One script serves two users in turn: the 500 goes to the waiter, and the watcher gets the
  // rest. That is why the watcher's checks start at index 1 below.
  svc.On("POST", "/v1/updates/check",
         std::vector<fakes::Reply>{fakes::Reply(500), fakes::Reply(200, R"({"changed":{}})"),
                                   fakes::Reply(200, R"({"changed":{"namespace/a":{"version":3,"timestamp":5}}})"),
                                   fakes::Reply(200, R"({"changed":{}})")});
  auto failed = NewCoordinatorWaiter(service, "t1")->Wait(Background(), {{"namespace/a", 0}});
  ASSERT_FALSE(failed.ok());
  // A single Wait does not retry a bad status, or it would have used up the replies meant for the
  // watcher.
  EXPECT_EQ(failed.error().Message(), "waiting: unexpected updates HTTP status code: 500");

  auto [ctx, cancel] = WithCancel(Background());
  auto ch = NewCoordinatorWatcher(service, "t1")->Watch(ctx, {"namespace/a", "namespace/b"});
  auto first = ch->Recv(Signal::After(10 * Second));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, std::vector<std::string>{"namespace/a"});
  ASSERT_TRUE(svc.WaitForRequests("POST", "/v1/updates/check", 4));
  auto checks = svc.RequestsTo("POST", "/v1/updates/check");
  EXPECT_EQ(checks[1].body, R"({"resources":{"namespace/a":0,"namespace/b":0}})");
  // The empty answer before this check moved no version, so the same question is asked again. The
  // next check carries the 3 just learned.
  EXPECT_EQ(checks[2].body, R"({"resources":{"namespace/a":0,"namespace/b":0}})");
  EXPECT_EQ(checks[3].body, R"({"resources":{"namespace/a":3,"namespace/b":0}})");
  cancel();
  EXPECT_EQ(ch->Recv(Signal::After(10 * Second)), std::nullopt);
  // Recv gives nothing on its timeout as well as on a closed channel, so the closing is checked
  // separately.
  EXPECT_TRUE(ch->Closed());
}

// A watch keeps and sends back only the names it was given: the others an
// answer names are neither told nor asked about again.
TEST_F(CoordinatorTest, WatchKeepsOnlyTheWatchedNames) {
  // The first answer names only a stranger, so nothing may be told and the versions stay. The
  // second mixes a watched name with another stranger.
  svc.On("POST", "/v1/updates/check",
         std::vector<fakes::Reply>{
             fakes::Reply(200, R"({"changed":{"other/x":{"version":7,"timestamp":1}}})"),
             fakes::Reply(200, R"({"changed":{"namespace/a":{"version":3,"timestamp":5},"other/y":{"version":9}}})"),
             fakes::Reply(200, R"({"changed":{}})")});
  auto [ctx, cancel] = WithCancel(Background());
  auto ch = NewCoordinatorWatcher(*nethttp::ParseURL(svc.URL()), "t1")->Watch(ctx, {"namespace/a", "namespace/b"});
  auto first = ch->Recv(Signal::After(10 * Second));
  ASSERT_TRUE(first.has_value());
  // The first message received comes from the second answer and names one resource, so neither
  // stranger was passed on.
  EXPECT_EQ(*first, std::vector<std::string>{"namespace/a"});
  ASSERT_TRUE(svc.WaitForRequests("POST", "/v1/updates/check", 3));
  cancel();
  auto checks = svc.RequestsTo("POST", "/v1/updates/check");
  EXPECT_EQ(checks[1].body, R"({"resources":{"namespace/a":0,"namespace/b":0}})");
  EXPECT_EQ(checks[2].body, R"({"resources":{"namespace/a":3,"namespace/b":0}})");
}

// The checks are long polls: a coordinator that answers after a silence
// longer than any idle deadline is still heard.
TEST_F(CoordinatorTest, ChecksWaitPastTheIdleDeadlines) {
  nethttp::testing::StallingListener late(nethttp::testing::StallingListener::Mode::Silent);
  // The answer comes after 600 ms, six times the idle deadlines set below. A check that obeyed
  // either of them would fail first.
  late.Answer("POST /v1/updates/check ",
              nethttp::testing::StallingListener::JSONResponse(R"({"changed":{"namespace/a":{"version":2}}})"),
              std::chrono::milliseconds(600));
  // Shortens the client's own default too, so the test fails if a check falls back to that instead
  // of waiting without a deadline.
  nethttp::testing::ScopedDefaultIdle shortIdle(100 * Millisecond);
  auto got = NewCoordinatorWaiter(*nethttp::ParseURL(late.URL()), "t1", {.idle = 100 * Millisecond})
                 ->Wait(Background(), {{"namespace/a", 0}});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->at("namespace/a").Version, 2u);
}

}  // namespace
}  // namespace tarqo::updates::backends
