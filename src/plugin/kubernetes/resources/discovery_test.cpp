/*
 * Runs discovery against a fake API server and checks the resources found, the requests sent, the
 * error texts and the suspensions. NewResourcesDiscovery takes its cluster from the environment
 * alone, so a test creates its Cluster before calling it. The environment and the clock set by
 * time::SetNow belong to the whole process: a test that replaces the clock puts it back before the
 * captured local variable goes away.
 */
#include "plugin/kubernetes/resources/discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "plugin/kubernetes/resources/test_cluster.h"
#include "utils/time/clock.h"

namespace tarqo::resources {
namespace {

// Sorting makes the comparison independent of the order of the server's answers, and the suffix
// lets one string check the scope too. Core resources start with a slash, as in "/v1/pods",
// because their group is empty.
std::vector<std::string> Names(const std::vector<ResourceInfo>& found) {
  std::vector<std::string> out;
  for (const auto& r : found) out.push_back(r.Key() + (r.Namespaced ? "" : " (cluster)"));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Discovery, FindsListableWatchableResources) {
  testing::Cluster c;
  auto d = resourcesDiscovery::NewResourcesDiscovery(std::make_shared<FieldSelectors>());
  ASSERT_TRUE(d.ok()) << d.error().Message();
  auto [found, err] = (*d)->Discover(Background());
  ASSERT_FALSE(err) << err.Message();
  // Secrets and events are off by default; pods/log and the metrics (get, list) cannot be watched.
  EXPECT_EQ(Names(found), (std::vector<std::string>{"/v1/configmaps", "/v1/namespaces (cluster)",
                                                     "/v1/nodes (cluster)", "/v1/pods", "/v1/services",
                                                     "apps/v1/deployments"}));
}

TEST(Discovery, VerbsScopeIgnoredPathsAndSwitchedOffGroups) {
  testing::Cluster c;
  // [list, list] is not list and watch; one name in two groups gets one scope.
  c.fake.AddResource({"example.com", "v1", "widgets", "Widget", false, {"list", "list"}, {}});
  // Cluster-scoped here and namespaced in other.io, so both must come out namespaced. The counts
  // below look for the names without the " (cluster)" suffix, which proves the scope as well as
  // the presence.
  c.fake.AddResource({"example.com", "v1", "gadgets", "Gadget", false, {"get", "list", "watch"}, {}});
  c.fake.AddResource({"other.io", "v1", "gadgets", "Gadget", true, {"list", "watch"}, {}});
  auto sel = std::make_shared<FieldSelectors>();
  // No selector value switches the group off, and no longer key under "apps/" turns part of it on
  // again. The request log below shows that the group-version is not even fetched.
  sel->AddSelector("apps/*", std::nullopt);
  auto d = resourcesDiscovery::NewResourcesDiscovery(sel);
  ASSERT_TRUE(d.ok());
  auto [found, err] = (*d)->Discover(Background());
  ASSERT_FALSE(err);
  auto names = Names(found);
  EXPECT_EQ(std::count(names.begin(), names.end(), "example.com/v1/gadgets"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "other.io/v1/gadgets"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "example.com/v1/widgets"), 0);
  for (const auto& r : c.fake.Requests()) EXPECT_FALSE(r.path.starts_with("/apis/apps")) << r.path;
  // "/apis/apps" and "/apis/apps/v1/extra" are not group-versions.
  EXPECT_TRUE(c.fake.RequestsTo("GET", "/apis/example.com").empty());
}

TEST(Discovery, FailuresAndSuspensions) {
  testing::Cluster c;
  Time now = Time::Parse(Time::RFC3339, "2024-05-01T00:00:00Z").value();
  // The lambda holds now by reference, so each assignment to now moves the clock that discovery
  // sees.
  time::SetNow([&] { return now; });
  auto d = resourcesDiscovery::NewResourcesDiscovery(std::make_shared<FieldSelectors>());
  ASSERT_TRUE(d.ok());
  const std::string path = "/apis/metrics.k8s.io/v1beta1";
  // It has no verbs, so it can never add to the resources counted below.
  c.fake.AddResource({"metrics.k8s.io", "v1beta1", "things", "Thing", true, {}, {}});

  // A 503 keeps the others' resources and names the group-version.
  c.fake.ScriptStatus("GET", path, 503);
  auto [found, err] = (*d)->Discover(Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "cannot get resources for metrics.k8s.io/v1beta1: the server is currently unable to handle the request");
  // The same six resources that the default cluster gives in the first test.
  EXPECT_EQ(found.size(), 6u);

  // Suspended 5, then 10, then 15 minutes.
  for (int n = 1; n <= 3; n++) {
    // A copy, taken before the next passes change the map entry. In round 1 the clock goes to 4:59
    // after the failure, where no request may be sent, then to 5:01, where one is sent and fails
    // again. That failure stores banNumber 2 and 10 minutes, which round 2 checks.
    auto s = (*d)->suspensions().at("metrics.k8s.io/v1beta1");
    EXPECT_EQ(s.banNumber, n);
    EXPECT_EQ(s.expires.Sub(now), 5 * Minute * n);
    size_t before = c.fake.RequestsTo("GET", path).size();
    now = now.Add(5 * Minute * n - Second);
    (void)(*d)->Discover(Background());
    EXPECT_EQ(c.fake.RequestsTo("GET", path).size(), before) << "still suspended";
    now = now.Add(2 * Second);
    (void)(*d)->Discover(Background());
    EXPECT_EQ(c.fake.RequestsTo("GET", path).size(), before + 1);
  }
  time::SetNow(nullptr);
  // A new object starts without suspensions, and from here on the real clock runs.
  auto fresh = resourcesDiscovery::NewResourcesDiscovery(std::make_shared<FieldSelectors>());
  ASSERT_TRUE(fresh.ok());

  // Without the root's list of paths nothing is found.
  c.fake.ScriptStatus("GET", "/", 500, 1);
  auto [nothing, rootErr] = (*fresh)->Discover(Background());
  EXPECT_TRUE(nothing.empty());
  // rfind from position 0 tests for a prefix, which leaves the wording of the cause open.
  EXPECT_EQ(rootErr.Message().rfind("cannot get group-versions (api root \"\" for host \"" + c.fake.URL() +
                                        "\" is unreachable): ",
                                    0),
            0u)
      << rootErr.Message();
}

TEST(Discovery, ForbiddenGroupVersionClearsItsSuspension) {
  testing::Cluster c;
  auto d = resourcesDiscovery::NewResourcesDiscovery(std::make_shared<FieldSelectors>());
  ASSERT_TRUE(d.ok());
  const std::string path = "/apis/apps/v1";
  c.fake.ScriptStatus("GET", path, 500, 1);
  auto [f1, e1] = (*d)->Discover(Background());
  ASSERT_TRUE(e1);
  EXPECT_EQ((*d)->suspensions().count("apps/v1"), 1u);
  // Computed before the clock is replaced. An hour is well past the 5 minutes of a first failure,
  // so the second pass asks again and meets the 403.
  Time later = time::Now().Add(Hour);
  time::SetNow([&] { return later; });
  c.fake.ScriptStatus("GET", path, 403, 1);
  auto [f2, e2] = (*d)->Discover(Background());
  time::SetNow(nullptr);
  EXPECT_FALSE(e2);
  EXPECT_EQ((*d)->suspensions().count("apps/v1"), 0u);
  // The 403 counts as an answer without resources, so the suspension goes but the group stays
  // absent.
  for (const auto& r : f2) EXPECT_NE(r.group, "apps");
}

// A credential plugin that never answers ends with the pass's context, not
// after its own five minutes or never.
TEST(Discovery, AHangingCredentialPluginEndsWithThePoll) {
  testing::Cluster c;
  // A writable array, because mkdtemp fills in the name in place.
  char tmpl[] = "/tmp/resources_exec.XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  std::string config = c.fake.KubeConfigYAML();
  // The first " {}" at a line end in the YAML is swapped for the exec section. If the generated
  // text no longer had one, find would give npos and replace would throw.
  config.replace(config.find(" {}\n"), 4,
                 "\n    exec:\n      apiVersion: client.authentication.k8s.io/v1\n      command: sleep\n"
                 "      args: [\"100000\"]\n");
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // read.
  std::ofstream(dir + "/config") << config;
  setenv("KUBECONFIG", (dir + "/config").c_str(), 1);
  auto d = resourcesDiscovery::NewResourcesDiscovery(std::make_shared<FieldSelectors>());
  ASSERT_TRUE(d.ok()) << d.error().Message();
  // Shorter than the 5 minutes Discover sets itself, so this deadline is the one that ends the
  // pass.
  auto [poll, cancel] = WithTimeout(Background(), 300 * Millisecond);
  auto [found, err] = (*d)->Discover(poll);
  cancel();
  EXPECT_TRUE(found.empty());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("getting credentials: exec: executable sleep: context deadline exceeded"),
            std::string::npos)
      << err.Message();
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(Discovery, KubeConfigChoices) {
  // Values left by the surroundings or by other tests would choose another branch.
  unsetenv("KUBERNETES_SERVICE_HOST");
  unsetenv("TARQO_CLUSTER_NAME");
  auto none = getKubeConfig(true);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "can't connect to the cluster. KUBERNETES_SERVICE_HOST value is required");

  // A string_view does not promise the closing null that setenv needs, hence the std::string.
  setenv("KUBERNETES_SERVICE_HOST", std::string(kEmptyConfigHost).c_str(), 1);
  auto empty = getKubeConfig(true);
  // Cleared before the assertions, so that a failing one cannot leave it set for later tests.
  unsetenv("KUBERNETES_SERVICE_HOST");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(kube::DefaultServerURL(*empty), "http://localhost");
  EXPECT_TRUE(empty->bearerToken.empty());
  EXPECT_TRUE(empty->suppressWarnings);

  testing::Cluster c;
  // Set after the Cluster is made, so a kubeconfig can be loaded and only the name in it is
  // missing.
  setenv("TARQO_CLUSTER_NAME", "elsewhere", 1);
  auto missing = getKubeConfig(true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "invalid configuration: cluster \"elsewhere\" does not exist");
}

}  // namespace
}  // namespace tarqo::resources
