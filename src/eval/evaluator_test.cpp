/*
 * Exercises the evaluator from policy path to result document, along with metric registration and
 * path conversion. The evaluator tests create a tenant, store one system with PutSystem, build a
 * base evaluator from the policy path and derive changed copies through its With methods. Get runs
 * such a copy to a document, while Compile gives an output whose modules, data, revision and test
 * rules can be inspected. Deriving leaves the base as it was, so one test can run several variants
 * from it.
 */
#include "eval/evaluator.h"

#include <gtest/gtest.h>

#include "eval/metrics.h"
#include "eval/test_fixtures.h"
#include "metrics/metrics.h"
#include "rego/syntax/parser.h"
#include "rego/tester/tester.h"
#include "utils/ferrors/ferrors.h"

namespace tarqo::eval {
namespace {

using testing::J;

using testing::kRules;
using testing::kUsers;

// System abc: a policy, its data and a global library.
void PutSystem(testing::Tenant& t) {
  // The system's data.json supplies limit 3, which later expectations build on. The library lies
  // outside systems/abc, yet the first test expects it among the compiled modules, so it has to be
  // stored too.
  t.Put({{"systems/abc", {"system", {}}},
         {"systems/abc/policy/com", {"policy", {{"rules.rego", std::string(kRules)}}}},
         {"systems/abc/data", {"data", {{"data.json", std::string(kUsers)}}}},
         {"global/lib", {"policy", {{"lib.rego", std::string("package global.lib\nok { true }\n")}}}}});
}

TEST(Evaluator, SystemPolicyWithOverrideAndPatch) {
  testing::Tenant t;
  PutSystem(t);
  auto ev = NewEvaluator(t.ctx, "systems/abc/policy/com", t.Namespace());
  ASSERT_TRUE(ev.ok()) << ev.error().Message();
  // The override takes a global path, but the patch path is a pointer below the system's root. The
  // sandbox turns /data/limit into systems/abc/data/limit, so the document at systems/abc/data
  // changes from limit 3 to 5.
  Evaluator e = ev->WithDataOverride("systems/abc/extra", json::File(J(R"({"x": 1})")))
                    .WithDataPatch(testing::Ops(R"([{"op": "replace", "path": "/data/limit", "value": 5}])"));
  RegoInput input{J(R"({"user": "alice"})")};
  auto doc = Get(t.ctx, e, &input);
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  ASSERT_TRUE(doc->has_value());
  EXPECT_EQ((*doc)->MarshalJSON(), R"({"allow":true,"extra":{"x":1},"limit":5})");

  // The evaluator it came from is unchanged: no override, no patch.
  auto plain = Get(t.ctx, *ev, &input);
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  // Without the override extra is undefined, so its key is absent rather than null, and limit is
  // the stored 3 again.
  EXPECT_EQ((*plain)->MarshalJSON(), R"({"allow":true,"limit":3})");

  auto out = e.Compile(t.ctx);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->ModuleNames(),
            (std::vector<std::string>{"global/lib/lib.rego", "systems/abc/policy/com/rules.rego"}));
  // Only stored data is listed: the override at systems/abc/extra does not appear.
  EXPECT_EQ(out->DataNames(), std::vector<std::string>{"systems/abc/data"});
  // The catalog and the logs of the data and of the modules' folders.
  auto rev = out->Revision();
  ASSERT_TRUE(rev.Ns1.has_value());
  std::vector<std::string> logs;
  for (const auto& [l, s] : *rev.Ns1) logs.push_back(l);
  // The names are compared in iteration order without sorting, so Ns1 has to yield them sorted.
  EXPECT_EQ(logs, (std::vector<std::string>{"global/lib", "sys/catalog", "systems/abc/data", "systems/abc/policy/com"}));
  EXPECT_FALSE(rev.Ns2.has_value());
}

TEST(Evaluator, QueryResultsAndErrors) {
  testing::Tenant t;
  PutSystem(t);
  // The queries below name their path in two ways: relative to the system's root when NewPathQuery
  // gets false, or as a global path beginning with systems/ when it gets true.
  auto ev = *NewEvaluator(t.ctx, "systems/abc/policy/com", t.Namespace());

  // Undefined: no document, no error.
  auto undefined = Get(t.ctx, ev.WithQuery(NewPathQuery("policy/com/missing", false)), nullptr);
  ASSERT_TRUE(undefined.ok()) << undefined.error().Message();
  EXPECT_FALSE(undefined->has_value());

  // Another system's data is outside the sandbox: refused before compiling.
  auto outside = Get(t.ctx, ev.WithQuery(NewPathQuery("systems/other/x", true)), nullptr);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().Message(),
            R"([systems/abc] systems/other/x: global query path "systems/other/x" outside of sandbox)");
  // Callers can tell this failure by type as well as by text; As gives null when the error holds
  // no such type.
  ASSERT_NE(ferrors::As<ExecutionError>(outside.error()), nullptr);

