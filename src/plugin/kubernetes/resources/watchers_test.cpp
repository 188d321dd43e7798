/*
 * Runs the watchers against a scripted cluster and checks what they request, queue and report.
 * Tests script answers for chosen paths, call Sync and then read the cluster's request log, the
 * queue and the lines kept by the Recorder. Streams end in their own time, so a test waits for
 * that before it looks at a version or syncs again. Discovery is made due by replacing the clock.
 */
#include "plugin/kubernetes/resources/watchers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "json/decode.h"
#include "k8s/status.h"
#include "log/testing/capture.h"
#include "plugin/kubernetes/resources/test_cluster.h"
#include "utils/time/clock.h"

namespace tarqo::resources {
namespace {

// Keeps every report as one line.
class Recorder final : public StatusReporter {
 public:
  void DiscoveryStatus(const Context&, const Error& err) override {
    add(err ? "discovery: " + err.Message() : "discovery OK");
  }
  void ForgetWatcher(const Context&, const kube::GroupVersionResource& gvr) override { add("forget " + gvr.String()); }
  void WatcherStatus(const Context&, const kube::GroupVersionResource& gvr, const Error& err,
                     WatcherSatusErrorType type) override {
    // The type is printed as its number, so a failed node list starts with "/v1, Resource=nodes 0
    // " and an excluded resource has 1 in that place.
    add(gvr.String() + (err ? " " + std::to_string(type) + " " + err.Message() : " OK"));
  }
  bool Has(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// "TYPE resource name".
std::string Describe(const WatcherEvent& e) {
  std::string s = e.Event.type;
  if (e.watcher) s += " " + e.watcher->Target().resource;
  // An event without an object ends after the resource, as in "RESET pods".
  if (json::Object o = e.Event.object.AsObject()) s += " " + std::string(o.Value("metadata").AsObject().Value("name").Text());
  return s;
}

using fakes::WatchStep;

// The core group has an empty name, hence the leading slash; a named group gives "apps/v1,
// Resource=deployments".
const char* const kPods = "/v1, Resource=pods";
const char* const kNodes = "/v1, Resource=nodes";
const char* const kServices = "/v1, Resource=services";
const char* const kConfigMaps = "/v1, Resource=configmaps";

class WatchersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = Watchers::NewWatchers(selectors, queue, reporter, true);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    watchers = std::move(*r);
  }
  void TearDown() override {
    // Null when SetUp failed, since TearDown runs even then. The watches end before the queue they
    // feed is closed.
    if (watchers) watchers->Stop();
    queue->Close();
    Drain();
    // The idle limit and the clock are process-wide and would otherwise carry over into later
    // tests.
    SetWatchIdleTimeout(180 * Second);
    time::SetNow(nullptr);
  }

