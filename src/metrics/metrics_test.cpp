/*
 * Tests the groups, the way metrics render, and the registry behind their gauges. Most group tests
 * go through New and Set and, where gauges matter, read the result back with FindGauge, which
 * collects the process-wide registry. Groups and that registry outlive each test, so names must
 * not clash between tests, and a test that counts on a new member takes its name from Fresh. Two
 * registry tests build registries of their own, and the last one runs in a child process because
 * it ends in an exit.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <stdexcept>

#include "types/types.h"

namespace tarqo::metrics {
namespace {

// The value and labels of a registered gauge, found in the registry.
struct Found {
  bool found = false;
  double value = 0;
  std::map<std::string, std::string> labels;
};

// An empty mustHave accepts every metric of the family; when several fit, the last one is
// returned. Collecting also runs registrations still deferred at that point.
Found FindGauge(const std::string& name, const std::map<std::string, std::string>& mustHave = {}) {
  Found f;
  for (const auto& fam : Registry().Collect()) {
    if (fam.name != name) continue;
    for (const auto& m : fam.metric) {
      std::map<std::string, std::string> labels;
      for (const auto& l : m.label) labels[l.name] = l.value;
      bool ok = true;
      // The count check comes first, since labels[k] would insert a missing label as "", which
      // would then pass for a required empty value.
      for (const auto& [k, v] : mustHave) ok = ok && labels.count(k) && labels[k] == v;
      if (!ok) continue;
      f.found = true;
      f.value = m.gauge.value;
      f.labels = labels;
    }
  }
  return f;
}

// Groups and gauges live as long as the process: a test that registers
// members takes a name of its own on each run.
std::string Fresh(const std::string& base) {
  // One counter serves all bases, so no number is given twice, even when the tests are repeated
  // within one process.
  static int runs = 0;
  return base + std::to_string(++runs);
}

TEST(Metrics, GroupsNestByName) {
  auto root = New(Background(), "  ");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->Name(), "");
  // Pointers are compared because a blank name must give the root itself, not an equal group.
  EXPECT_EQ(root.get(), Root().get());
  EXPECT_EQ(GetVar("system").get(), static_cast<Var*>(Root().get()));

  // The empty part between the dots is skipped, so both spellings reach one group.
  auto ab = New(Background(), "a..b");
  auto ab2 = New(Background(), "a.%s", "b");
  ASSERT_TRUE(ab);
  EXPECT_EQ(ab.get(), ab2.get());
  EXPECT_EQ(ab->Name(), "a.b");

  Context ctx = types::WithTenant(Background(), "t1");
  // The tenant goes in front of the format before the arguments are filled in:
  // "tenant.t1.plugins.%s".
  auto p1 = New(ctx, "plugins.%s", "p1");
  ASSERT_TRUE(p1);
  EXPECT_EQ(p1->Name(), "tenant.t1.plugins.p1");
}

TEST(Metrics, GaugesMirrorCounts) {
  Context ctx = types::WithTenant(Background(), "t1");
  std::string plugin = Fresh("p");
  auto g = New(ctx, "plugins.%s", plugin);
  auto updates = std::make_shared<Int>();
  EXPECT_EQ(g->Set("updates", updates), updates);
  updates->Inc(3);
  updates->Inc(-1);
  // The tenant has left the name and become a label. The gauge must follow both changes: 3 - 1 =
  // 2.
  Found f = FindGauge("tarqo_orrim_plugins_" + plugin + "_updates", {{"tenant", "t1"}});
  ASSERT_TRUE(f.found);
  EXPECT_EQ(f.value, 2);
  EXPECT_EQ(updates->String(), "2");

  // A name that is taken keeps its member; the new metric is not registered.
  auto other = std::make_shared<Int>();
  EXPECT_EQ(g->Set("updates", other), updates);

  New(Background(), "")->Set("m", std::make_shared<Int>());
  // The double "_" comes from the root's empty path in front of the member name.
  EXPECT_TRUE(FindGauge("tarqo_orrim__m").found);

  auto id = GaugeNameAndLabels("tenant_only");
  EXPECT_EQ(id.name, "only");
  EXPECT_EQ(id.labels.count("tenant"), 0u);
  id = GaugeNameAndLabels("tenant_a_b");
  EXPECT_EQ(id.name, "b");
  EXPECT_EQ(id.labels.at("tenant"), "a");
  // A tenant with a hyphen keeps its name in the label.
  id = GaugeNameAndLabels("tenant.t-2.x y.z\xc3\xa9");
  // The two bytes of the last character make a single "_".
  EXPECT_EQ(id.name, "x_y_z_");
  EXPECT_EQ(id.labels.at("tenant"), "t-2");
}

TEST(Metrics, EnvironmentLabelsAreReadAtRegistration) {
  // Set before the metric is added, as labels are fixed at registration, and unset at the end so
  // that later tests register without them.
  setenv("SERVICE_NAME", "", 1);
  setenv("AWS_REGION", "eu-1", 1);
  auto g = New(Background(), "envtest");
  g->Set("count", std::make_shared<Int>());
  Found f = FindGauge("tarqo_orrim_envtest_count");
  ASSERT_TRUE(f.found);
  // at() throws for a missing label, so this tells an empty value from no label at all.
  EXPECT_EQ(f.labels.at("service_name"), "");
  EXPECT_EQ(f.labels.at("region"), "eu-1");
  unsetenv("SERVICE_NAME");
  unsetenv("AWS_REGION");
}

TEST(Metrics, KindsRenderThemselves) {
  Average avg;
  EXPECT_EQ(avg.String(), "0");
  avg.Add(1);
  avg.Add(2);
  EXPECT_EQ(avg.String(), "1.5");
  Average big;
  big.Add(1e6);
  EXPECT_EQ(big.String(), "1e+06");
  Time t;
  EXPECT_EQ(t.String(), "\"none\"");
  t.Set(1700000000);
  EXPECT_EQ(t.String(), "\"2023-11-14T22:13:20Z\"");
  Event e;
  EXPECT_EQ(e.String(), "{}");
  e.Set("failed <x>");
  EXPECT_EQ(e.GetEvent(), "failed <x>");
  // rfind from position 0 tests for a prefix; the rest holds the current time and cannot be
  // compared.
  EXPECT_EQ(e.String().rfind("{\"event\":\"failed \\u003cx\\u003e\",\"time\":\"", 0), 0u) << e.String();

  auto g = New(Background(), "render");
  auto n = std::make_shared<Int>();
  n->Set(5);
  g->Set("n", n);
  g->Set("avg", std::make_shared<Average>());
  New(Background(), "render.child");
  // Members come out in name order, not in the order they were added.
  EXPECT_EQ(g->String(), "{\"avg\": 0, \"child\": {}, \"n\": 5}");
}

struct PluginMetrics {
  std::shared_ptr<Int> updates = std::make_shared<Int>();
  std::shared_ptr<Average> time = std::make_shared<Average>();
  Event last;
  std::vector<Field> MetricFields() {
    // The held field stands last, so a record that fails on it has already had both references
    // bound.
    return {Field::Ref("updates", updates), Field::Ref("time", time), Field::Held("last", last)};
  }
};

TEST(Metrics, SetNAddsRecordsAndRejoinsExistingMembers) {
  auto g = New(Background(), "%s", Fresh("records"));
  auto* first = new PluginMetrics();  // groups keep held fields for the life of the process
  ASSERT_FALSE(SetN(*g, first));
  first->updates->Inc(4);

  PluginMetrics second;
  // second may live on the stack because its held field is refused before the group stores it.
  Error err = SetN(*g, &second);
  EXPECT_EQ(err.Message(), "variable 'last' already exists");
  // The reference fields before the failure now point at the group's members.
  EXPECT_EQ(second.updates, first->updates);
  EXPECT_EQ(second.updates->Get(), 4);

  struct WrongKind {
    // The member "updates" is an Int, so it cannot be bound to a pointer to Average.
    std::shared_ptr<Average> updates = std::make_shared<Average>();
    std::vector<Field> MetricFields() { return {Field::Ref("updates", updates)}; }
  } wrong;
  EXPECT_EQ(SetN(*g, &wrong).Message(), "'updates' has illegal field type");
  // The record type is spelled out because it cannot be deduced from nullptr.
  EXPECT_EQ(SetN<PluginMetrics>(*g, nullptr).Message(), "illegal (nil or non-struct) parameter");
}

TEST(Metrics, APathThroughAMetricHasNoGroup) {
  New(Background(), "blocked")->Set("leaf", std::make_shared<Int>());
  // The walk stops at "leaf", which holds an Int; "deeper" is never looked up.
  EXPECT_EQ(New(Background(), "blocked.leaf.deeper"), nullptr);
}

// The registry lives in a module opened on first use: every kind of metric
// must come back through it with its labels and values.
TEST(Registry, MetricsOfEveryKindComeBackThroughCollect) {
  static prom::Registry* r = prom::NewRegistry();  // registries live as long as the process
  r->Gauges("kinds_gauge", "g").Add({{"tenant", "t1"}}).Set(2.5);
  auto counters = r->Counters("kinds_counter", "c");
  counters.Add({{"tenant", "t1"}}).Increment(3);
  // Equal labels give the counter made above, so the total is 3 + 1 = 4.
  counters.Add({{"tenant", "t1"}}).Increment();  // the same counter again
  // Each pair is a quantile and its allowed error; 7200 is the maximum age in seconds.
  prom::AddSummary(r->Summaries("kinds_summary", "s"), {}, {{0.5, 0.05}, {0.9, 0.01}}, 7200).Observe(4);
  auto h = prom::AddHistogram(r->Histograms("kinds_histogram", "h"), {}, {1, 10});
  h.Observe(2);
  // 20 lies above the last bound and must still count: two samples with the sum 22.
  h.Observe(20);

  std::map<std::string, prom::MetricFamily> byName;
  for (auto& f : r->Collect()) byName[f.name] = f;
  ASSERT_EQ(byName.size(), 4u);
  EXPECT_EQ(byName["kinds_gauge"].type, prom::MetricType::Gauge);
  ASSERT_EQ(byName["kinds_gauge"].metric.size(), 1u);
  EXPECT_EQ(byName["kinds_gauge"].metric[0].gauge.value, 2.5);
  ASSERT_EQ(byName["kinds_gauge"].metric[0].label.size(), 1u);
  EXPECT_EQ(byName["kinds_gauge"].metric[0].label[0].name, "tenant");
  EXPECT_EQ(byName["kinds_gauge"].metric[0].label[0].value, "t1");
  EXPECT_EQ(byName["kinds_counter"].type, prom::MetricType::Counter);
  ASSERT_EQ(byName["kinds_counter"].metric.size(), 1u);
  EXPECT_EQ(byName["kinds_counter"].metric[0].counter.value, 4);
  EXPECT_EQ(byName["kinds_summary"].type, prom::MetricType::Summary);
  EXPECT_EQ(byName["kinds_summary"].metric.at(0).summary.sample_count, 1u);
  EXPECT_EQ(byName["kinds_summary"].help, "s");
  EXPECT_EQ(byName["kinds_histogram"].type, prom::MetricType::Histogram);
  EXPECT_EQ(byName["kinds_histogram"].metric.at(0).histogram.sample_count, 2u);
  EXPECT_EQ(byName["kinds_histogram"].metric.at(0).histogram.sample_sum, 22);
}

TEST(Registry, RefusedNamesAndLabelsThrow) {
  static prom::Registry* r = prom::NewRegistry();
  EXPECT_THROW(r->Gauges("bad name", "-"), std::invalid_argument);
  r->Gauges("taken", "-");
  // A name belongs to one kind. RegisterGauge turns such an exception into an unregistered gauge.
  EXPECT_THROW(r->Counters("taken", "-"), std::invalid_argument);
  EXPECT_THROW(r->Gauges("labelled", "-").Add({{"bad label", "x"}}), std::invalid_argument);
  // A gauge outside every registry still holds its value.
  static prom::Gauge g = prom::NewGauge();
  g.Increment(2);
  g.Decrement(0.5);
  EXPECT_EQ(g.Value(), 1.5);
}

TEST(Registry, DeferredRegistrationsRunOnceBeforeTheFirstRead) {
  int runs = 0;
  // runs is captured by reference, so the function has to run before this test returns; the first
  // call of has() sees to that.
  RegisterBeforeFirstRead([&runs] {
    runs++;
    Registry().Counters("deferred_family", "-").Add({});  // families without metrics are not collected
  });
  // Deferring alone must not run anything.
  EXPECT_EQ(runs, 0);
  auto has = [] {
    for (const auto& f : Registry().Collect()) {
      if (f.name == "deferred_family") return true;
    }
    return false;
  };
  EXPECT_TRUE(has());
  EXPECT_TRUE(has());
  EXPECT_EQ(runs, 1);
}

// A module that cannot be loaded ends the command as any error does.
TEST(RegistryDeathTest, AModuleThatDoesNotLoadIsAnError) {
  // This style starts the test binary anew for the child, so it does not inherit the state that
  // earlier tests built up.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both paths must appear in the order tried; the reason for the second is left open.
  EXPECT_EXIT(prom::OpenModule({"/nonexistent/libtarqo_metrics_prom.so", "/nonexistent/other.so"}),
              ::testing::ExitedWithCode(1),
              "^Error: cannot load the metrics registry module: /nonexistent/libtarqo_metrics_prom.so: cannot open "
              "shared object file: No such file or directory; /nonexistent/other.so: ");
}

}  // namespace
}  // namespace tarqo::metrics