  // An evaluation error: the label, then the engine's text.
  auto m = ParseModule(t.ctx, "systems/abc/policy/err/e.rego", "package policy.err\nx = 1 { true }\nx = 2 { true }\n", *ev.Sandbox(), true);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  auto failed = Get(t.ctx,
                    ev.WithPatchedModule("systems/abc/policy/err/e.rego", *m)
                        .WithQuery(NewPathQuery("systems/abc/policy/err/x", true)),
                    nullptr);
  // Both definitions of x are true with different values. That conflict shows only when x is
  // evaluated, so parsing succeeds and Get fails.
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Message().starts_with("[systems/abc] systems/abc/policy/err/x: rego module failure: "))
      << failed.error().Message();
  EXPECT_NE(failed.error().Message().find("produced conflicting values:\n  1 at systems/abc/policy/err/e.rego:2\n"
                                          "  2 at systems/abc/policy/err/e.rego:3"),
            std::string::npos)
      << failed.error().Message();
}

TEST(Evaluator, TestsRunOverTheLoadedData) {
  testing::Tenant t;
  PutSystem(t);
  auto ev = *NewEvaluator(t.ctx, "systems/abc/policy/com", t.Namespace());
  // The test module shares the policy's package, so it can refer to limit without an import. It is
  // added to the evaluator only and never written to the tenant.
  auto m = ParseModule(t.ctx, "systems/abc/policy/com/rules_test.rego",
                       "package policy.com\ntest_limit { limit == 3 }\ntest_wrong { limit == 4 }\n", *ev.Sandbox(), true);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  auto out = ev.WithPatchedModule("systems/abc/policy/com/rules_test.rego", *m).Compile(t.ctx);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  auto results = out->Test(t.ctx);
  // A failing test rule is a result, not an error, so Test succeeds although test_wrong compares 3
  // with 4.
  ASSERT_TRUE(results.ok()) << results.error().Message();
  ASSERT_EQ(results->size(), 2u);
  // Results are read by position, in the order in which the rules stand in the module.
  EXPECT_EQ((*results)[0].name, "test_limit");
  EXPECT_TRUE((*results)[0].Pass());
  EXPECT_TRUE((*results)[1].fail);
}

