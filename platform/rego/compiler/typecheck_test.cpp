// Type errors against the reference's `opa check --max-errors -1` output
// (testdata/typeerrors/<name>.txt for <name>.rego): how "have" and "want"
// lists of built-in calls print and elide long or irrelevant types, and how
// references that reach nothing are shown.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "rego/evaluation/rego.h"

namespace rego {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct GoldenCase {
  const char* name;
  RegoVersion version;
  bool strict;
};

TEST(TypeCheck, ErrorsAsTheReferencePrintsThem) {
  const GoldenCase cases[] = {
      {"have", RegoVersion::V1, false},
      {"want", RegoVersion::V1, false},
      {"want2", RegoVersion::V1, false},
      {"builtins", RegoVersion::V1, false},
      // Deprecated built-ins: refused in v1 modules, and in v0 ones in strict mode.
      {"deprecated", RegoVersion::V1, false},
      {"deprecated_v0", RegoVersion::V0, true},
      // Types of refs into known values, iteration, input and comprehensions.
      {"inferred", RegoVersion::V1, false},
      // Types of refs to rules: complete, default, else, partial sets and
      // objects, function results, ref heads and packages.
      {"rules", RegoVersion::V1, false},
      // Keys and values bound by iterating over rules and local values.
      {"iteration", RegoVersion::V1, false},
      // Argument types of functions from the built-ins their bodies give them to.
      {"functions", RegoVersion::V1, false},
      // Calls of functions with arguments of other types than their bodies imply.
      {"calls", RegoVersion::V1, false},
      // Rule values of every shape, and refs into them.
      {"values", RegoVersion::V1, false},
      // Objects with keys other than strings.
      {"keys", RegoVersion::V1, false},
      // Iteration over rules, local values and built-in results; every.
      {"domains", RegoVersion::V1, false},
      // Rules with type errors in their bodies.
      {"erroneous", RegoVersion::V1, false},
      // References into values of known type that reach nothing.
      {"refs", RegoVersion::V1, false},
  };
  for (const auto& tc : cases) {
    std::string file = std::string(tc.name) + ".rego";
    std::string src = Slurp("testdata/typeerrors/" + file);
    std::string want = Slurp("testdata/typeerrors/" + std::string(tc.name) + ".txt");
    ASSERT_FALSE(src.empty()) << file;
    while (!want.empty() && want.back() == '\n') want.pop_back();
    CompilerOptions o;
    o.errorLimit = 0;  // as opa check --max-errors -1
    o.strict = tc.strict;
    auto c = CompileModules({{file, src}}, tc.version, o);
    ASSERT_FALSE(c.ok()) << file;
    EXPECT_EQ(c.error().Message(), want) << file;
  }
}

// Each compile error of a module as "row:col message".
std::vector<std::string> ErrorsAt(const std::string& file, const std::string& src) {
  auto c = CompileModules({{file, src}}, RegoVersion::V1);
  std::vector<std::string> got;
  const auto* errs = c.ok() ? nullptr : tarqo::As<AstErrors>(c.error());
  if (!errs) return got;
  for (const auto& e : errs->errors)
    got.push_back(std::to_string(e.loc.Row()) + ":" + std::to_string(e.loc.Col()) + " " + e.message);
  return got;
}

// References to rules by their names are reported where each is written:
// the reference reports all of a module's at the last such reference
// (row 10 for the first three, row 6 for the functions named but not
// called).
TEST(TypeCheck, RefsToRulesByNameWhereWritten) {
  auto refs = ErrorsAt("n.rego", "package t\n\n"
                                 "arr := [1, 2]\n"
                                 "obj := {\"a\": 1}\n\n"
                                 "p if arr[5]\n"
                                 "q if arr.foo\n"
                                 "r if obj.zz\n\n"
                                 "s if obj.a\n");
  for (auto& e : refs) e = e.substr(0, e.find('\n'));
  EXPECT_EQ(refs, (std::vector<std::string>{"6:6 undefined ref: data.t.arr[5]", "7:6 undefined ref: data.t.arr.foo",
                                            "8:6 undefined ref: data.t.obj.zz"}));
  const std::string tail = " used as reference, not called\n\tdata.t.mock\n\t^^^^^^^^^^^\n\thave: (number) => number";
  EXPECT_EQ(ErrorsAt("f.rego", "package t\n\n"
                               "mock(x) := x + 1\n\n"
                               "p := mock\n"
                               "q if { input.x with input.x as mock }\n"),
            (std::vector<std::string>{"5:6 function data.t.mock" + tail, "6:32 function data.t.mock" + tail}));
}

// Queries see the types of the rules they refer to (as opa eval reports them).
TEST(TypeCheck, QueriesReferringToRules) {
  auto c = CompileModules({{"query.rego", Slurp("testdata/typeerrors/query.rego")}}, RegoVersion::V1);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  std::string want = Slurp("testdata/typeerrors/query.txt");
  while (!want.empty() && want.back() == '\n') want.pop_back();
  auto pq = PreparedEvalQuery::Prepare(*c, "x := data.t.p; lower(data.t.s); y := upper(data.t.f(1))");
  ASSERT_FALSE(pq.ok());
  EXPECT_EQ(pq.error().Message(), want);
}

// Outside strict mode v0 modules may call deprecated built-ins, and queries
// always may.
TEST(TypeCheck, DeprecatedBuiltinsWhereAllowed) {
  std::string src = Slurp("testdata/typeerrors/deprecated_v0.rego");
  auto c = CompileModules({{"deprecated_v0.rego", src}}, RegoVersion::V0);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto pq = PreparedEvalQuery::Prepare(*c, "x := [data.t.a, data.t.c, all([true]), cast_set([1])]");
  ASSERT_TRUE(pq.ok()) << pq.error().Message();
  auto rs = pq->Eval(EvalParams{});
  ASSERT_TRUE(rs.ok()) << rs.error().Message();
  ASSERT_EQ(rs->size(), 1u);
  ASSERT_EQ((*rs)[0].bindings.size(), 1u);
  EXPECT_EQ((*rs)[0].bindings[0].second.String(), "[true, [1], true, {1}]");
}

}  // namespace
}  // namespace rego
