// Long valid policies (operator chains of thousands of terms, chains of rules
// and functions, long else chains and bodies) on small thread stacks: they
// answer what the reference engine answers, and where the engine's own
// bounds end it is an error, never a crash. The expected values are the
// reference's (`opa eval`) on the same generated policies.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "rego/evaluation/rego.h"
#include "rego/syntax/format.h"
#include "rego/value/stack.h"
#include "rego/value/value_json.h"
#include "utils/testing/on_stack.h"

namespace rego {
namespace {

using ::tarqo::testing::kSanitizerFrames;
using ::tarqo::testing::kSmallStack;
using ::tarqo::testing::OnStack;

std::string Repeat(int n, const std::function<std::string(int)>& part, const std::string& sep = "") {
  std::string s;
  for (int i = 0; i < n; i++) s += (i ? sep : "") + part(i);
  return s;
}

std::string Sum(int n, const std::string& term = "1") {
  return Repeat(n, [&](int) { return term; }, " + ");
}

// `inner` in n array comprehensions, [x1 | x1 := [x2 | x2 := ... inner]],
// or, with `inner` a number, in n arrays: its value.
std::string Nested(int n, const std::string& inner) {
  bool value = inner.find_first_not_of("0123456789") == std::string::npos;
  std::string s = inner;
  for (int i = n; i >= 1; i--) {
    std::string x = "x" + std::to_string(i);
    s = value ? "[" + s + "]" : "[" + x + " | " + x + " := " + s + "]";
  }
  return s;
}

// The value of `query` (one expression) as JSON, or the error.
std::string Answer(const std::string& module, const std::string& query, Tracer* tracer = nullptr) {
  std::map<std::string, std::string> files;
  if (!module.empty()) files["long.rego"] = module;
  auto c = CompileModules(files);
  if (!c.ok()) return "compile: " + c.error().Message();
  auto pq = PreparedEvalQuery::Prepare(*c, query);
  if (!pq.ok()) return "prepare: " + pq.error().Message();
  EvalParams p;
  p.tracer = tracer;
  auto rs = pq->Eval(p);
  if (!rs.ok()) return "eval: " + rs.error().Message();
  if (rs->empty()) return "undefined";
  return ToJSON((*rs)[0].expressions[0].value);
}

struct Case {
  const char* name;
  std::string module;
  std::string query;
  std::string want;
};

struct Counter : Tracer {
  size_t events = 0;
  void Trace(const TraceEvent&) override { events++; }
};

TEST(LongPolicies, AnswerOnSmallStacks) {
  const Case cases[] = {
      {"a sum of 3,000 terms", "package t\n\nx := " + Sum(3000) + "\n", "data.t.x", "3000"},
      {"a sum of 30,000 terms", "package t\n\nx := " + Sum(30000) + "\n", "data.t.x", "30000"},
      {"a query of 30,000 terms", "", Sum(30000), "30000"},
      {"a sum in a body", "package t\n\np if {\n\tx := " + Sum(30000) + "\n\tx == 30000\n}\n", "data.t.p", "true"},
      {"a sum of arguments", "package t\n\nf(y) := " + Sum(30000, "y") + "\n\nx := f(1)\n", "data.t.x", "30000"},
      {"a chain of 3,000 rules",
       "package t\n\n" + Repeat(3000, [](int i) { return "a" + std::to_string(i) + " := a" + std::to_string(i + 1) + " + 1\n"; }) +
           "a3000 := 0\n",
       "data.t.a0", "3000"},
      {"a chain of 3,000 functions",
       "package t\n\n" +
           Repeat(3000, [](int i) { return "f" + std::to_string(i) + "(x) := f" + std::to_string(i + 1) + "(x) + 1\n"; }) +
           "f3000(x) := x\n\nx := f0(0)\n",
       "data.t.x", "3000"},
      {"10,000 else clauses",
       "package t\n\np := 0 if { false }\n" +
           Repeat(9999, [](int i) { return "else := " + std::to_string(i + 1) + " if { false }\n"; }) + "else := 10000\n",
       "data.t.p", "10000"},
      {"an array of 30,000 references",
       "package t\n\nx := [" + Repeat(30000, [](int) { return "input.a"; }, ", ") + "]\n",
       "count(data.t.x) with input as {\"a\": 1}", "30000"},
      {"a function of 3,000 arguments",
       "package t\n\nf(" + Repeat(3000, [](int i) { return "a" + std::to_string(i); }, ", ") + ") := a2999\n\nx := f(" +
           Repeat(3000, [](int i) { return std::to_string(i); }, ", ") + ")\n",
       "data.t.x", "2999"},
      {"a query of 3,000 withs", "",
       "input.a0" + Repeat(3000, [](int i) { return " with input.a" + std::to_string(i) + " as " + std::to_string(i + 7); }),
       "7"},
      // The reference answers the same to 12 levels; deeper it takes time
      // that doubles with each level.
      {"200 comprehensions nested around a sum of 3,000 terms",
       "package t\n\nx := [x0 | some a in [1, 2]; x0 := " + Nested(199, "a + " + Sum(3000)) + "]\n", "data.t.x",
       "[" + Nested(199, "3001") + "," + Nested(199, "3002") + "]"},
      {"a body of 10,000 statements",
       "package t\n\np if {\n" + Repeat(10000, [](int i) { return "\tx" + std::to_string(i) + " := " + std::to_string(i) + "\n"; }) +
           "}\n",
       "data.t.p", "true"},
  };
  for (const auto& c : cases) {
    std::string got;
    OnStack(kSmallStack, [&] { got = Answer(c.module, c.query); });
    EXPECT_EQ(got, c.want) << c.name;
  }
  // Traced, a long body goes the same way.
  Counter events;
  std::string got;
  OnStack(kSmallStack, [&] { got = Answer(cases[3].module, cases[3].query, &events); });
  EXPECT_EQ(got, "true");
  EXPECT_GT(events.events, 30000u);
}

// With no stack segment to spare, each stage ends in an error of its own.
TEST(LongPolicies, ExhaustedStacksAreErrors) {
  const Case cases[] = {
      {"parsing", "package t\n\nx := " + std::string(12000, '(') + "1" + std::string(12000, ')') + "\n", "data.t.x",
       "compile: 1 error occurred: rego_parse_error: max parsing recursion depth exceeded"},
      {"compiling", "package t\n\nx := " + Sum(30000) + "\n", "data.t.x",
       "compile: 1 error occurred: rego_compile_error: stack overflow"},
      {"evaluating",
       "package t\n\np if {\n" +
           Repeat(30000, [](int i) { return "\tx" + std::to_string(i) + " := " + std::to_string(i) + "\n"; }) + "}\n",
       "data.t.p", "eval: eval_internal_error: stack overflow"},
  };
  StackSegments saved = SetStackSegments({size_t(64) << 20, 0});
  for (const auto& c : cases) {
    std::string got;
    OnStack(kSmallStack * kSanitizerFrames, [&] { got = Answer(c.module, c.query); });
    EXPECT_EQ(got, c.want) << c.name;
  }
  SetStackSegments(saved);
}

// Parentheses nest as deep as the reference's parser lets them (a formatted
// chain of 12,500 terms), one more is refused with its message.
TEST(LongPolicies, NestedParentheses) {
  auto term = [](int n) { return "package t\n\nx := " + std::string(n, '(') + "1" + std::string(n, ')') + "\n"; };
  // Around logical expressions: far deeper (the reference takes 99,990).
  auto logical = [](int n) {
    return "package t\n\nimport future.keywords.or\n\nx if " + std::string(n, '(') + "input.a or input.b" +
           std::string(n, ')') + "\n";
  };
  const Case cases[] = {
      {"terms", term(12499), "data.t.x", "1"},
      {"a term too deep", term(12500), "data.t.x", "long.rego:3: rego_parse_error: max parsing recursion depth exceeded"},
      {"logical expressions", logical(90000), "data.t.x with input.a as true", "true"},
      {"logical expressions too deep", logical(100000), "data.t.x",
       "long.rego:5: rego_parse_error: max parsing recursion depth exceeded"},
  };
  for (const auto& c : cases) {
    std::string got;
    OnStack(kSmallStack, [&] { got = Answer(c.module, c.query); });
    if (c.want.rfind("long.rego", 0) == 0) {
      EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got.substr(0, 300);
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

// Composites, calls and refs nest as deep as the reference's parser lets
// them, and no deeper: the deepest module of each compiles, evaluates,
// formats (to itself), is written out and freed on a small stack.
TEST(LongPolicies, NestedComposites) {
  auto nest = [](int n, const std::string& open, const std::string& inner, const std::string& close) {
    std::string s = "package t\n\nx := ";
    s.reserve(s.size() + n * (open.size() + close.size()) + inner.size() + 1);
    for (int i = 0; i < n; i++) s += open;
    s += inner;
    for (int i = 0; i < n; i++) s += close;
    return s + "\n";
  };
  struct Nest {
    const char* name;
    int deepest;
    std::string open, inner, close, query, want;
    size_t written;  // the length of x in JSON
  };
  const Nest nests[] = {
      {"arrays", 49996, "[", "1", "]", "count(data.t.x)", "1", 2 * 49996 + 1},
      {"sets", 49996, "{", "1", "}", "count(data.t.x)", "1", 2 * 49996 + 1},
      {"objects", 33330, "{\"a\": ", "1", "}", "object.keys(data.t.x)", "[\"a\"]", 6 * 33330 + 1},
      {"calls", 9999, "abs(", "-1", ")", "data.t.x", "1", 1},
      {"refs", 11110, "input.a[", "0", "]", "data.t.x with input.a as [0]", "0", 1},
  };
  for (const auto& n : nests) {
    const std::string deepest = nest(n.deepest, n.open, n.inner, n.close);
    const std::string deeper = nest(n.deepest + 1, n.open, n.inner, n.close);
    std::string got, formatted, refused;
    size_t written = 0;
    OnStack(kSmallStack, [&] {
      got = Answer(deepest, n.query);
      auto f = FormatSource("deep.rego", deepest, RegoVersion::V1);
      formatted = f.ok() ? *f : f.error().Message();
      written = Answer(deepest, "data.t.x with input.a as [0]").size();
      refused = Answer(deeper, n.query);
    });
    EXPECT_EQ(got, n.want) << n.name;
    EXPECT_TRUE(formatted == deepest) << n.name << ": " << formatted.substr(0, 300);
    EXPECT_EQ(written, n.written) << n.name;
    EXPECT_NE(refused.find("rego_parse_error: max parsing recursion depth exceeded"), std::string::npos)
        << n.name << ": " << refused.substr(0, 300);
  }
}

}  // namespace
}  // namespace rego
