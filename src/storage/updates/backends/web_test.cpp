/*
 * Tests the notifier, waiter and watcher against a fake store that runs in memory and never
 * carries out a scheduled task. The fake client and its fake waiter write each relevant call down
 * as a line of text, and the tests compare those lines, in order, with the expected ones. Failures
 * are scripted by call prefix or by count, and changes are fed in through a channel. Because
 * closing and watching happen on background threads, the tests poll or receive with a time limit
 * before they compare. The last test goes through the global registry of backends instead and has
 * to clean it up.
 */
#include "storage/updates/backends/web.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "features/flag.h"
#include "json/value.h"
#include "log/testing/capture.h"
#include "storage/updates/backends/backends.h"
#include "utils/time/backoff.h"

namespace tarqo::updates::backends {
namespace {

using dstore::KeyValuePair;
using dstore::KeyValuePairs;

// The version is 1 because the waiter treats 0 as a removed key. With unix at 0 the timestamp
// stays unset, which the waiter reports as time 0.
dstore::Value Counter(int64_t n, int64_t unix = 0) {
  dstore::Value v;
  v.Version = 1;
  v.VectorValue = {n};
  if (unix) v.Timestamp = Time::Unix(unix);
  return v;
}

// The store's waiter: GetChanges answers the scripted entries at once; Wait
// hands over the batches a test sends, one per call.
class FakeWaiter final : public dstore::Waiter {
 public:
  void Add(const fs::Path& key, bool a, bool b, bool c) override {
    std::lock_guard lock(mu);
    calls.push_back(Sprintf("add %s %t %t %t", key.String(), a, b, c));
  }
  void Remove(const fs::Path& key, bool a, bool b) override {
    std::lock_guard lock(mu);
    // The key is quoted, unlike in Add, so that the empty root path still shows up in the recorded
    // line.
    calls.push_back(Sprintf("remove %q %t %t", key.String(), a, b));
  }
  Result<KeyValuePairs> GetChanges(const Context&) override {
    std::lock_guard lock(mu);
    // Recorded before the scripted failure, so a failed fetch counts as a call too: one failure
    // and its retry leave two get lines.
    calls.push_back("get");
    if (failGets > 0) {
      failGets--;
      return Error::New("store unavailable");
    }
    return current;
  }
  Result<KeyValuePairs> Wait(const Context& ctx) override {
    {
      // The lock ends with this block. Held across the Recv below, it would block a test that
      // reads calls while the background thread waits for a batch.
      std::lock_guard lock(mu);
      calls.push_back("wait");
    }
    // An ended context yields no batch, and its error is passed on just as a failed store call
    // would be.
    auto batch = batches.Recv(ctx.Done());
    if (!batch) return ctx.Err();
    return std::move(*batch);
  }