TEST(Evaluator, CopiesShareNothing) {
  testing::Tenant t;
  PutSystem(t);
  auto ev = *NewEvaluator(t.ctx, "systems/abc/policy/com", t.Namespace());
  EXPECT_EQ(ev.OverlayTypes(), (std::vector<std::string>{"published", "protected"}));
  EXPECT_EQ(ev.String(), "[systems/abc] systems/abc/policy/com");

  // Each module's v holds its own package name, so the value read back shows which module was
  // loaded.
  auto mod = [&](const std::string& pkg) {
    return *ParseModule(t.ctx, "x.rego", "package " + pkg + "\nv = \"" + pkg + "\"\n", *IdentitySandbox(), false);
  };
  // Both copies derive from the same ev. If they shared one module map, the query for policy/a/v
  // would find a value through b as well.
  Evaluator a = ev.WithPatchedModule("systems/abc/policy/a/a.rego", mod("policy.a"));
  Evaluator b = ev.WithPatchedModule("systems/abc/policy/b/b.rego", mod("policy.b"));
  auto va = Get(t.ctx, a.WithQuery(NewPathQuery("policy/a/v", false)), nullptr);
  auto vb = Get(t.ctx, b.WithQuery(NewPathQuery("policy/a/v", false)), nullptr);
  ASSERT_TRUE(va.ok() && vb.ok());
  EXPECT_EQ((*va)->MarshalJSON(), R"("policy.a")");
  EXPECT_FALSE(vb->has_value());  // b never saw a's module

  // An override value changed by the caller afterwards does not reach the copy.
  json::Object given = J(R"({"n": 1})").AsObject();
  Evaluator o = ev.WithDataOverride("systems/abc/o", json::File(given)).WithQuery(NewPathQuery("o", false));
  given.Set("n", json::Float(2));
  EXPECT_EQ((*Get(t.ctx, o, nullptr))->MarshalJSON(), R"({"n":1})");

  // With its query cleared an evaluator has no path to print, so String gives a fixed text instead
  // of the bracketed root and path.
  EXPECT_EQ(ev.WithQuery(nullptr).OnRoot(t.ctx, "global/x")->WithQuery(nullptr).String(), "<no query>");
}

TEST(Evaluator, OmitFiltersOfALegacyTenant) {
  testing::Tenant t;
  PutSystem(t);
  OmitFunc f = [](const fs::Path&) { return false; };
  auto ev = *NewEvaluator(t.ctx, "systems/abc/policy/com", t.Namespace(), {f, f});
  // The same filter is passed twice and counted twice, so duplicates are kept.
  EXPECT_EQ(ev.OmitNames().size(), 2u);
  EXPECT_TRUE(ev.WithoutOmitNames().OmitNames().empty());
}

TEST(Metrics, ModuleCacheCountersRegisterOnce) {
  const ModulesCacheMetrics& m = RegisterMetrics();
  // Equal addresses show that the second call returns the first object instead of building
  // another.
  EXPECT_EQ(&RegisterMetrics(), &m);
  // Gives both families a labelled counter before collecting, so that neither is empty when the
  // registry is read.
  m.hits.Add({{"tenant", "t"}}).Increment();
  m.misses.Add({{"tenant", "t"}}).Increment();
  int found = 0;
  for (const auto& f : metrics::Registry().Collect()) {
    if (f.name == "eval_modules_cache_hits" || f.name == "eval_modules_cache_misses") found++;
  }
  // A count below 2 means a family is missing, and a higher one that a name was registered twice.
  EXPECT_EQ(found, 2);
}

TEST(PathToDotNotation, Paths) {
  // Slashes at either end are dropped, but an empty segment in the middle is kept as [""]. A
  // segment that is no plain identifier, such as b-c, is written in brackets.
  const std::vector<std::pair<std::string, std::string>> ok = {
      {"", ""}, {"/", ""}, {"a/b", "a.b"}, {"/a/b/", "a.b"}, {"a/b-c", R"(a["b-c"])"}, {"a//b", R"(a[""].b)"}};
  for (const auto& [in, want] : ok) {
    auto r = PathToDotNotation(in);
    ASSERT_TRUE(r.ok()) << in;
    EXPECT_EQ(*r, want) << in;
  }
  // The first segment has nothing before it to index, so it cannot be put in brackets and must
  // itself be an identifier; 1a starts with a digit.
  auto bad = PathToDotNotation("1a/b");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid path 1a/b");
}

}  // namespace
}  // namespace tarqo::eval
