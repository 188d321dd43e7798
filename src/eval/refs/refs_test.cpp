#include "eval/refs/refs.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "rego/compiler/compiler.h"
#include "rego/syntax/parser.h"

namespace tarqo::refs {
namespace {

std::vector<std::string> Paths(const Tree& t) {
  std::vector<std::string> out;
  for (const auto& p : t.GroundPaths()) {
    std::string s;
    for (size_t i = 0; i < p.size(); i++) s += (i ? "/" : "") + p[i];
    out.push_back(s);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The tree of one v0 module of package p, compiled (or only parsed).
TreePtr AnalyzeText(const std::string& rules, bool compile = true) {
  rego::ParserOptions opts;
  opts.version = rego::RegoVersion::V0;
  auto m = rego::ParseModule("p.rego", "package p\n" + rules, opts);
  EXPECT_TRUE(m.ok()) << m.error().Message();
  if (!compile) return Analyze({{"p.rego", *m}});
  auto c = std::make_shared<rego::Compiler>();
  Error err = c->Compile({{"p.rego", *m}});
  EXPECT_FALSE(err) << err.Message();
  return Analyze(c->Modules());
}

TEST(Analyze, ExampleTable) {
  struct Case {
    std::string rule;
    std::string tree;
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {"allow { data.users[input.name].admin }", R"({"users": {...}})", {"users"}},
      {"allow { x = data.a.b; x.c == 1 }", R"({"a": {"b": {"c": {...}}}})", {"a/b/c"}},
      {"allow { x = data.a.b; count(x) > 0 }", R"({"a": {"b": {...}}})", {"a/b"}},
      {"allow { x := data.a.b; count(x) > 0 }", R"({"a": {"b": {...}}})", {"a/b"}},
      {"allow { x = data.a[i]; x.b }", R"({"a": {{}: {"b": {...}}}})", {"a"}},
      {"p[k] { data.roles[k] }", R"({"roles": {{}: {}}})", {"roles"}},
      {"p[k] = v { v = data.m[k] }", R"({"m": {{}: {...}}})", {"m"}},
      {"allow { data.p.deny }\ndeny { false }", "{}", {}},
      {"allow { x = input.a; x.b }", "{}", {}},
      // A variable passed on as a whole needs all of its data.
      {"allow { x = data.a.b; f(x) }\nf(y) { y.z }", R"({"a": {"b": {...}}})", {"a/b"}},
      // Head values read data too.
      {"v = data.conf.limit { true }", R"({"conf": {"limit": {...}}})", {"conf/limit"}},
      // Two bindings of one variable: both prefixes, whole.
      {"allow { x = data.a; x = data.b; x.c }", R"({"a": {...}, "b": {...}})", {"a", "b"}},
  };
  for (const auto& c : cases) {
    TreePtr t = AnalyzeText(c.rule);
    EXPECT_EQ(t->String(), c.tree) << c.rule;
    EXPECT_EQ(Paths(*t), c.paths) << c.rule;
  }
}

TEST(Analyze, NestedFirstKeyNeedsEverything) {
  // The compiler refuses this as recursive; the analysis sees it parsed.
  EXPECT_EQ(AnalyzeText("allow { data[data.x] }", false)->String(), "{...}");
}

TEST(Analyze, SelfReferentialBindingsEndWhole) {
  // x = data.a; x = y.b; y = x.c grows without end: x needs all of data.a.
  TreePtr t = AnalyzeText("allow { x = data.a; x = y.b; y = x.c; x.d }");
  EXPECT_EQ(Paths(*t), std::vector<std::string>{"a"});
  EXPECT_TRUE(t->GetPath({"a"}).value()->Ended());
}

TEST(BuildTree, OnlyShortestWholePrefixesRemain) {
  using P = std::vector<PathElement>;
  for (const auto& order : {std::vector<P>{{"a", "b"}, {"a"}}, std::vector<P>{{"a"}, {"a", "b"}}}) {
    TreePtr t = BuildTree(order);
    EXPECT_EQ(t->String(), R"({"a": {...}})");
  }
  // An absent last element makes nodes but marks nothing.
  TreePtr open = BuildTree({{"x", "y", std::nullopt}});
  EXPECT_EQ(open->String(), R"({"x": {"y": {}}})");
  EXPECT_TRUE(open->GroundPaths().empty());
  // The empty path makes the root whole.
  EXPECT_EQ(BuildTree({{}})->String(), "{...}");
}

TEST(Tree, LookupsAndGroundPaths) {
  TreePtr whole = BuildTree({{"a"}});
  const Tree* a = whole->Get("a").value();
  EXPECT_EQ(a->Get(rego::Value::Int(7)).value(), a);  // a whole node answers any key
  EXPECT_TRUE(whole->ContainsPath("a/b"));
  EXPECT_FALSE(BuildTree({{"a", std::nullopt}})->ContainsPath("a/b"));
  EXPECT_EQ(whole->Get("zz").error().Message(), R"(no such key: "zz")");
  // A variable key means its name.
  EXPECT_TRUE(whole->Get(rego::Value::Var("a")).ok());

  // A wildcard child at x gives x whatever lies beside or below it.
  TreePtr w = BuildTree({{"x", Key::Wildcard(), "y"}, {"x", "k", "z"}, {"n", 1}, {"t", true}});
  EXPECT_EQ(Paths(*w), (std::vector<std::string>{"n/1", "t/true", "x"}));
  EXPECT_TRUE(w->Get("x").value()->Get("anything").ok());  // through the wildcard
}

TEST(Tree, MergeCopyEqualAndText) {
  TreePtr a = BuildTree({{"a", "b"}, {"c", std::nullopt}});
  TreePtr b = BuildTree({{"a"}});
  EXPECT_EQ(Merge(nullptr, b), b);
  TreePtr m = Merge(a, b);
  EXPECT_EQ(m->String(), R"({"a": {...}, "c": {}})");
  EXPECT_EQ(a->String(), R"({"a": {"b": {...}}, "c": {}})");  // a unchanged
  EXPECT_TRUE(Merge(a, BuildTree({{}}))->Ended());
  EXPECT_TRUE(a->Copy()->Equal(a.get()));
  EXPECT_FALSE(a->Equal(m.get()));
  EXPECT_FALSE(a->Equal(nullptr));
  EXPECT_EQ(BuildTree({{"a", Key::Wildcard()}})->Pretty(), "{\n  \"a\": {\n    {}: {\n...\n    },\n  },\n}");
}

}  // namespace
}  // namespace tarqo::refs
