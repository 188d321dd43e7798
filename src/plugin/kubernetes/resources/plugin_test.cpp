/*
 * Tests the data source from its configuration properties to a committed document. Applied runs a
 * stored configuration through the property checks, and Create hands the outcome to the factory.
 * Tests that need a cluster hold a testing::Cluster, which points the process environment at a
 * fake API server; the environment is shared state, so its lifetime matters. The last test goes
 * through the registry and a running poll loop instead of calling the factory directly.
 */
#include "plugin/kubernetes/resources/plugin.h"

#include <gtest/gtest.h>

#include <thread>

#include "features/flag.h"
#include "plugin/kubernetes/resources/test_cluster.h"
#include "plugin/test_fakes.h"
#include "types/types.h"

namespace tarqo::resources {
namespace {

// The members are spliced in right behind "category", so a non-empty text must begin with a comma.
Result<plugin::Config> Applied(const std::string& members) {
  plugin::Config stored;
  if (Error err = plugin::UnmarshalJSON(R"({"id": "k8s", "category": "kubernetes/resources")" + members + "}", stored)) {
    return err;
  }
  return plugin::ApplySpec(Background(), getConfig(), stored);
}

class NoStatus final : public plugin::StatusUpdater {
 public:
  Error Update(const Context&, std::shared_ptr<plugin::Status>) override { return {}; }
};

Context PollContext() {
  return WithTenant(features::WithOverride(Background(), "DATASOURCE_POLL_LIMIT", json::String("0s")), "acme");
}

Result<std::shared_ptr<plugin::Plugin>> Create(const std::string& members, std::shared_ptr<plugin::CommitLog> log) {
  auto config = Applied(members);
  if (!config.ok()) return config.error();
  plugin::FactoryArgs args;
  args.tenant = "acme";
  args.config = *config;
  args.log = std::move(log);
  args.status = std::make_shared<NoStatus>();
  return newPlugin(PollContext(), args);
}

TEST(Plugin, ConfigurationDefaultsAndKinds) {
  auto missing = Applied("");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "on_premises: value required");

  auto c = Applied(R"(, "on_premises": true)");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(*c->GetDuration("polling_interval"), 30 * Second);
  EXPECT_EQ(*c->GetFloat64("rate_limit"), 3.0);
  EXPECT_EQ(*c->GetString("policy_filter"), "");
  EXPECT_EQ(c->GetObject("selectors")->Len(), 0);

  // These are refused by the property checks alone, before any factory runs, so no cluster is
  // needed.
  struct Case {
    const char* members;
    const char* expected;
  } cases[] = {
      {R"(, "on_premises": "yes")", "Bool"},
      {R"(, "on_premises": true, "selectors": [1])", "Object (map[string]any)"},
      {R"(, "on_premises": true, "polling_interval": true)", "Duration"},
      {R"(, "on_premises": true, "rate_limit": true)", "Number"},
      {R"(, "on_premises": true, "policy_query": 1)", "String"},
  };
  for (const auto& tc : cases) {
    auto r = Applied(tc.members);
    ASSERT_FALSE(r.ok()) << tc.members;
    // Only the expected kind is looked for, not the whole message.
    EXPECT_NE(r.error().Message().find(std::string("expected '") + tc.expected + "'"), std::string::npos)
        << r.error().Message();
  }
}

TEST(Plugin, CreationRefusals) {
  testing::Cluster cluster;
  struct Case {
    const char* members;
    const char* err;
  } cases[] = {
      {R"(, "on_premises": false)", "Cannot instantiate plugin, `on_premises=true` is required"},
      {R"(, "on_premises": true, "selectors": {"pods": 5})", "5 is not a string"},
      {R"(, "on_premises": true, "namespaces": {"default": "yes"})", "default is not a boolean"},
      {R"(, "on_premises": true, "policy_filter": "package x")",
       "both policy_filter and policy_query parameters must be set"},
  };
  for (const auto& tc : cases) {
    auto p = Create(tc.members, std::make_shared<plugin::testing::ScriptedLog>());
    ASSERT_FALSE(p.ok()) << tc.members;
    EXPECT_EQ(p.error().Message(), tc.err);
  }
  // The Cluster constructor has already unset KUBERNETES_SERVICE_HOST. With the cluster name gone
  // as well, neither way to a kube configuration is left, and the error of NewWatchers comes
  // through the factory.
  unsetenv("TARQO_CLUSTER_NAME");
  auto p = Create(R"(, "on_premises": true)", std::make_shared<plugin::testing::ScriptedLog>());
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message(),
            "cannot obtain kube config for resource watchers: can't connect to the cluster. KUBERNETES_SERVICE_HOST "
            "value is required");
}

TEST(Plugin, RegisteredKindCommitsTheClusterAtEveryPoll) {
  // Declared before the plugin and so destroyed after it: the fake server is still there when the
  // plugin's destructor runs.
  testing::Cluster cluster;
  Register();
  auto reg = plugin::LookupDatasource("kubernetes/resources");
  ASSERT_TRUE(reg);
  auto config = Applied(R"(, "on_premises": true, "polling_interval": 0.01)");
  ASSERT_TRUE(config.ok());
  auto log = std::make_shared<plugin::testing::ScriptedLog>();
  plugin::FactoryArgs args;
  args.tenant = "acme";
  args.config = *config;
  args.log = log;
  args.status = std::make_shared<NoStatus>();
  Context ctx = PollContext();
  auto p = reg->factory(ctx, args);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ((*p)->Category(), "kubernetes/resources");
  ASSERT_FALSE((*p)->Init(ctx, nullptr));
  ASSERT_FALSE((*p)->Start(ctx));
  // Waits for the first commit, at most 500 times 10 ms, about 5 seconds, and leaves early once
  // one has arrived.
  for (int i = 0; i < 500 && log->Appends().empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  (*p)->Stop(ctx);
  auto appends = log->Appends();
  ASSERT_FALSE(appends.empty());
  // The very first commit must already hold the listed objects, not an empty or half-built
  // document.
  EXPECT_NE(appends[0].tree.find("web-1"), std::string::npos) << appends[0].tree;
  EXPECT_NE(appends[0].tree.find("orrim-config"), std::string::npos) << appends[0].tree;
}

}  // namespace
}  // namespace tarqo::resources
