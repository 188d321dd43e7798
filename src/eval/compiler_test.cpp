/*
 * Checks that compiling an evaluator loads what its policies reference from inside the sandbox,
 * and that revisions copy, merge, filter and print as expected. The compiler cases write a small
 * tenant, build an evaluator for one policy path, compile it, and compare the recorded names and
 * the evaluated document. Spy namespaces take the place of the plain one where a case counts calls
 * or makes one log fail. The dependency and revision cases need no tenant.
 */
#include <gtest/gtest.h>

#include "eval/internal.h"
#include "eval/test_fixtures.h"
#include "utils/testing/scoped_env.h"
#include "utils/ferrors/ferrors.h"

namespace tarqo::eval {
namespace {

using testing::J;

// The map form is what AnalyzeDependencies takes. The key m.rego does not show up in the expected
// sets, because those hold only paths taken from references in the text.
std::map<std::string, rego::Module> Parsed(const std::string& text) {
  auto m = ParseModule(Context(), "m.rego", text, *IdentitySandbox(), false);
  EXPECT_TRUE(m.ok()) << m.error().Message();
  return {{"m.rego", *m}};
}

TEST(AnalyzeDependencies, ExampleTable) {
  SandboxPtr s1 = StaticSandbox("systems/s1");
  struct Case {
    std::string rule;
    std::set<std::string> want;
  };
  // In the first case the reference stops at the nested input.k, leaving policy/x, which the
  // sandbox maps to systems/s1/policy/x. In the second, the call alone would give global/lib/f,
  // but the shorter global/lib covers it. A reference used as an index counts by itself, so
  // policy/k appears beside policy/m. For a with clause the replacement policy/v is reported and
  // the replaced policy/w is not.
  const std::vector<Case> cases = {
      {"x { data.policy.x[input.k].y }", {"systems/s1/policy/x"}},
      {"x { data.global.lib.f(1); data.global.lib }", {"global/lib"}},
      {"x { data.policy.m[data.policy.k] }", {"systems/s1/policy/m", "systems/s1/policy/k"}},
      {"x { input.user.name }", {}},
      {"x { y with data.policy.w as data.policy.v }\ny { true }", {"systems/s1/policy/v"}},
  };
  for (const auto& c : cases) {
    // A fresh set for each case, because AnalyzeDependencies adds to out and earlier paths would
    // spoil the comparison.
    std::set<std::string> out;
    AnalyzeDependencies(Parsed("package p\n" + c.rule), *s1, {}, out);
    EXPECT_EQ(out, c.want) << c.rule;
  }
  // Paths already seen are not added.
  std::set<std::string> out;
  AnalyzeDependencies(Parsed("package p\nx { data.policy.a; data.policy.b }"), *s1, {"systems/s1/policy/a"}, out);
  EXPECT_EQ(out, std::set<std::string>{"systems/s1/policy/b"});
}

// A tenant with a policy module, a data log and another system's data.
void PutTenant(testing::Tenant& t) {
  // The key secret/data.json exists under both systems/s2 and systems/s1/systems/s2 with different
  // values, so the evaluated document tells which one was read: "own" means the path was resolved
  // inside s1.
  t.Put({{"systems/s1", {"system", {}}},
         {"systems/s1/policy/p", {"policy", {{"p.rego", std::string("package policy.p\nv = data.cfg.x\nw = data.systems.s2.secret\n")}}}},
         {"systems/s1/cfg", {"data", {{"data.json", std::string(R"({"x": 1})")}, {"other.json", J(R"({"o": 1})")}}}},
         {"systems/s2", {"system", {{"secret/data.json", std::string(R"({"k": "s2"})")}}}},
         {"systems/s1/systems/s2", {"data", {{"secret/data.json", std::string(R"({"k": "own"})")}}}}});
}

TEST(Compiler, LoadsWhatPoliciesReference) {
  testing::Tenant t;
  PutTenant(t);
  auto ev = *NewEvaluator(t.ctx, "systems/s1/policy/p", t.Namespace());
  auto out = ev.Compile(t.ctx);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(out->ModuleNames(), std::vector<std::string>{"systems/s1/policy/p/p.rego"});
  EXPECT_EQ(out->PolicyNames(), std::vector<std::string>{"systems/s1/policy/p"});
  // The data.json entry is listed by its folder, systems/s1/cfg, while other.json keeps its full
  // key. It is expected here although the policy refers only to data.cfg.x.
  EXPECT_EQ(out->DataNames(), (std::vector<std::string>{"systems/s1/cfg", "systems/s1/cfg/other.json",
                                                        "systems/s1/systems/s2/secret"}));
  std::vector<std::string> lookups;
  for (const auto& p : out->Lookups()) lookups.push_back(p.String());
  // Sorted so that the check does not depend on the order in which the lookups were made.
  std::sort(lookups.begin(), lookups.end());
  // One lookup is the query root itself; the other two are the references of v and w after
  // mapping, for example data.cfg.x to systems/s1/cfg/x.
  EXPECT_EQ(lookups, (std::vector<std::string>{"systems/s1/cfg/x", "systems/s1/policy/p",
                                               "systems/s1/systems/s2/secret"}));
  auto doc = out->Result(t.ctx, nullptr);
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  EXPECT_EQ((*doc)->MarshalJSON(), R"({"v":1,"w":{"k":"own"}})");

  // Data under an omitted prefix is not recorded.
  auto omitted = ev.WithOmitDataPrefixes({"systems/s1/cfg"}).Compile(t.ctx);
  ASSERT_TRUE(omitted.ok());
  // Both names below systems/s1/cfg disappear, the folder and other.json. The option went to a
  // copy, so ev itself still has no omitted prefixes.
  EXPECT_EQ(omitted->DataNames(), std::vector<std::string>{"systems/s1/systems/s2/secret"});

  // With isolation only the given modules compile.
  auto spy = std::make_shared<testing::SpyNamespace>(t.Namespace());
  auto iso = NewEvaluatorV2(t.ctx, "systems/s1/policy/p", spy, nullptr)->WithIsolation(true).Compile(t.ctx);
  ASSERT_TRUE(iso.ok());
  EXPECT_TRUE(iso->ModuleNames().empty());
  EXPECT_TRUE(iso->DataNames().empty());
  // Empty name lists alone could also come from reading and then discarding; the zero count shows
  // that the namespace was not called.
  EXPECT_EQ(spy->calls.load(), 0);
}

TEST(Compiler, StaticAnalysisStaysInTheSandbox) {
  testing::Tenant t;
  PutTenant(t);
  // Kept in a local variable so that the setting covers both compiles in this test.
  tarqo::testing::ScopedEnv filter({{"DATA_FILTER_ENABLED", "true"}});
  auto ev = *NewEvaluator(t.ctx, "systems/s1/policy/p", t.Namespace());
  auto out = ev.Compile(t.ctx);
  ASSERT_TRUE(out.ok());
  // The analysed tree holds the policies' local references.
  EXPECT_EQ(out->RefTree()->String(), R"({"cfg": {"x": {...}}, "systems": {"s2": {"secret": {...}}}})");
  // data.systems.s2 of system s1 is its own systems/s1/systems/s2, never s2's data.
  auto doc = out->Result(t.ctx, nullptr);
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  EXPECT_EQ((*doc)->MarshalJSON(), R"({"v":1,"w":{"k":"own"}})");

  // A root equal to the sandbox root keeps the tree of the data keys.
  auto whole = ev.WithQuery(NewPathQuery("systems/s1", true)).Compile(t.ctx);
  ASSERT_TRUE(whole.ok());
  // The analysed tree above contains the local path cfg, so its absence here shows that a
  // different tree was kept. Only the query changed; the sandbox is still systems/s1.
  EXPECT_FALSE(whole->RefTree()->ContainsPath("cfg"));
}

TEST(Compiler, LoaderErrorsReachTheCaller) {
  testing::Tenant t;
  PutTenant(t);
  auto spy = std::make_shared<testing::SpyNamespace>(t.Namespace());
  Error failure = Error::New("storage is down");
  // Fails one log and returns an empty Error for the others. The lambda holds failure by
  // reference, so that variable must outlive the compile.
  spy->failLog = [&](const std::string& log) { return log == "systems/s1/cfg" ? failure : Error(); };
  auto out = NewEvaluatorV2(t.ctx, "systems/s1/policy/p", spy, nullptr)->Compile(t.ctx);
  ASSERT_FALSE(out.ok());
  // The storage error has to stay recognisable to callers, hence SameAs and not a match on the
  // message.
  EXPECT_TRUE(out.error().SameAs(failure)) << out.error().Message();

  // A compile failure of the engine is an execution error with its list.
  auto m = ParseModule(t.ctx, "systems/s1/policy/bad/b.rego", "package policy.bad\nx { y }\n",
                       *StaticSandbox("systems/s1"), true);
  // Parsing succeeds because y, which is neither bound nor a rule, is rejected only when the
  // engine compiles the module.
  ASSERT_TRUE(m.ok());
  // PutTenant stores nothing at policy/bad, so the patched module is the only source of this
  // policy.
  auto bad = NewEvaluatorV2(t.ctx, "systems/s1/policy/bad", t.Namespace(), nullptr)
                 ->WithPatchedModule("systems/s1/policy/bad/b.rego", *m)
                 .Compile(t.ctx);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("var y is unsafe"), std::string::npos) << bad.error().Message();
  EXPECT_NE(ferrors::As<ExecutionError>(bad.error()), nullptr);
}

TEST(Compiler, ModulesTheEngineHoldsAreNotRead) {
  testing::Tenant t;
  PutTenant(t);
  auto ev = *NewEvaluator(t.ctx, "systems/s1/policy/p", t.Namespace());
  auto m = ParseModule(t.ctx, "systems/s1/policy/p/p.rego", "package policy.p\nv = 2\n", *ev.Sandbox(), true);
  // The patch uses the key of the stored p.rego and so takes its place.
  auto out = ev.WithPatchedModule("systems/s1/policy/p/p.rego", *m).Compile(t.ctx);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->Sources().empty());
  EXPECT_EQ(out->PolicyNames(), std::vector<std::string>{"systems/s1/policy/p"});
  // The rule w is gone as well as the old v: the patch replaces the whole module and is not merged
  // with the stored text.
  EXPECT_EQ((*out->Result(t.ctx, nullptr))->MarshalJSON(), R"({"v":2})");
}

