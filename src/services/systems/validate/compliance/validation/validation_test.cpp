/*
 * Runs monitor policies written in Rego against a tenant's store and compares violations, metadata
 * and errors as exact text. The first tests call RunMonitorPolicy directly, with stored modules,
 * drafts and options; the next cover how monitor, rule and library paths are picked by policy
 * type. The last ones wrap a stack's default compliance in the extended one, which rebuilds the
 * violation list from traced rule failures. Expected locations are line numbers inside the stored
 * modules, so changing a policy text, even by a blank line, changes the expected output.
 */
#include "services/systems/validate/compliance/validation/validation.h"

#include <gtest/gtest.h>

#include "eval/test_fixtures.h"
#include "http/errors.h"
#include "services/policies/v2/controller.h"
#include "services/policies/v2/test_fixture.h"
#include "services/stacks/stack-types/stack_types.h"

namespace tarqo::validation {
namespace {

using eval::testing::J;

// Gives 0 for an error without an HttpError payload, so a comparison with 400 also proves that the
// payload is there.
int Status(const Error& err) {
  const auto* h = err.Payload<http::HttpError>();
  return h ? h->status : 0;
}

// The marker for an absent value is not valid JSON, so it cannot be mistaken for a document, not
// even for null.
std::string Text(const json::File& v) { return v.IsAbsent() ? "<absent>" : v.MarshalJSON(); }

// A tenant of the legacy store with system s1 and stack k1.
struct Store : eval::testing::Tenant {
  Store() { Put({{"systems/s1", {"system", {}}}, {"stacks/k1", {"stack", {}}}}); }
  // The text is stored under the key policy.rego of the path. That is why drafts and reported
  // locations name the module "<path>/policy.rego".
  void Policy(const std::string& path, const std::string& text) {
    Put({{path, {"policy", {{"policy.rego", text}}}}});
  }
};

TEST(RunMonitorPolicy, ResultShapes) {
  struct Case {
    const char* name;
    const char* rego;
    const char* violations;  // null: a 400 error
    const char* meta;
  };
  // The metadata is kept when it is an object and absent otherwise. Metadata without results is
  // dropped too, and the violations are then an empty array rather than an error.
  const Case cases[] = {
      {"plain rule", "monitoring_failure[x] { x := [1, 2][_] }", "[1,2]", "<absent>"},
      {"with meta", R"(monitoring_failure_with_meta := {"results": ["a"], "meta": {"n": 1}})", R"(["a"])",
       R"({"n":1})"},
      {"meta without results", R"(monitoring_failure_with_meta := {"meta": {"n": 1}})", "[]", "<absent>"},
      {"meta not an object", R"(monitoring_failure_with_meta := {"results": ["a"], "meta": "x"})", R"(["a"])",
       "<absent>"},
      {"meta wins over the plain rule",
       "monitoring_failure[1] { true }\nmonitoring_failure_with_meta := {\"results\": [2]}", "[2]", "<absent>"},
      {"nothing defined", "other := 1", "[]", "<absent>"},
      {"with meta an array", "monitoring_failure_with_meta := [1]", nullptr, nullptr},
      {"results not an array", R"(monitoring_failure_with_meta := {"results": 1})", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case keeps the module of one case out of the next.
    Store s;
    // For a system the package is relative to it: "monitor" here, not "systems.s1.monitor".
    s.Policy("systems/s1/monitor", std::string("package monitor\n") + c.rego + "\n");
    auto r = RunMonitorPolicy(s.ctx, s.Namespace(), "systems/s1/monitor", {}, {});
    if (!c.violations) {
      ASSERT_FALSE(r.ok());
      // One text serves both bad shapes: the array [1] in place of the object, and results that
      // are the number 1.
      EXPECT_EQ(r.error().Message(),
                "Invalid parameters: incorrect response format for the monitor policy systems/s1/monitor: not an array");
      EXPECT_EQ(Status(r.error()), 400);
      continue;
    }
    // ASSERT leaves the whole test, not just this case, because r must hold a value before it is
    // dereferenced below.
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(Text(r->Violations), c.violations);
    EXPECT_EQ(Text(r->Metadata), c.meta);
  }
}

TEST(RunMonitorPolicy, DraftsOptionsAndErrors) {
  Store s;
  // data.limit is not in the store. It has a value once the option below supplies
  // systems/s1/limit, which the policy sees relative to its own system.
  s.Policy("systems/s1/monitor", "package monitor\nmonitoring_failure[x] { x := data.limit }\n");
  // A draft replaces the stored module; options run in order, empty ones skipped.
  std::map<std::string, std::string> drafts{
      {"systems/s1/monitor/policy.rego", "package monitor\nmonitoring_failure[x] { x := data.limit + 1 }\n"}};
  std::vector<EvalOption> options{
      nullptr, [](const eval::Evaluator& e) { return e.WithDataOverride("systems/s1/limit", json::File(J("1"))); }};
  auto r = RunMonitorPolicy(s.ctx, s.Namespace(), "systems/s1/monitor", drafts, options);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The value needs both the draft and the option: the option sets limit to 1 and the draft adds
  // 1. The stored module would give [1], and without the option limit is undefined and the set
  // stays empty.
  EXPECT_EQ(Text(r->Violations), "[2]");

  struct Case {
    const char* name;
    std::map<std::string, std::string> drafts;
    const char* part;
  };
  const Case cases[] = {
      {"name not matching the package",
       {{"systems/s1/monitor/policy.rego", "package other\nmonitoring_failure[1] { true }\n"}},
       "rego module key (data.monitor) does not reflect its package (data.other)"},
      {"parse failure", {{"systems/s1/monitor/policy.rego", "package monitor\nmonitoring_failure[ {\n"}},
       "rego module parsing failure: "},
      {"evaluation error", {{"systems/s1/monitor/policy.rego", "package monitor\nmonitoring_failure := 1 { true }\nmonitoring_failure := 2 { true }\n"}},
       "rule data.monitor.monitoring_failure produced conflicting values:\n  1 at systems/s1/monitor/policy.rego:2\n"
       "  2 at systems/s1/monitor/policy.rego:3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No option is passed here: these drafts replace the module that reads data.limit, so the
    // limit is not needed.
    auto failed = RunMonitorPolicy(s.ctx, s.Namespace(), "systems/s1/monitor", c.drafts, {});
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().Message().starts_with("Invalid parameters: ")) << failed.error().Message();
    // The prefix and the telling part are checked apart, which leaves the parser's own wording
    // free to change.
    EXPECT_NE(failed.error().Message().find(c.part), std::string::npos) << failed.error().Message();
    EXPECT_EQ(Status(failed.error()), 400);
  }
}

// The versioned store names modules by their roots: a draft whose name does
// not follow its package is accepted there.
TEST(RunMonitorPolicy, VersionedStoreTakesAnyDraftName) {
  policies::testing::Store v;
  // The feature is switched on in the context before the namespace is made from it, and the run
  // then gets the same context.
  v.ctx = features::WithOverride(v.ctx, "POLICIES_V2_ENABLED", json::Bool(true));
  v.Put({{"system/policies-v2/migrated", "={}"}, {"policies/systems/s1/root.json", "={\"read_only\":false,\"sandbox\":true}"}});
  auto legacy = *ns::testing::NewNamespace(v.ctx, v.reg, "acme");
  std::map<std::string, std::string> drafts{
      {"systems/s1/monitor/policy.rego", "package elsewhere\nmonitoring_failure[1] { true }\n"}};
  auto r = RunMonitorPolicy(v.ctx, legacy, "systems/s1/monitor", drafts, {});
  // A draft with the same kind of mismatch fails with a 400 in DraftsOptionsAndErrors; success is
  // the whole point here, so the violations are not compared.
  ASSERT_TRUE(r.ok()) << r.error().Message();
}

TEST(SelectMonitors, Types) {
  std::vector<apis::systems::v1::PolicyConfig> policies;
  // The type counts as a monitor when its last segment is exactly "monitor", at any depth.
  // "monitors" and "xmonitor" are there to catch a plain prefix or suffix match.
  for (const char* t : {"monitor", "a/monitor", "a/b/monitor", "monitors", "xmonitor", "validating/monitor",
                        "mutating/monitor", "validating/rules"}) {
    apis::systems::v1::PolicyConfig p;
    p.Id = std::string("p/") + t;
    p.Type = t;
    policies.push_back(p);
  }
  // The ids come back sorted, not in the order given: "p/a/b/monitor" goes before "p/a/monitor"
  // because "b" sorts before "m".
  EXPECT_EQ(SelectMonitors(policies, ""),
            (std::vector<std::string>{"p/a/b/monitor", "p/a/monitor", "p/monitor", "p/mutating/monitor",
                                      "p/validating/monitor"}));
  // A second argument that is not empty narrows the choice to monitors under that prefix;
  // "validating/rules" shares the prefix but is no monitor.
  EXPECT_EQ(SelectMonitors(policies, "validating"), std::vector<std::string>{"p/validating/monitor"});
  EXPECT_EQ(SelectMonitors(policies, "other"), std::vector<std::string>{});
}

TEST(RulesAndLibraries, PathsOfRulesPoliciesAndTheirLibraries) {
  std::vector<std::string> rules;
  // Paths are appended to the caller's list in the order given. As with monitors the last segment
  // must match whole, so "xrules" is left out.
  AppendRulePaths({{.Id = "systems/s1/rules", .Type = "validating/rules"},
                   {.Id = "systems/s1/r", .Type = "rules"},
                   {.Id = "systems/s1/m", .Type = "monitor"},
                   {.Id = "systems/s1/x", .Type = "xrules"}},
                  rules);
  EXPECT_EQ(rules, (std::vector<std::string>{"systems/s1/rules", "systems/s1/r"}));
  std::map<std::string, std::vector<apis::systemtypes::v1::LibraryReference>> libraries{
      {"rules", {{"library/v1/k"}, {"library/v1/k2"}}}, {"admission", {{"library/v1/a"}}}};
  // The libraries listed under "rules" are returned in their order, while the one under
  // "admission" is not. Without rule paths there is nothing to return.
  EXPECT_EQ(LibraryPaths(libraries, rules), (std::vector<std::string>{"library/v1/k", "library/v1/k2"}));
  EXPECT_EQ(LibraryPaths(libraries, {}), std::vector<std::string>{});
}

// A stack plugin whose default policies are given (or fail).
class fixedStackPlugin : public stacktypes::StackTypePlugin {
 public:
  apis::systemtypes::v1::Capabilities Capabilities() override { return {}; }
  Result<std::shared_ptr<systemtypes::Compliance>> ComplianceValidation(
      const Context&, const apis::systems::v1::ComplianceParameters&, const stacktypes::StackConfig&,
      const std::shared_ptr<systemtypes::SystemsConfigurator>&) override {
    // The overrides these tests do not need return an error, so a run that came to depend on one
    // would show it.
    return Error::New("unused");
  }
  Result<stacktypes::DefaultDatasources> DefaultDatasources(const Context&) override { return Error::New("unused"); }
  Result<stacktypes::DefaultPolicies> DefaultPolicies(const Context&,
                                                      const std::optional<std::vector<stacktypes::SystemHeader>>& s,
                                                      bool withRego) override {
    // Recorded before the failure check, so that a failing call leaves its arguments behind too.
    asked.push_back({s.has_value(), withRego});
    if (fail) return fail;
    return policies;
  }
  Result<apis::systemtypes::v1::MigrationInstructions> MigrationInstructions(const Context&,
                                                                             const std::string&) override {
    return Error::New("unused");
  }
  stacktypes::StackTypeSettings Settings() override { return {}; }

  stacktypes::DefaultPolicies policies;
  // A default Error means success; a test sets this to make DefaultPolicies fail from then on.
  Error fail;
  std::vector<std::pair<bool, bool>> asked;  // headers given, with Rego
};

TEST(StackDefaultCompliance, MonitorsAndRun) {
  auto plugin = std::make_shared<fixedStackPlugin>();
  for (const char* t : {"validating/monitor", "monitor", "mutating/monitor", "rules"}) {
    apis::systems::v1::PolicyConfig p;
    p.Id = std::string("stacks/k1/") + t;
    p.Type = t;
    plugin->policies.Policies.push_back(p);
  }
  stackDefaultCompliance validating(plugin, "k1", "validating");
  EXPECT_EQ(*validating.Monitors(Context()), std::vector<std::string>{"stacks/k1/validating/monitor"});
  stackDefaultCompliance all(plugin, "k1", "");
  // With an empty prefix the monitors of every kind are taken, sorted by id although the plugin
  // lists the validating one first. "rules" is no monitor and stays out.
  EXPECT_EQ(*all.Monitors(Context()), (std::vector<std::string>{"stacks/k1/monitor", "stacks/k1/mutating/monitor",
                                                                 "stacks/k1/validating/monitor"}));
  // Asked without systems and without Rego texts; its error comes back unchanged.
  EXPECT_EQ(plugin->asked.front(), std::make_pair(false, false));
  // The plugin is shared with the two objects built above. The error shows up although Monitors
  // has already succeeded once, so the list is asked for anew and not kept from the first call.
  plugin->fail = Error::New("no policies");
  EXPECT_EQ(all.Monitors(Context()).error().Message(), "no policies");

  Store s;
  // A stack's module carries its full path as the package, unlike a system's, which is just
  // "monitor".
  s.Policy("stacks/k1/monitor", "package stacks.k1.monitor\nmonitoring_failure[\"x\"] { true }\n");
  // The plugin still fails at this point, so the run depends on the stored module and not on the
  // plugin's policy list.
  auto r = all.Run(s.ctx, s.Namespace(), "stacks/k1/monitor", {});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Text(r->Violations), R"(["x"])");
  EXPECT_LT(all.CompareViolations(J("1"), J("2")), 0);
}

// ---- Extended runs ----

constexpr const char* kLibrary = R"(package library.v1.x

check(r) = msg { r.kind == "bad"; msg := "bad kind" }
)";

// Two definitions failing alike through the library function, over one
// resource, for two systems in turn.
constexpr const char* kRules = R"(package stacks.k1.rules

import data.library.v1.x

monitor[m] { m := x.check(input) }
monitor[m] { m := x.check(input) }
)";