  // The events queued so far.
  std::vector<std::string> Drain() {
    // A signal that is closed from the start ends the loop at an empty queue instead of blocking.
    Signal now = Signal::Make();
    now.Close();
    std::vector<std::string> out;
    while (auto e = queue->Recv(now)) out.push_back(Describe(*e));
    return out;
  }
  // The next event, or "none" after 5 s.
  std::string Next() {
    auto e = queue->Recv(Signal::After(5 * Second));
    return e ? Describe(*e) : "none";
  }
  size_t Requests(const std::string& path, bool watch) {
    size_t n = 0;
    // Lists and watches share a path and differ only in the query, so each request counts when
    // having "watch=" agrees with the argument.
    for (const auto& r : cluster.fake.RequestsTo("GET", path)) n += (r.query.find("watch=") != std::string::npos) == watch;
    return n;
  }
  // Waits until the watch of the watcher has ended.
  void WaitStopped(const std::string& key) {
    auto w = watchers->Get(key);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(w) << key;
    // Polls 500 times at 10 ms, about 5 s at most.
    for (int i = 0; i < 500 && w->Watching(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(w->Watching()) << key;
  }

  // Members are destroyed in reverse order, so the cluster, the queue and the reporter outlive the
  // watchers that use them.
  testing::Cluster cluster;
  std::shared_ptr<FieldSelectors> selectors = std::make_shared<FieldSelectors>();
  // The tests read only after Sync has returned, so the events of a whole sweep have to fit.
  std::shared_ptr<Queue> queue = std::make_shared<Queue>(1000);
  std::shared_ptr<Recorder> reporter = std::make_shared<Recorder>();
  std::unique_ptr<Watchers> watchers;
  Context ctx = Background();
};

TEST_F(WatchersTest, FirstSyncListsEverythingThenSweepsOnlyAndFollowsChanges) {
  ASSERT_FALSE(watchers->Sync(ctx, false));
  EXPECT_EQ(watchers->Keys(), (std::vector<std::string>{kConfigMaps, "/v1, Resource=namespaces", kNodes, kPods,
                                                        kServices, "apps/v1, Resource=deployments"}));
  std::vector<std::string> pods;
  for (const std::string& e : Drain()) {
    if (e.find(" pods") != std::string::npos) pods.push_back(e);
  }
  // RESET and SYNCED frame the list, which leaves two ADDED events for the pods.
  ASSERT_EQ(pods.size(), 4u);
  EXPECT_EQ(pods.front(), "RESET pods");
  EXPECT_EQ(pods.back(), "SYNCED pods");
  EXPECT_NE(std::find(pods.begin(), pods.end(), "ADDED pods web-1"), pods.end());
  EXPECT_FALSE(watchers->Get(kPods)->lastSyncVersion().empty());
  EXPECT_TRUE(reporter->Has("discovery OK"));

  // Within five minutes: no discovery, no list, the running watches report no error.
  ASSERT_FALSE(watchers->Sync(ctx, false));
  // Each discovery asks for "/" once, so this count is the number of discoveries.
  EXPECT_EQ(cluster.fake.RequestsTo("GET", "/").size(), 1u);
  EXPECT_EQ(Requests("/api/v1/pods", false), 1u);
  EXPECT_EQ(Requests("/api/v1/pods", true), 1u);
  EXPECT_TRUE(reporter->Has(std::string(kPods) + " OK"));

  std::string rv = cluster.fake.Put(
      R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"web-2","namespace":"default"}})");
  EXPECT_EQ(Next(), "ADDED pods web-2");
  // Read as soon as the event arrives, so the watcher has to store the version before it queues
  // the event.
  EXPECT_EQ(watchers->Get(kPods)->lastSyncVersion(), rv);