  std::mutex mu;
  std::vector<std::string> calls;
  KeyValuePairs current;
  int failGets = 0;
  Chan<KeyValuePairs> batches;
};

// A store client that records the calls of the notification backend and
// fails the calls a test names.
class FakeClient final : public dstore::Client {
 public:
  Error CancelScheduledTask(const Context&, const std::string& bucket, const std::string& id) override {
    return record("cancel " + bucket + " " + id);
  }
  Result<KeyValuePairs> Delete(const Context&, const std::string& bucket, const fs::Path& key, bool recursive,
                               const std::vector<dstore::DeleteOption>& opts) override {
    dstore::DeleteParams p;
    // Options are functions that fill in a parameter struct; applying them here is how the fake
    // learns which scheduled task the caller named.
    for (const auto& o : opts) o(p);
    if (Error err = record(Sprintf("delete %s %s %t task=%s", bucket, key.String(), recursive, p.ScheduledTask))) {
      return err;
    }
    return KeyValuePairs{};
  }
  Result<std::optional<dstore::Value>> Get(const Context&, const std::string&, const fs::Path&, bool, bool,
                                           const std::vector<dstore::GetOption>&) override {
    return std::optional<dstore::Value>();
  }
  Result<KeyValuePairs> GetMany(const Context&, const std::string&, const fs::Path&, bool, bool,
                                const std::vector<dstore::GetManyOption>&) override {
    return KeyValuePairs{};
  }
  Result<uint64_t> Increment(const Context& ctx, const std::string& bucket, const fs::Path& key,
                             const std::vector<int64_t>& by, const std::vector<dstore::IncrementOption>& opts) override {
    // Comes before record, so a silent call is neither listed nor uses up a scripted failure. It
    // returns only when the caller's context ends, so the caller must set a deadline or cancel.
    if (silent) {
      ctx.Done().Wait();
      return ctx.Err();
    }
    dstore::IncrementParams p;
    for (const auto& o : opts) o(p);
    if (Error err = record(Sprintf("increment %s %s %v task=%s", bucket, key.String(), by, p.ScheduledTask))) {
      return err;
    }
    return uint64_t{1};
  }
  Result<uint64_t> PutBlob(const Context&, const std::string&, const fs::Path&, const std::string&,
                           const std::map<std::string, std::string>&, const std::vector<dstore::PutOption>&) override {
    return uint64_t{1};
  }
  Result<uint64_t> PutVector(const Context&, const std::string&, const fs::Path&, const std::vector<int64_t>&,
                             const std::map<std::string, std::string>&,
                             const std::vector<dstore::PutOption>&) override {
    return uint64_t{1};
  }
  // The due time is ignored here and in ScheduleIncrement, so these tests say nothing about when a
  // task would run.
  Result<std::string> ScheduleDelete(const Context&, Time, const std::string& bucket, const fs::Path& key,
                                     bool recursive, bool persist, const std::vector<dstore::DeleteOption>&) override {
    return schedule(Sprintf("schedule-delete %s %s %t %t", bucket, key.String(), recursive, persist));
  }
  Result<std::string> ScheduleIncrement(const Context&, Time, const std::string& bucket, const fs::Path& key,
                                        const std::vector<int64_t>& by, bool persist,
                                        const std::vector<dstore::IncrementOption>&) override {
    return schedule(Sprintf("schedule-increment %s %s %v %t", bucket, key.String(), by, persist));
  }
  Result<std::string> SchedulePutBlob(const Context&, Time, const std::string&, const fs::Path&, const std::string&,
                                      const std::map<std::string, std::string>&, bool,
                                      const std::vector<dstore::PutOption>&) override {
    return std::string();
  }
  Result<std::string> SchedulePutVector(const Context&, Time, const std::string&, const fs::Path&,
                                        const std::vector<int64_t>&, const std::map<std::string, std::string>&, bool,
                                        const std::vector<dstore::PutOption>&) override {
    return std::string();
  }
  // Hands out the same waiter each time, which lets a test script it beforehand and inspect it
  // afterwards; the bucket asked for is kept for checking.
  std::shared_ptr<dstore::Waiter> WaitChanges(const std::string& bucket) override {
    std::lock_guard lock(mu);
    buckets.push_back(bucket);
    return waiter;
  }

