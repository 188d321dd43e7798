/*
 * Applies JSON Patch documents to an evaluator's data and checks what a query then returns. One
 * base evaluator, holding two data systems and a module that passes their values on, is shared;
 * each case stacks its documents on a copy, in order, and queries one path. Value, undefined and
 * error are all turned into one string, so a single table covers them. A last check passes an
 * operation built directly instead of text.
 */
#include <gtest/gtest.h>

#include "eval/test_fixtures.h"

namespace tarqo::eval {
namespace {

using testing::J;
using testing::Ops;

TEST(DataPatch, Documents) {
  testing::Tenant t;
  t.Put({{"systems/abc", {"system", {}}},
         {"systems/abc/d", {"data", {{"data.json", std::string(R"({"a": 1, "b": {"c": 2}})")}}}},
         {"systems/abc/f", {"data", {{"x/data.json", std::string(R"({"k": 1})")}}}}});
  auto base = *NewEvaluator(t.ctx, "systems/abc", t.Namespace());
  // Module q reads d, f and n through rules, so a case can query q/d and see a patch made at /d.
  // Nothing is loaded under n, which makes it the place outside loaded data.
  auto m = ParseModule(t.ctx, "systems/abc/q/q.rego", "package q\nd = data.d\nf = data.f\nn = data.n\n",
                       *base.Sandbox(), true);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  base = base.WithPatchedModule("systems/abc/q/q.rego", *m);

  struct Case {
    std::string name;
    std::vector<std::string> docs;
    std::string query;  // a local path
    std::string want;   // JSON, "undefined" or "error: ..." (a prefix)
  };
  const std::vector<Case> cases = {
      {"failing test guards the rest of its document",
       {R"([{"op": "test", "path": "/d/a", "value": 9}, {"op": "replace", "path": "/d/a", "value": 5}])",
        R"([{"op": "add", "path": "/d/z", "value": true}])"},
       "q/d", R"({"a":1,"b":{"c":2},"z":true})"},
      {"passing test lets it apply",
       {R"([{"op": "test", "path": "/d/a", "value": 1}, {"op": "replace", "path": "/d/a", "value": 5}])"},
       "q/d/a", "5"},
      {"a document of tests only fails the evaluation",
       {R"([{"op": "test", "path": "/d/a", "value": 9}])"}, "q/d", "error: [systems/abc] q/d: rego module failure: JSON patch test failed for path /a"},
      {"replace outside loaded data",
       {R"([{"op": "replace", "path": "/n", "value": 1}])"}, "q/n",
       "error: [systems/abc] q/n: rego module failure: cannot replace outside of data imports scope"},
      {"add outside loaded data", {R"([{"op": "add", "path": "/n", "value": 1}])"}, "q/n", "1"},
      {"add over deeper updates replaces them", {R"([{"op": "add", "path": "/f", "value": {"new": 1}}])"}, "q/f",
       R"({"new":1})"},
      {"move", {R"([{"op": "move", "from": "/d/a", "path": "/d/moved"}])"}, "q/d", R"({"b":{"c":2},"moved":1})"},
      {"copy onto itself does nothing", {R"([{"op": "copy", "from": "/d/b", "path": "/d/b"}])"}, "q/d/b", R"({"c":2})"},
      {"a later document sees an earlier one's value",
       {R"([{"op": "add", "path": "/p/x", "value": 1}])", R"([{"op": "replace", "path": "/p/x", "value": 2}])"},
       "p/x", "2"},
      {"copy from an evaluated value", {R"([{"op": "copy", "from": "/q/d/b", "path": "/n"}])"}, "q/n", R"({"c":2})"},
  };
  for (const auto& c : cases) {
    // A fresh copy keeps one case's patches out of the next. Each call's result is assigned back,
    // so the documents pile up in the order listed.
    Evaluator ev = base;
    for (const auto& d : c.docs) ev = ev.WithDataPatch(Ops(d));
    auto r = Get(t.ctx, ev.WithQuery(NewPathQuery(c.query, false)), nullptr);
    // A successful result may still hold a null pointer, which stands for undefined; the error
    // check comes first because only a good result may be dereferenced.
    std::string got = !r.ok() ? "error: " + r.error().Message() : (*r ? (*r)->MarshalJSON() : "undefined");
    if (c.want.starts_with("error: ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }

  // An operation that sets a value but carries none (the patch reader
  // refuses such text; made in memory here).
  auto r = Get(t.ctx, base.WithDataPatch({json::Op{"add", "/d/a", {}, "", {}}}).WithQuery(NewPathQuery("q/d", false)),
               nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), R"([systems/abc] q/d: rego module failure: patch operation "add" at "/d/a" has no value)");
}

}  // namespace
}  // namespace tarqo::eval
