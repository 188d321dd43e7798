/*
 * Runs the dataset against a fake Kubernetes API server and checks the documents its polls return.
 * DatasetOf builds a dataset from configuration text, PollOnce turns the outcome of a poll into a
 * string, and At looks up a path in that string. A first poll already holds what the cluster had
 * before creation; later changes arrive through watches at their own pace, so tests that make them
 * wait with PollUntil.
 */
#include "plugin/kubernetes/resources/dataset.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "json/decode.h"
#include "k8s/config.h"
#include "plugin/kubernetes/resources/test_cluster.h"

namespace tarqo::resources {
namespace {

// The text must be a valid JSON object, since the decoded result is used unchecked. Each top-level
// key becomes a config value of its own.
plugin::Config ConfigOf(const std::string& jsonText) {
  plugin::Config c;
  json::Object o = json::DecodeText(jsonText)->AsObject();
  for (const std::string& k : o.Names()) c.Set(k, plugin::Value(json::File(o.Value(k))));
  return c;
}

// Returns the first parsing error, or else what newDataset gives. No Rego filter is passed, so
// polls show the document as stored.
Result<std::unique_ptr<dataset>> DatasetOf(const std::string& configJSON) {
  plugin::Config c = ConfigOf(configJSON);
  auto sel = parseFieldSelectors(c);
  if (!sel.ok()) return sel.error();
  auto m = parseMasks(c);
  if (!m.ok()) return m.error();
  auto ns = parseNamespaceFilters(c);
  if (!ns.ok()) return ns.error();
  return dataset::newDataset(*sel, *m, *ns, std::make_shared<loggingStatusReporter>(), nullptr);
}

// One poll as the poll loop makes it, holding the dataset's lock: the
// document, "no result" or "error: ...".
std::string PollOnce(dataset& d) {
  std::mutex* m = d.Locker();
  m->lock();
  auto r = d.Poll(Background());
  m->unlock();
  if (!r.ok()) return "error: " + r.error().Message();
  if (!r->data) return "no result";
  EXPECT_EQ(r->data->size(), 1u);
  return r->data->at("").AsJson().MarshalJSON();
}

// The value at the path of a polled document, or null.
json::Json At(const std::string& doc, const std::vector<const char*>& path) {
  auto v = json::DecodeText(doc);
  // An outcome such as "no result" is not JSON and gives null as well, so a check for absence also
  // passes on a failed poll.
  if (!v.ok()) return json::Json();
  json::Json at = *v;
  for (const char* k : path) at = at.AsObject() ? at.AsObject().Value(k) : json::Json();
  return at;
}

// Polls until the document satisfies the check (watch events come on their own time).
std::string PollUntil(dataset& d, const std::function<bool(const std::string&)>& ok) {
  std::string doc;
  // At most 250 tries with 20 ms between them, about 5 seconds plus the polls themselves. The last
  // document comes back even when the check never held, so callers check again.
  for (int i = 0; i < 250; i++) {
    doc = PollOnce(d);
    if (ok(doc)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return doc;
}

TEST(Dataset, ObjectsByResourceNamespaceAndNameDeletedUpward) {
  testing::Cluster c;
  auto d = DatasetOf("{}");
  ASSERT_TRUE(d.ok()) << d.error().Message();
  std::string doc = PollOnce(**d);
  EXPECT_TRUE(At(doc, {"pods", "default", "web-1"}).AsObject()) << doc;
  EXPECT_TRUE(At(doc, {"nodes", "a"}).AsObject()) << doc;
  EXPECT_TRUE(At(doc, {"deployments", "tarqo-orrim", "orrim"}).AsObject()) << doc;
  EXPECT_FALSE(At(doc, {"events"})) << "core events are off by default";
  EXPECT_EQ(At(doc, {"pods", "default", "web-1", "metadata", "name"}).Text(), "web-1");

  // web-1 is the only pod of default, so its deletion must take the namespace key with it.
  ASSERT_TRUE(c.fake.Delete("v1", "Pod", "default", "web-1"));
  doc = PollUntil(**d, [](const std::string& s) { return !At(s, {"pods", "default"}); });
  EXPECT_FALSE(At(doc, {"pods", "default"})) << doc;
  // Shows that doc is a real document; an error text would pass the absence check above.
  EXPECT_TRUE(At(doc, {"pods", "tarqo-orrim"})) << doc;

  ASSERT_TRUE(c.fake.Delete("v1", "Pod", "tarqo-orrim", "orrim-5d8f7c9b4-x2x7q"));
  doc = PollUntil(**d, [](const std::string& s) { return !At(s, {"pods"}); });
  EXPECT_FALSE(At(doc, {"pods"})) << doc;
  EXPECT_TRUE(At(doc, {"nodes", "a"})) << doc;
  (*d)->Stop();
}

// Adding and deleting read one key path: an object without a name is
// neither stored nor deleted, one of a namespaced resource without a
// namespace sits under the namespace key "", and neither replaces nor
// removes its siblings (pods web-1 and b of default, node a).
TEST(Dataset, OneKeyPathForAddingAndDeleting) {
  auto pod = [](const std::string& ns, const std::string& name) {
    return R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":")" + name + R"(","namespace":")" + ns + R"("}})";
  };
  auto node = [](const std::string& ns, const std::string& name) {
    return R"({"apiVersion":"v1","kind":"Node","metadata":{"name":")" + name + R"(","namespace":")" + ns + R"("}})";
  };
  using fakes::WatchStep;
  // In the first case the pod's path is [pods, "", default]. Without the empty key it would be
  // [pods, default], and storing the pod would replace the map that holds web-1 and b. The fourth
  // case tries the same clash on deletion, where both pods would be lost.
  const struct Case {
    const char* name;
    std::vector<WatchStep> pods, nodes;
    std::vector<std::vector<const char*>> present, absent;
  } cases[] = {
      {"a pod named like a namespace, without one",
       {WatchStep::Ev("ADDED", pod("", "default"))},
       {},
       {{"pods", "", "default"}, {"pods", "default", "web-1"}, {"pods", "default", "b"}},
       {}},
      {"a pod without a name, added then deleted",
       {WatchStep::Ev("ADDED", pod("default", "")), WatchStep::Ev("DELETED", pod("default", ""))},
       {},
       {{"pods", "default", "web-1"}, {"pods", "default", "b"}},
       {{"pods", "default", ""}}},
      {"a pod without a namespace, added then deleted",
       {WatchStep::Ev("ADDED", pod("", "x")), WatchStep::Ev("DELETED", pod("", "x"))},
       {},
       {{"pods", "default", "web-1"}},
       {{"pods", ""}}},
      {"a pod named like a namespace deleted without having been added",
       {WatchStep::Ev("DELETED", pod("", "default"))},
       {},
       {{"pods", "default", "web-1"}, {"pods", "default", "b"}},
       {}},
      {"a node without a name, added then deleted",
       {},
       {WatchStep::Ev("ADDED", node("", "")), WatchStep::Ev("DELETED", node("", ""))},
       {{"nodes", "a"}},
       {{"nodes", ""}}},
      {"a node with a namespace, added then deleted",
       {},
       {WatchStep::Ev("ADDED", node("default", "x")), WatchStep::Ev("DELETED", node("default", "x"))},
       {{"nodes", "a"}},
       {{"nodes", "x"}, {"nodes", "default"}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::Cluster c;
    c.fake.Put(pod("default", "b"));
    // Each stream ends with a marker: once it is stored, what came before is applied.
    std::vector<WatchStep> pods = tc.pods, nodes = tc.nodes;
    // Pods and nodes come by separate streams with no order between them, so each needs its own
    // marker.
    pods.push_back(WatchStep::Ev("ADDED", pod("default", "marker")));
    nodes.push_back(WatchStep::Ev("ADDED", node("", "marker")));
    pods.push_back(WatchStep::Quiet());
    nodes.push_back(WatchStep::Quiet());
    c.fake.ScriptWatch("/api/v1/pods", pods);
    c.fake.ScriptWatch("/api/v1/nodes", nodes);
    auto d = DatasetOf("{}");
    ASSERT_TRUE(d.ok()) << d.error().Message();
    std::string doc = PollUntil(**d, [](const std::string& s) {
      return At(s, {"pods", "default", "marker"}) && At(s, {"nodes", "marker"});
    });
    // PollUntil may have run out of tries; without the markers the absence checks below would
    // prove nothing.
    ASSERT_TRUE(At(doc, {"pods", "default", "marker"}) && At(doc, {"nodes", "marker"})) << doc;
    for (const auto& path : tc.present) {
      EXPECT_TRUE(At(doc, path)) << path.back() << " in " << doc;
    }
    for (const auto& path : tc.absent) {
      EXPECT_FALSE(At(doc, path)) << path.back() << " in " << doc;
    }
    (*d)->Stop();
  }
}

TEST(Dataset, ConfigurationShapesTheDocument) {
  const char* managedConfigMap =
      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"cm","namespace":"default","managedFields":[{"manager":"x"}]}})";
  const char* secret = R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s1","namespace":"default"}})";
  struct Case {
    const char* config;
    // Added to the cluster before the dataset is made; null adds nothing.
    const char* put;
    std::function<void(const std::string& doc, const fakes::FakeKubeAPIServer& fake)> check;
  } cases[] = {
      {R"({"masks": {"pods": ["metadata.managedFields"]}})", managedConfigMap,
       [](const std::string& doc, const fakes::FakeKubeAPIServer&) {
         EXPECT_TRUE(At(doc, {"pods", "default", "web-1", "metadata", "name"})) << doc;
         EXPECT_FALSE(At(doc, {"pods", "default", "web-1", "metadata", "managedFields"})) << doc;
         // The mask names pods only, so the same field of a ConfigMap stays.
         EXPECT_TRUE(At(doc, {"configmaps", "default", "cm", "metadata", "managedFields"})) << doc;
       }},
      {R"({"namespaces": {"*": false, "default": true}})", nullptr,
       [](const std::string& doc, const fakes::FakeKubeAPIServer&) {
         // Nodes are gone too: addObject puts their empty namespace through the filter like any
         // other.
         EXPECT_EQ(At(doc, {}).AsObject().Names(), std::vector<std::string>{"pods"}) << doc;
         EXPECT_EQ(At(doc, {"pods"}).AsObject().Names(), std::vector<std::string>{"default"}) << doc;
       }},
      {R"({"namespaces": {"*": false}})", nullptr,
       [](const std::string& doc, const fakes::FakeKubeAPIServer&) { EXPECT_EQ(doc, "no result"); }},
      {R"({"selectors": {"apps/*": null}})", nullptr,
       [](const std::string& doc, const fakes::FakeKubeAPIServer& fake) {
         EXPECT_FALSE(At(doc, {"deployments"})) << doc;
         EXPECT_TRUE(At(doc, {"pods"})) << doc;
         // The API group is not even requested, which shows that the selector prevents the watch
         // instead of filtering its events.
         for (const auto& r : fake.Requests()) EXPECT_FALSE(r.path.starts_with("/apis/apps")) << r.path;
       }},
      {R"({"selectors": {"/v1/secrets": ""}})", secret,
       [](const std::string& doc, const fakes::FakeKubeAPIServer&) {
         // Counterpart of the last case, where the empty configuration leaves secrets out.
         EXPECT_TRUE(At(doc, {"secrets", "default", "s1"})) << doc;
       }},
      {"{}", secret,
       [](const std::string& doc, const fakes::FakeKubeAPIServer&) { EXPECT_FALSE(At(doc, {"secrets"})) << doc; }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.config);
    testing::Cluster c;
    if (tc.put) c.fake.Put(tc.put);
    auto d = DatasetOf(tc.config);
    ASSERT_TRUE(d.ok()) << d.error().Message();
    // One poll is enough: the object was put before creation, and Poll waits until the sweep's
    // events are applied.
    tc.check(PollOnce(**d), c.fake);
    (*d)->Stop();
  }
}

TEST(Dataset, AFailedEventFailsOnePoll) {
  testing::Cluster c;
  // This path passes parseMasks and fails only when applied to an object, so each pod event gives
  // an error while other resources are stored.
  auto d = DatasetOf(R"({"masks": {"pods": ["[0]"]}})");
  ASSERT_TRUE(d.ok());
  std::string first = PollOnce(**d);
  // One error per pod.
  EXPECT_TRUE(first.starts_with("error: 2 errors occurred:")) << first;
  EXPECT_NE(first.find("* could not apply masks: object key 0 is not a string"), std::string::npos) << first;
  // Reported once: the next poll has the document without the pods.
  std::string next = PollOnce(**d);
  EXPECT_TRUE(At(next, {"nodes", "a"})) << next;
  // addObject returns before storing when a mask fails, so the pods stay out although the error is
  // gone.
  EXPECT_FALSE(At(next, {"pods"})) << next;
  (*d)->Stop();
}

TEST(Dataset, NothingStoredOrStoppedGivesNoResult) {
  testing::Cluster c({.fixture = false});
  auto d = DatasetOf("{}");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(PollOnce(**d), "no result");
  c.fake.Put(R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"b"}})");
  std::string doc = PollUntil(**d, [](const std::string& s) { return static_cast<bool>(At(s, {"nodes", "b"})); });
  EXPECT_TRUE(At(doc, {"nodes", "b"})) << doc;
  (*d)->Stop();
  // Node b is still in the dataset, but after the stop Poll returns before it copies the document.
  EXPECT_EQ(PollOnce(**d), "no result");
}

TEST(Dataset, StopWhileAPollWaitsGivesNoResult) {
  testing::Cluster c;
  auto d = DatasetOf("{}");
  ASSERT_TRUE(d.ok());
  std::mutex* m = (*d)->Locker();
  std::atomic<bool> polling{false};
  // Starts as an error, so that the check at the end fails if Poll never gave a result.
  Result<plugin::PollResult> r = Error::New("not polled");
  std::thread poll([&] {
    m->lock();
    // Set with the mutex held, so the main thread can take the mutex only after Poll has let go of
    // it, not before the poll begins.
    polling = true;
    r = (*d)->Poll(Background());
    m->unlock();
  });
  while (!polling) std::this_thread::yield();
  // Taken once the poll lets go of it: no event can be applied, so the poll
  // waits for its marker until the stop.
  m->lock();
  (*d)->Stop();
  // Poll takes the mutex back before it returns, so joining with it still held would hang.
  m->unlock();
  poll.join();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->data);
}

// Creates the dataset as a pod would, from a service account directory and the two environment
// variables, with the CA file there to verify the fake server's certificate.
TEST(Dataset, InClusterOverTLS) {
  fakes::FakeKubeAPIServer fake({.tls = true});
  fake.RequireToken("sekret");
  char tmpl[] = "/tmp/resources_sa.XXXXXX";
  std::string sa = mkdtemp(tmpl);
  // The file ends in a newline that the required token lacks, so reading it has to strip the
  // newline.
  std::ofstream(sa + "/token") << "sekret\n";
  std::ofstream(sa + "/ca.crt") << fake.CAPEM();
  std::string oldDir = kube::ServiceAccountDir();
  kube::SetServiceAccountDir(sa);
  setenv("KUBERNETES_SERVICE_HOST", "127.0.0.1", 1);
  setenv("KUBERNETES_SERVICE_PORT", std::to_string(fake.Port()).c_str(), 1);
  auto d = DatasetOf("{}");
  // Undone before the first assertion, so that a failure leaves nothing behind for later tests.
  // The poll below runs without the variables and the directory, so creation must have read all it
  // needs from them.
  unsetenv("KUBERNETES_SERVICE_HOST");
  unsetenv("KUBERNETES_SERVICE_PORT");
  kube::SetServiceAccountDir(oldDir);
  std::filesystem::remove_all(sa);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  std::string doc = PollOnce(**d);
  EXPECT_TRUE(At(doc, {"pods", "default", "web-1"})) << doc;
  (*d)->Stop();
}

TEST(Dataset, NoClusterFailsCreation) {
  // Cleared in case the tests run inside a cluster, where Kubernetes sets this variable for pods.
  unsetenv("KUBERNETES_SERVICE_HOST");
  unsetenv("TARQO_CLUSTER_NAME");
  auto d = DatasetOf("{}");
  // The missing cluster has to show at creation, not at a later poll.
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Message(),
            "cannot obtain kube config for resource watchers: can't connect to the cluster. KUBERNETES_SERVICE_HOST "
            "value is required");
}

}  // namespace
}  // namespace tarqo::resources