  // Calls that begin with one of these texts fail once each.
  void FailOnce(std::string prefix) {
    std::lock_guard lock(mu);
    failures.push_back(std::move(prefix));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  // Waits until n calls were made.
  std::vector<std::string> WaitCalls(size_t n) {
    // Gives up after 2000 pauses of 2 ms, at least 4 seconds, and returns what was recorded until
    // then, so that a missing call shows up as a failed comparison and not as a hang.
    for (int i = 0; i < 2000 && Calls().size() < n; i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return Calls();
  }

  std::shared_ptr<FakeWaiter> waiter = std::make_shared<FakeWaiter>();
  std::vector<std::string> buckets;
  // Increments wait for as long as their context allows: a store that takes
  // the request and never answers.
  std::atomic<bool> silent{false};

 private:
  Error record(std::string call) {
    std::lock_guard lock(mu);
    for (auto it = failures.begin(); it != failures.end(); ++it) {
      // True only when the call starts with the entry. Thus "increment" does not match
      // "schedule-increment ...", and a test can fail the publishing while the scheduling
      // succeeds.
      if (call.rfind(*it, 0) == 0) {
        // The erase invalidates the iterator, which is harmless because the function returns
        // before the loop moves on.
        failures.erase(it);
        calls.push_back(call + " (failed)");
        return Error::New("store unavailable");
      }
    }
    calls.push_back(std::move(call));
    return {};
  }
  Result<std::string> schedule(std::string call) {
    // record takes the mutex itself and has released it by the time it returns. Locking before
    // this call would deadlock, as std::mutex is not recursive. A failed call uses up no number,
    // so ids count the successful schedulings.
    if (Error err = record(call)) return err;
    std::lock_guard lock(mu);
    return Sprintf("task%d@node-1", ++scheduled);
  }

  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<std::string> failures;
  int scheduled = 0;
};

class WebTest : public ::testing::Test {
 protected:
  // The scale is global: it shrinks the pauses between tries to a thousandth for these tests, and
  // TearDown must set it back for others in the same program.
  void SetUp() override { time::SetBackoffScale(0.001); }
  void TearDown() override { time::SetBackoffScale(1); }

  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  // Two changed names and one deleted one give three schedulings, task1 to task3, so in the tests
  // that open this update whole, the calls made by Close start at index 3.
  const Update update{{"namespace/a", "namespace/b"}, {"namespace/c"}};
};

TEST_F(WebTest, OpenSchedulesAndClosePublishesNamingEachTask) {
  auto tx = NewWebNotifier(client, "t1")->Open(Background(), 300 * Second, update);
  ASSERT_TRUE(tx.ok());
  (*tx)->Close(Background());
  // The store hands out ids such as task1@node-1, yet the publishing calls carry task1: the option
  // that names the task keeps the part before the @. Cancelling passes the full id.
  EXPECT_EQ(client->WaitCalls(6), (std::vector<std::string>{
                                      "schedule-increment updates/t1 namespace/a [1] false",
                                      "schedule-increment updates/t1 namespace/b [1] false",
                                      "schedule-delete updates/t1 namespace/c true false",
                                      "increment updates/t1 namespace/a [1] task=task1",
                                      "increment updates/t1 namespace/b [1] task=task2",
                                      "delete updates/t1 namespace/c true task=task3",
                                  }));
}

TEST_F(WebTest, AFailedSchedulingFailsOpenAndLeavesEarlierTasks) {
  client->FailOnce("schedule-increment updates/t1 namespace/b");
  auto tx = NewWebNotifier(client, "t1")->Open(Background(), Second, update);
  ASSERT_FALSE(tx.ok());
  EXPECT_EQ(tx.error().Message(), "store unavailable");
  // Leaves time for an unwanted background call, such as a cancellation of task1, to appear before
  // the list is compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(client->Calls(), (std::vector<std::string>{
                                 "schedule-increment updates/t1 namespace/a [1] false",
                                 "schedule-increment updates/t1 namespace/b [1] false (failed)",
                             }));
}

TEST_F(WebTest, CloseAfterCancelWithdrawsEveryTaskAndRetriesWhereItStopped) {
  // The prefix stops before the @ and so matches task2@node-1. The first try withdraws task1 and
  // fails on task2; the second starts at task2, not at task1.
  client->FailOnce("cancel updates/t1 task2");
  auto tx = NewWebNotifier(client, "t1")->Open(Background(), Second, update);
  ASSERT_TRUE(tx.ok());
  (*tx)->Cancel();
  (*tx)->Close(Background());
  // Seven calls are three schedulings plus four cancellations, one of them repeated.
  auto calls = client->WaitCalls(7);
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 3, calls.end()),
            (std::vector<std::string>{"cancel updates/t1 task1@node-1", "cancel updates/t1 task2@node-1 (failed)",
                                      "cancel updates/t1 task2@node-1", "cancel updates/t1 task3@node-1"}));
}

TEST_F(WebTest, APublishThatFailsResumesWithTheFailedStep) {
  // Fails the second of three steps, so the test can see that namespace/a is not incremented twice
  // and that the delete waits until namespace/b is done.
  client->FailOnce("increment updates/t1 namespace/b");
  auto tx = NewWebNotifier(client, "t1")->Open(Background(), Second, update);
  ASSERT_TRUE(tx.ok());
  (*tx)->Close(Background());
  auto calls = client->WaitCalls(7);
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 3, calls.end()),
            (std::vector<std::string>{"increment updates/t1 namespace/a [1] task=task1",
                                      "increment updates/t1 namespace/b [1] task=task2 (failed)",
                                      "increment updates/t1 namespace/b [1] task=task2",
                                      "delete updates/t1 namespace/c true task=task3"}));
}