TEST(Compiler, GitOrigins) {
  testing::Tenant t;
  std::string origin = R"({"id":"g1","repo":"r","ref":"main","commit":"c1","path":"p","timestamp":"2024-01-02T03:04:05Z"})";
  t.Put({{"systems/s1", {"system", {}}},
         {"systems/s1/policy/a", {"policy", {{"a.rego", std::string("package policy.a\nx = 1\n")}}}},
         {".git/policies/systems/s1", {"system", {{"TARQO_GIT_ORIGIN", J(origin)}}}}});
  // The switch is on and a record exists for systems/s1, so neither can be the reason for the null
  // origin below.
  auto out = NewEvaluator(t.ctx, "systems/s1/policy/a", t.Namespace())->WithGitOriginInfo(true).Compile(t.ctx);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  // Only modules that carry the metadata themselves get the system's record.
  ASSERT_EQ(out->Sources().count("systems/s1/policy/a/a.rego"), 1u);
  EXPECT_EQ(out->Sources().at("systems/s1/policy/a/a.rego").GitOrigin, nullptr);
}

TEST(Revision, TokenAndOperations) {
  Revision empty;
  EXPECT_EQ(empty.JSON(), R"({"ns1":null})");
  // Copy turns a missing ns1 map into an empty one, so the two print differently although neither
  // holds an entry.
  EXPECT_EQ(empty.Copy().JSON(), R"({"ns1":{}})");
  EXPECT_TRUE(empty.Empty());
  Revision roots{std::nullopt, std::map<std::string, std::string>{{"systems/a", "5-abc"}}};
  EXPECT_EQ(empty.Merge(roots).Ns2, roots.Ns2);
  Revision both{std::map<std::string, int64_t>{{"b", 2}, {"a", 1}, {"c", 3}},
                std::map<std::string, std::string>{{"b", "x"}}};
  Revision ex = both.Exclude({"b"});
  // The name b is removed from both maps. That leaves ns2 without entries, and it is dropped from
  // the text.
  EXPECT_EQ(ex.JSON(), R"({"ns1":{"a":1,"c":3}})");
  // Exclude must leave its source unchanged.
  EXPECT_EQ(both.JSON(), R"({"ns1":{"a":1,"b":2,"c":3},"ns2":{"b":"x"}})");
  EXPECT_EQ(both.String(), "eyJuczEiOnsiYSI6MSwiYiI6MiwiYyI6M30sIm5zMiI6eyJiIjoieCJ9fQ");
  auto nsrev = both.NamespaceRevision();
  ASSERT_EQ(nsrev.size(), 3u);
  // The entries come back in name order although they were written b, a, c. The b in ns2 adds no
  // fourth entry.
  EXPECT_EQ(nsrev[0].Log + nsrev[1].Log + nsrev[2].Log, "abc");
  Revision merged = both.Merge(Revision{std::map<std::string, int64_t>{{"a", 9}}, std::nullopt});
  // On a shared name the argument of Merge wins, so a goes from 1 to 9, while b is kept from the
  // left side.
  EXPECT_EQ(merged.Ns1->at("a"), 9);
  EXPECT_EQ(merged.Ns1->at("b"), 2);
  // The predicate applies to ns2 too: its only name, b, is refused and the map vanishes from the
  // text.
  EXPECT_EQ(both.Filter([](const std::string& n) { return n == "c"; }).JSON(), R"({"ns1":{"c":3}})");
}

}  // namespace
}  // namespace tarqo::eval