// Each rule names one system, once with a dot and once with brackets, and the failures below it
// are reported for that system. "none" is undefined in both, so the "not" holds, even for s2,
// which the store does not have. "with input as r" makes the resource the input of the rules.
constexpr const char* kMonitor = R"(package stacks.k1.monitor

resources := [{"kind": "bad"}]

monitoring_failure[v] {
  not data.systems.s1.none
  r := resources[_]
  v := data.stacks.k1.rules.monitor[_] with input as r
}

monitoring_failure[v] {
  not data.systems["s2"].none
  r := resources[_]
  v := data.stacks.k1.rules.monitor[_] with input as r
}
)";

// The inner compliance has a plugin without policies, since the tests name the monitor themselves.
// The library path is passed even where a test stores no library module.
std::shared_ptr<systemtypes::Compliance> Extended(std::vector<std::string> rules = {"stacks/k1/rules"}) {
  auto inner = std::make_shared<stackDefaultCompliance>(std::make_shared<fixedStackPlugin>(), "k1", "");
  return NewExtendedCompliance(inner, rules, {"library/v1/x"}, {});
}

TEST(ExtendedCompliance, FoldsDuplicatesPerSystemAndCountsRules) {
  Store s;
  s.Policy("library/v1/x", kLibrary);
  s.Policy("stacks/k1/rules", kRules);
  s.Policy("stacks/k1/monitor", kMonitor);
  auto r = Extended()->Run(s.ctx, s.Namespace(), "stacks/k1/monitor", {});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Text(r->Violations),
            R"([{"duplicates":["stacks/k1/rules/policy.rego:6"],"location":"stacks/k1/rules/policy.rego:5",)"
            R"("message":"bad kind","resource":{"kind":"bad"},"rule":"library.v1.x.check","system":"s1"},)"
            R"({"duplicates":["stacks/k1/rules/policy.rego:6"],"location":"stacks/k1/rules/policy.rego:5",)"
            R"("message":"bad kind","resource":{"kind":"bad"},"rule":"library.v1.x.check","system":"s2"}])");
  // Failures are counted before folding: two definitions times two systems make 4.
  EXPECT_EQ(Text(r->Metadata), R"({"trace":{"failed_rules":{"library.v1.x.check":{"total":4}}}})");
}

