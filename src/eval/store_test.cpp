/*
 * Checks what a policy reads under data, from namespace logs, data overrides and preloaded files.
 * Cases that evaluate a policy fill a Tenant's registry, have Reading compile in a one-rule module
 * for a single reference, and have Doc turn the outcome into one string to compare. Others go one
 * level lower: they load the store of a compiled evaluation directly, or call the conversion of
 * preloaded data into storage updates. A SpyNamespace stands between evaluator and namespace where
 * a case must fail a log or count the calls.
 */
#include <gtest/gtest.h>

#include "eval/internal.h"
#include "eval/test_fixtures.h"
#include "rego/evaluation/store.h"
#include "utils/testing/scoped_env.h"
#include "utils/ferrors/ferrors.h"

namespace tarqo::eval {
namespace {

using testing::J;
using testing::Ops;

// The explicit std::string makes an entry a text blob, where J makes it a stored JSON document;
// the two forms are loaded differently.
std::string Blob(std::string_view s) { return std::string(s); }

// The document an identity-sandbox evaluation sees at a global path.
std::string Doc(const Context& ctx, const Evaluator& ev, const std::string& path) {
  // Failure, undefined and a value each give a distinct text, so a single string comparison tells
  // them apart; a JSON null comes out as "null", not "undefined".
  auto r = Get(ctx, ev.WithQuery(NewPathQuery(path, true)), nullptr);
  if (!r.ok()) return "error: " + r.error().Message();
  return *r ? (*r)->MarshalJSON() : "undefined";
}

// A module at q/q.rego that reads data.<ref> as v, so that its data is loaded.
Evaluator Reading(const Context& ctx, const Evaluator& ev, const std::string& ref) {
  // For ref "a" the module is "v = data.a". The query is then q/v, so the document of that rule is
  // the data found at the reference.
  auto m = ParseModule(ctx, "q/q.rego", "package q\nv = data." + ref + "\n", *IdentitySandbox(), true);
  EXPECT_TRUE(m.ok()) << m.error().Message();
  return ev.WithPatchedModule("q/q.rego", *m).WithQuery(NewPathQuery("q/v", true));
}

TEST(Store, ExtractsReferencedPartsOfSnapshots) {
  testing::Tenant t;
  // A data.json gives its members to the folder it lies in: y and z land in x itself, while
  // x/deeper/data.json lands one level down as x.deeper.
  t.Put({{"systems/abc", {"system",
                          {{"x/data.json", Blob(R"({"y": {"k": 1}, "z": 2})")},
                           {"x/deeper/data.json", Blob(R"({"d": true})")},
                           {"doc", J(R"({"m": {"n": "v"}})")}}}}});
  auto ev = *NewEvaluator(t.ctx, "", t.Namespace());
  // The folder x: its file, and the files of folders below it.
  EXPECT_EQ(Doc(t.ctx, Reading(t.ctx, ev, "systems.abc.x"), "q/v"), R"({"deeper":{"d":true},"y":{"k":1},"z":2})");
  // A member of a folder's file, and of a stored JSON document.
  EXPECT_EQ(Doc(t.ctx, Reading(t.ctx, ev, "systems.abc.x.y"), "q/v"), R"({"k":1})");
  EXPECT_EQ(Doc(t.ctx, Reading(t.ctx, ev, "systems.abc.doc.m"), "q/v"), R"({"n":"v"})");
}

TEST(Store, DataFilesOfAFolder) {
  testing::Tenant t;
  // The four logs are the four cases: a has disjoint members, b sets the same member to 1 and 2, c
  // pairs an array root with a second file, and d has the array with nothing to merge it with.
  t.Put({{"a", {"data", {{"data.json", Blob(R"({"j": 1})")}, {"data.yaml", Blob("y: 2\n")}}}},
         {"b", {"data", {{"data.json", Blob(R"({"a": 1})")}, {"data.yaml", Blob("a: 2\n")}}}},
         {"c", {"data", {{"data.json", Blob("[1]")}, {"data.yaml", Blob("y: 2\n")}}}},
         {"d", {"data", {{"data.json", Blob("[1]")}}}}});
  auto ev = *NewEvaluator(t.ctx, "", t.Namespace());
  EXPECT_EQ(Doc(t.ctx, Reading(t.ctx, ev, "a"), "q/v"), R"({"j":1,"y":2})");
  // Neither file wins over the other: two different values for one member are an error.
  EXPECT_EQ(Doc(t.ctx, Reading(t.ctx, ev, "b"), "q/v"), "error: q/v: rego module failure: /data.json+data.yaml: merge error");
  EXPECT_EQ(Doc(t.ctx, Reading(t.ctx, ev, "c"), "q/v"), "error: q/v: rego module failure: /data.json: root value must be object");
  EXPECT_EQ(Doc(t.ctx, Reading(t.ctx, ev, "d"), "q/v"), "[1]");  // an array alone is fine

  auto out = Reading(t.ctx, ev, "a").Compile(t.ctx);
  ASSERT_TRUE(out.ok());
  // The name reported is the log's, once, not those of the two files in it.
  EXPECT_EQ(out->DataNames(), std::vector<std::string>{"a"});
}

TEST(Store, MissingLogsOverridesAndWrites) {
  testing::Tenant t;
  t.Put({{"m", {"data", {}}}, {"n", {"data", {{"data.json", Blob(R"({"v": 1, "w": 5})")}}}}});
  auto spy = std::make_shared<testing::SpyNamespace>(t.Namespace());
  auto ev = *NewEvaluatorV2(t.ctx, "", spy, nullptr);
  // A missing log reads as null, not undefined.
  spy->failLog = [](const std::string& log) { return log == "m" ? ns::NewNotFoundError(log) : Error(); };
  EXPECT_EQ(Doc(t.ctx, Reading(t.ctx, ev, "m"), "q/v"), "null");
  spy->failLog = nullptr;
  // An override of namespace data is written after it and wins.
  EXPECT_EQ(Doc(t.ctx, Reading(t.ctx, ev.WithDataOverride("n/v", json::File(J("2"))), "n"), "q/v"),
            R"({"v":2,"w":5})");
  // Writing below a number fails.
  EXPECT_EQ(Doc(t.ctx, Reading(t.ctx, ev.WithDataOverride("n/v/deep", json::File(J("3"))), "n"), "q/v"),
            "error: q/v: rego module failure: cannot merge data when writing [n v deep]");
  // With isolation nothing is read from the namespace.
  spy->calls = 0;
  auto iso = NewEvaluatorV2(t.ctx, "", spy, nullptr)->WithIsolation(true).WithDataOverride("o", json::File(J("7")));
  EXPECT_EQ(Doc(t.ctx, Reading(t.ctx, iso, "o"), "q/v"), "7");
  EXPECT_EQ(Doc(t.ctx, Reading(t.ctx, iso, "n"), "q/v"), "undefined");
  EXPECT_EQ(spy->calls.load(), 0);
}

TEST(Store, DocumentAndEngineStoresAgree) {
  testing::Tenant t;
  t.Put({{"n", {"data", {{"data.json", Blob(R"({"v": [1, 2.50, "x"], "o": {"k": null}})")}}}}});
  auto ev = *NewEvaluator(t.ctx, "", t.Namespace());
  // The override adds k2 next to the null k, so the expected text shows both a merge into a log's
  // object and a null member that survives it.
  Evaluator e = Reading(t.ctx, ev.WithDataOverride("n/o/k2", json::File(J("true"))), "n");
  std::string native = Doc(t.ctx, e, "q/v");
  // 2.50 must keep its trailing zero: numbers travel as their written text.
  EXPECT_EQ(native, R"({"o":{"k":null,"k2":true},"v":[1,2.50,"x"]})");
  // Set after the first evaluation and in force until the test ends, so only the second evaluation
  // sees the value "false".
  tarqo::testing::ScopedEnv off({{"EVAL_NATIVE_AST", "false"}});
  EXPECT_EQ(Doc(t.ctx, e, "q/v"), native);
}

TEST(Store, AFailingLogStopsTheOthers) {
  testing::Tenant t;
  std::map<std::string, ns::testing::Entry> entries;
  for (int i = 0; i < 40; i++) entries["d/l" + std::to_string(i)] = {"data", {{"data.json", Blob(R"({"a": 1})")}}};
  t.Put(entries);
  auto spy = std::make_shared<testing::SpyNamespace>(t.Namespace());
  auto ev = *NewEvaluatorV2(t.ctx, "", spy, nullptr);
  // Compiled before failLog is set, so the broken log can only show up in LoadStore.
  auto out = Reading(t.ctx, ev, "d").Compile(t.ctx);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  Error failure = Error::New("log l17 is broken");
  spy->logs = 0;
  spy->failLog = [&](const std::string& log) { return log == "d/l17" ? failure : Error(); };
  auto store = out->LoadStore(t.ctx, nullptr);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().Message(), "q/v: rego module failure: log l17 is broken");
  // The message gains a prefix on the way up, yet the original error must still be found in the
  // chain.
  EXPECT_TRUE(ferrors::Is(store.error(), failure));
}

TEST(Store, DocumentStoreReads) {
  // Four entries give two updates: the two files of p/q are merged at their folder's path, x is
  // kept as it is, and y, which has no value, gives none.
  auto updates = preloadedDataToStorageUpdates(
      {{"p/q/data.json", bundle::DataFile{std::nullopt, J(R"({"a": 1})")}},
       {"p/q/data.yaml", bundle::DataFile{std::nullopt, J(R"({"b": 2})")}},
       {"x", json::File(J("[1]"))},
       {"y", std::monostate()}});
  ASSERT_TRUE(updates.ok()) << updates.error().Message();
  ASSERT_EQ(updates->size(), 2u);
  EXPECT_EQ((*updates)[0].path.String(), "p/q");
  EXPECT_EQ((*updates)[0].data.MarshalJSON(), R"({"a":1,"b":2})");
  EXPECT_EQ((*updates)[1].path.String(), "x");
  EXPECT_FALSE(preloadedDataToStorageUpdates({{"b", json::File(json::NewBlob("bytes"))}}).ok());
}

}  // namespace
}  // namespace tarqo::eval