TEST_F(WebTest, ThreeFailedClosesAreLogged) {
  log::ScopedCapture logs(log::kInfo);
  // As many failures as a close has tries; with one fewer, the last try would succeed and nothing
  // would be logged.
  for (int i = 0; i < 3; i++) client->FailOnce("increment");
  auto tx = NewWebNotifier(client, "t1")->Open(Background(), Second, {{"namespace/a"}, {}});
  ASSERT_TRUE(tx.ok());
  (*tx)->Close(Background());
  for (int i = 0; i < 1000 && logs->Matching("closing failed").empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(logs->Matching("closing failed").size(), 1u);
  EXPECT_NE(logs->Matching("closing failed")[0].find("\"tenantId\":\"t1\""), std::string::npos);
  // One scheduling and three failed increments. The log entry comes once, after the last try, and
  // not once per try.
  EXPECT_EQ(client->Calls().size(), 4u);
}

// Against a store that never answers, each try of a close ends with the
// transaction's timeout: the failures are logged and no task is left waiting.
TEST_F(WebTest, ClosesAgainstASilentStoreEnd) {
  log::ScopedCapture logs(log::kInfo);
  client->silent = true;
  auto n = NewWebNotifier(client, "t1");
  auto count = [] {
    // Linux lists one entry per thread of the process here, which makes the detached threads
    // countable although nothing can join them.
    std::filesystem::directory_iterator it("/proc/self/task");
    return std::distance(begin(it), end(it));
  };
  const auto threads = count();
  constexpr size_t kCloses = 50;
  for (size_t i = 0; i < kCloses; i++) {
    // Only increments are silent, so Open still succeeds. Each close then needs three tries of 100
    // ms plus tiny pauses, and the 50 closes overlap, each on its own thread.
    auto tx = n->Open(Background(), 100 * Millisecond, {{"namespace/a"}, {}});
    ASSERT_TRUE(tx.ok());
    (*tx)->Close(Background());
  }
  for (int i = 0; i < 3000 && logs->Matching("closing failed").size() < kCloses; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto failed = logs->Matching("closing failed");
  ASSERT_EQ(failed.size(), kCloses);
  EXPECT_NE(failed[0].find("context deadline exceeded"), std::string::npos) << failed[0];
  // The failure is logged before the thread ends, so the count may lag behind the log and gets up
  // to about 5 seconds to settle.
  for (int i = 0; i < 500 && count() > threads; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_LE(count(), threads);
}

TEST_F(WebTest, WaitAggregatesTheCountersAtOrBelowEachName) {
  auto& store = *client->waiter;
  // namespace/ab shares the text of namespace/a but is not below it as a path. Were its 50
  // counted, the sum for namespace/a would be 56 and not 1 + 2 + 3 = 6.
  store.current = {{fs::NewPath("namespace/a/x"), Counter(2, 100)},
                   {fs::NewPath("namespace/a/y"), Counter(3, 200)},
                   {fs::NewPath("namespace/ab"), Counter(50)}};
  auto waiter = NewWebWaiter(client, "t1");
  EXPECT_EQ(client->buckets, std::vector<std::string>{"updates/t1"});

  // A fresh waiter fetches at once.
  auto first = waiter->Wait(Background(), {{"namespace/a", 0}, {"namespace/a/x", 0}, {"namespace/z", 0}});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->at("namespace/a").Version, 6u);
  EXPECT_EQ(first->at("namespace/a").ChangeDetectedAt, 200);
  EXPECT_EQ(first->at("namespace/a/x").Version, 3u);
  EXPECT_EQ(first->at("namespace/z").Version, 1u);
  EXPECT_EQ(first->at("namespace/z").ChangeDetectedAt, 0);
  EXPECT_EQ(store.calls, (std::vector<std::string>{"remove \"\" true false", "add namespace/a true true true",
                                                   "add namespace/a/x true true true",
                                                   "add namespace/z true true true", "get"}));

  // Nothing new to tell: the store waiter waits. A key that is gone lowers
  // the sum; an entry without a counter or a time counts 0.
  dstore::Value gone, bare;
  // The entry has a version but no counter, so it is kept in the state and adds 0. The other value
  // keeps its default version, which the waiter takes as a removal.
  bare.Version = 4;
  // Sent from a second thread, so that a Send that has to wait for its receiver does not keep the
  // test from calling Wait.
  std::thread feed([&] {
    store.batches.Send({{fs::NewPath("namespace/a/y"), gone}, {fs::NewPath("namespace/a/w"), bare}});
  });
  // Both versions match the cached sums, which makes this call wait for the batch.
  auto second = waiter->Wait(Background(), {{"namespace/a", 6}, {"namespace/a/x", 3}});
  feed.join();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(store.calls.back(), "wait");
  // namespace/a/x is still at 3 and is left out. For namespace/a the counter 3 of y is gone and w
  // adds 0, so 1 + 2 + 0 = 3; the latest time falls back from 200 to the 100 of x.
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ(second->at("namespace/a").Version, 3u);
  EXPECT_EQ(second->at("namespace/a").ChangeDetectedAt, 100);

  // The first compare differs (3 against 6), so the waiter fetches at once;
  // the fetch brings namespace/a/y back and the caller's 6 is current again.
  auto third = waiter->Wait(Background(), {{"namespace/a", 6}});
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(store.calls.back(), "get");
  // The fake still answers with x at 2 and y at 3, while w stays cached with 0: 1 + 2 + 3 + 0 = 6,
  // the caller's version, so there is nothing to report.
  EXPECT_TRUE(third->empty());

  auto [ended, cancel] = WithCancel(Background());
  cancel();
  // The cached sum is 6 again, so a 3 would be answered at once; the error shows that the context
  // is checked before anything else.
  EXPECT_EQ(waiter->Wait(ended, {{"namespace/a", 3}}).error().Message(), "context canceled");
}

TEST_F(WebTest, WatchSendsTheWatchedNamesThenTheChangedKeys) {
  log::ScopedCapture logs(log::kInfo);
  auto& store = *client->waiter;
  // The first fetch fails and is logged, the second succeeds. This gives the single warning
  // checked below and the two get lines in the recorded calls.
  store.failGets = 1;
  auto [ctx, cancel] = WithCancel(Background());
  auto ch = NewWebWatcher(client, "t1")->Watch(ctx, {"namespace/a", "namespace/b"});
  auto first = ch->Recv(Signal::After(10 * Second));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (std::vector<std::string>{"namespace/a", "namespace/b"}));
  EXPECT_EQ(logs->Matching("error waiting for updates").size(), 1u);

  // The empty batch must produce no message: the next one received has to be the key from the
  // second batch.
  ASSERT_TRUE(store.batches.Send({}, Signal::After(10 * Second)));
  ASSERT_TRUE(store.batches.Send({{fs::NewPath("namespace/a/x"), Counter(1)}}, Signal::After(10 * Second)));
  auto next = ch->Recv(Signal::After(10 * Second));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, std::vector<std::string>{"namespace/a/x"});
  {
    // The watcher's thread may be recording its next wait at this moment, hence the lock. Only the
    // first four calls are compared, because how many waits follow depends on timing.
    std::lock_guard lock(store.mu);
    EXPECT_EQ(std::vector<std::string>(store.calls.begin(), store.calls.begin() + 4),
              (std::vector<std::string>{"add namespace/a true false false", "add namespace/b true false false",
                                        "get", "get"}));
  }
  // Ends the pending wait; the watch thread then returns without a further message and closes the
  // channel, so the receive comes back empty.
  cancel();
  EXPECT_EQ(ch->Recv(Signal::After(10 * Second)), std::nullopt);
}