TEST(ExtendedCompliance, FailureValues) {
  struct Case {
    const char* name;
    const char* rules;
    const char* violations;
  };
  const Case cases[] = {
      {"allowed", R"(monitor[{"allowed": true, "message": "m"}] { true })", "[]"},
      {"not allowed", R"(monitor[{"allowed": false, "message": "m"}] { true })",
       R"([{"location":"stacks/k1/rules/policy.rego:2","message":"m","resource":{"kind":"bad"}}])"},
      {"object without message", R"(monitor[{"x": 1}] { true })",
       R"([{"location":"stacks/k1/rules/policy.rego:2","message":"","resource":{"kind":"bad"}}])"},
      {"number", "monitor[3] { true }",
       R"([{"location":"stacks/k1/rules/policy.rego:2","message":"","resource":{"kind":"bad"}}])"},
      // A value the monitor policy cannot iterate (known to be a string,
      // the engine refuses the policy: `monitor[_]` reaches nothing).
      {"not a set rule", "monitor := input.kind { true }", "[]"},
      // Called from a comprehension, not from the rule's own body.
      {"library rule of another query",
       "import data.library.v1.x\nmonitor[m] { ms := [y | y := x.check(input)]; m := ms[_] }",
       R"([{"location":"stacks/k1/rules/policy.rego:3","message":"bad kind","resource":{"kind":"bad"}}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    s.Policy("library/v1/x", kLibrary);
    s.Policy("stacks/k1/rules", std::string("package stacks.k1.rules\n") + c.rules + "\n");
    // The input is a literal here, and it comes back as the resource of each violation. No system
    // is mentioned in this monitor, so the expected entries have no "system" member.
    s.Policy("stacks/k1/monitor",
             "package stacks.k1.monitor\nmonitoring_failure[v] { v := data.stacks.k1.rules.monitor[_] with input as "
             "{\"kind\": \"bad\"} }\n");
    auto r = Extended()->Run(s.ctx, s.Namespace(), "stacks/k1/monitor", {});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(Text(r->Violations), c.violations);
    // No case calls the library from the rule's own body, so nothing is counted, not even where
    // the message came from the library function.
    EXPECT_EQ(Text(r->Metadata), R"({"trace":{"failed_rules":{}}})");
  }
}

// Without input there is no resource; such failures fold together too.
TEST(ExtendedCompliance, FailuresWithoutInput) {
  Store s;
  s.Policy("stacks/k1/rules", "package stacks.k1.rules\nmonitor[\"m\"] { true }\nmonitor[\"m\"] { true }\n");
  s.Policy("stacks/k1/monitor", "package stacks.k1.monitor\nmonitoring_failure[v] { v := data.stacks.k1.rules.monitor[_] }\n");
  auto r = Extended()->Run(s.ctx, s.Namespace(), "stacks/k1/monitor", {});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Text(r->Violations),
            R"([{"duplicates":["stacks/k1/rules/policy.rego:3"],"location":"stacks/k1/rules/policy.rego:2",)"
            R"("message":"m","resource":null}])");
}