  // A later discovery that no longer finds a resource forgets its watcher.
  Time later = time::Now().Add(6 * Minute);
  // Six minutes is past the five-minute discovery interval, so the next Sync discovers again
  // without being forced.
  time::SetNow([&] { return later; });
  // Discovery loses the whole group version, and with it the deployments, yet the Sync still
  // succeeds.
  cluster.fake.ScriptStatus("GET", "/apis/apps/v1", 404);
  ASSERT_FALSE(watchers->Sync(ctx, false));
  EXPECT_EQ(cluster.fake.RequestsTo("GET", "/").size(), 2u);
  EXPECT_FALSE(watchers->Get("apps/v1, Resource=deployments"));
  EXPECT_TRUE(reporter->Has("forget apps/v1, Resource=deployments"));
}

// A 403 on the list drops the resource, while a 410 asks for a new discovery; neither makes Sync
// fail.
TEST_F(WatchersTest, ClientErrorsExcludeOrRediscoverInTheSameSync) {
  cluster.fake.ScriptStatus("GET", "/api/v1/configmaps", 403, 1, false);
  cluster.fake.ScriptStatus("GET", "/api/v1/services", 410, 1, true);
  ASSERT_FALSE(watchers->Sync(ctx, false));

  EXPECT_FALSE(watchers->Get(kConfigMaps));
  EXPECT_TRUE(reporter->Has(std::string(kConfigMaps) + " 1 cannot list resources /v1, Resource=configmaps: "));
  // The exclusion is kept in the selectors, not just in the set of watchers, which is how it
  // outlasts a new discovery.
  EXPECT_FALSE(selectors->GetSelector("", "v1", "configmaps"));

  // The 410 brought a fresh watcher that listed again.
  EXPECT_TRUE(reporter->Has(std::string(kServices) + " 2 "));
  ASSERT_TRUE(watchers->Get(kServices));
  EXPECT_TRUE(watchers->Get(kServices)->Watching());
  // One list was answered with 410, the other came from the fresh watcher after the second
  // discovery.
  EXPECT_EQ(Requests("/api/v1/services", false), 2u);
  EXPECT_EQ(cluster.fake.RequestsTo("GET", "/").size(), 2u);

  // Switched off for good: later discoveries skip it.
  Time later = time::Now().Add(6 * Minute);
  time::SetNow([&] { return later; });
  ASSERT_FALSE(watchers->Sync(ctx, false));
  EXPECT_EQ(cluster.fake.RequestsTo("GET", "/").size(), 3u);
  EXPECT_FALSE(watchers->Get(kConfigMaps));
  // Still the one refused list, although two more discoveries and sweeps have run since.
  EXPECT_EQ(Requests("/api/v1/configmaps", false), 1u);
}

// Unlike a client error, a 500 is returned from Sync and leaves the watcher in place, so the next
// Sync tries it again.
TEST_F(WatchersTest, ServerErrorsFailTheSyncAndAreRetried) {
  cluster.fake.ScriptStatus("GET", "/api/v1/nodes", 500, 1, false);
  Error err = watchers->Sync(ctx, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("cannot list resources /v1, Resource=nodes: ", 0), 0u) << err.Message();
  EXPECT_TRUE(reporter->Has(std::string(kNodes) + " 0 cannot list resources"));
  EXPECT_TRUE(watchers->Get(kNodes));

  ASSERT_FALSE(watchers->Sync(ctx, false));
  // The failed list left no version to watch from, so the retry has to list once more.
  EXPECT_EQ(Requests("/api/v1/nodes", false), 2u);
  EXPECT_TRUE(watchers->Get(kNodes)->Watching());
}

TEST_F(WatchersTest, ExpiredStreamKeepsItsVersionOnceAndListsAfterTheSecond) {
  // One script for each of the two streams; each reports 410 as an event inside the stream and
  // then closes.
  cluster.fake.ScriptWatch("/api/v1/pods", {WatchStep::Gone(), WatchStep::Close()});
  cluster.fake.ScriptWatch("/api/v1/pods", {WatchStep::Gone(), WatchStep::Close()});
  ASSERT_FALSE(watchers->Sync(ctx, false));
  WaitStopped(kPods);
  std::string listed = watchers->Get(kPods)->lastSyncVersion();
  EXPECT_FALSE(listed.empty());

  // The second 410 finds the first still recorded: the version goes.
  ASSERT_FALSE(watchers->Sync(ctx, false));
  WaitStopped(kPods);
  // The second watch started from the kept version, without a list in between.
  EXPECT_EQ(Requests("/api/v1/pods", true), 2u);
  EXPECT_EQ(watchers->Get(kPods)->lastSyncVersion(), "");

  // Empties the queue so that a RESET found below can only come from the new list.
  Drain();
  ASSERT_FALSE(watchers->Sync(ctx, false));
  EXPECT_EQ(Requests("/api/v1/pods", false), 2u);
  std::vector<std::string> events = Drain();
  EXPECT_NE(std::find(events.begin(), events.end(), "RESET pods"), events.end());
  // ERROR events never reach the queue.
  for (const auto& e : events) EXPECT_FALSE(e.starts_with("ERROR")) << e;
}

// A stream that falls silent and one that breaks off inside an event both end without losing the
// version, so the next Sync only opens a new watch.
TEST_F(WatchersTest, SilentAndCutStreamsResumeFromTheirVersion) {
  // Set before the first Sync, so that the quiet stream ends after 0.2 s and not after three
  // minutes.
  SetWatchIdleTimeout(200 * Millisecond);
  cluster.fake.ScriptWatch("/api/v1/nodes", {WatchStep::Quiet()});
  cluster.fake.ScriptWatch("/api/v1/services",
                           {WatchStep::CutInside("ADDED", R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"x",
                             "namespace":"default","resourceVersion":"999"}})")});
  ASSERT_FALSE(watchers->Sync(ctx, false));
  WaitStopped(kNodes);
  WaitStopped(kServices);
  // The broken event carried version 999; taking it over would make the resumed watch skip an
  // object that was never delivered.
  for (const char* key : {kNodes, kServices}) EXPECT_NE(watchers->Get(key)->lastSyncVersion(), "999") << key;
  for (const auto& e : Drain()) EXPECT_NE(e, "ADDED services x");

  ASSERT_FALSE(watchers->Sync(ctx, false));
  for (const char* path : {"/api/v1/nodes", "/api/v1/services"}) {
    // One list and two watches: the second Sync resumed.
    EXPECT_EQ(Requests(path, false), 1u) << path;
    EXPECT_EQ(Requests(path, true), 2u) << path;
  }
}

TEST(StatusReporter, LogsEachOutcome) {
  // Captures from debug level up, because the OK outcomes are logged there.
  log::ScopedCapture capture(log::kDebug);
  loggingStatusReporter r;
  kube::GroupVersionResource pods{"", "v1", "pods"};
  Context ctx = Background();
  // Built from a Kubernetes Status object, so unlike the plain "boom" error it has a status for
  // the log record to carry.
  Error gone = kube::ErrorFromObject(*json::DecodeText(
      R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"too old","reason":"Expired","code":410})"));
  r.WatcherStatus(ctx, pods, Error(), WatcherFailed);
  r.WatcherStatus(ctx, pods, Error::New("boom"), WatcherFailed);
  // This error is logged here and in the next call with different types: the type, not the code
  // 410, picks the level and message.
  r.WatcherStatus(ctx, pods, gone, WatcherExcluded);
  r.WatcherStatus(ctx, pods, gone, WatcherRediscovered);
  r.DiscoveryStatus(ctx, Error::New("down"));
  r.DiscoveryStatus(ctx, Error());
  r.ForgetWatcher(ctx, pods);
  std::vector<std::string> lines = capture->Lines();
  ASSERT_EQ(lines.size(), 7u);
  // Entries stand in the order of the calls above, matched by index.
  struct Want {
    const char* level;
    const char* message;
    bool status;
  } want[] = {
      {"debug", "watcher's status OK", false},
      {"error", "watcher for the resource failed", false},
      {"error", "watcher for the resource failed and will be excluded from the datasource", true},
      {"warn", "watcher for the resource failed and will be rediscovered", true},
      {"error", "resource discovery failed", false},
      {"debug", "resource discovery status OK", false},
      {"warn", "watcher was removed", false},
  };
  for (size_t i = 0; i < lines.size(); i++) {
    json::Object o = json::DecodeText(lines[i])->AsObject();
    EXPECT_EQ(o.Value("level").Text(), want[i].level) << lines[i];
    EXPECT_EQ(o.Value("message").Text(), want[i].message) << lines[i];
    EXPECT_EQ(static_cast<bool>(o.Value("status")), want[i].status) << lines[i];
    // Records 4 and 5 are about discovery as a whole and name no resource.
    if (i < 4 || i == 6) {
      EXPECT_EQ(o.Value("target").Text(), "/v1/pods") << lines[i];
    }
  }
}

}  // namespace
}  // namespace tarqo::resources