TEST_F(WebTest, RegisteredBackendsServeOnlyWithAStoreClient) {
  Register();
  features::SetGlobalValue("UPDATES_BACKEND", {json::String("web"), "\"web\"", 1});
  // Without a store client the notifier lookup falls back to the dummy, whereas the waiter and
  // watcher factories return null, which their callers have to expect.
  EXPECT_EQ(GetNotifier(Background(), "t1"), DummyNotifier());
  EXPECT_EQ(WaiterFactories()["web"](Background(), "t1"), nullptr);
  EXPECT_EQ(WatcherFactories()["web"](Background(), "t1"), nullptr);
  dstore::SetGlobalClient(client);
  // The same lookup as before now finds the client, so the earlier dummy was not kept for the
  // tenant.
  auto n = GetNotifier(Background(), "t1");
  EXPECT_NE(n, DummyNotifier());
  EXPECT_TRUE(n->Open(Background(), Second, {{"namespace/a"}, {}}).ok());
  // The recorded call shows that the notifier from the registry works on the global client set
  // above.
  EXPECT_EQ(client->Calls(), std::vector<std::string>{"schedule-increment updates/t1 namespace/a [1] false"});
  EXPECT_NE(GetNotifier(Background(), "t1"), DummyNotifier());
  // The client, flag values and factory maps are global and would otherwise leak into tests that
  // run later in this process.
  dstore::SetGlobalClient(nullptr);
  features::ClearStores();
  NotifierFactories().clear();
  WaiterFactories().clear();
  WatcherFactories().clear();
}

}  // namespace
}  // namespace tarqo::updates::backends