TEST(ExtendedCompliance, UntracedRulesAndMetadata) {
  Store s;
  s.Policy("library/v1/x", kLibrary);
  s.Policy("stacks/k1/rules", kRules);
  s.Policy("stacks/k1/monitor",
           "package stacks.k1.monitor\nmonitoring_failure_with_meta := {\"results\": [v | v := "
           "data.stacks.k1.rules.monitor[_] with input as {\"kind\": \"bad\"}], \"meta\": {\"k\": \"v\"}}\n");
  // Rules outside the rule paths are not traced; the monitor's metadata stays.
  auto r = Extended({"stacks/k1/other"})->Run(s.ctx, s.Namespace(), "stacks/k1/monitor", {});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The monitor's own results hold "bad kind", yet the list is empty: violations are built from
  // traced rule failures, and stacks/k1/other has none.
  EXPECT_EQ(Text(r->Violations), "[]");
  // The trace is added beside the monitor's own members, here "k", instead of replacing them.
  EXPECT_EQ(Text(r->Metadata), R"({"k":"v","trace":{"failed_rules":{}}})");

  // Errors of the monitor run come back.
  auto failed = Extended()->Run(s.ctx, s.Namespace(), "stacks/k1/monitor",
                                {{"stacks/k1/monitor/policy.rego", "package stacks.k1.monitor\nx[ {\n"}});
  ASSERT_FALSE(failed.ok());
  // The broken draft fails with the same status as in a plain RunMonitorPolicy call.
  EXPECT_EQ(Status(failed.error()), 400);
}

}  // namespace
}  // namespace tarqo::validation
