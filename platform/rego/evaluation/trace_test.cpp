// Trace events as a compliance run reads them: rule entries and exits with
// their query ids, lookups of library rules, the input and plugged keys.
#include <gtest/gtest.h>

#include "rego/compiler/plan.h"
#include "rego/evaluation/rego.h"
#include "rego/value/value_json.h"

namespace rego {
namespace {

// Turns the Enter, Exit and Index events into comparable text and drops the other kinds. The label
// depends on the event: the reference for an Index, package, rule and file for a rule, and plain
// "query" for the rest.
struct Recorder : Tracer {
  struct Ev {
    TraceOp op;
    // The id of the event's query and the id of the query that started it.
    uint64_t q, p;
    std::string what;
  };
  std::vector<Ev> evs;
  void Trace(const TraceEvent& e) override {
    if (e.op != TraceOp::Enter && e.op != TraceOp::Exit && e.op != TraceOp::Index) return;
    std::string what;
    if (e.op == TraceOp::Index) {
      what = RefString(e.refTerms);
    } else if (e.rule && e.rule->src) {
      what = PackagePathString(e.rule->module->package.path) + "." + e.rule->src->head.name + "@" +
             std::string(e.loc.File());
      // The key is added on Exit, when the body has bound its variables. plugTerm puts those
      // values in, which is how msg shows up as "bad a".
      if (e.op == TraceOp::Exit && e.rule->multi) what += " key=" + e.plugTerm(e.rule->key).String();
      if (e.op == TraceOp::Exit && e.input) what += " input=" + e.input->String();
    } else {
      what = "query";
    }
    evs.push_back({e.op, e.queryId, e.parentId, what});
  }
};

// Runs a monitoring rule that collects a system rule, which in turn reads a library rule, and
// compares the full event list. Order, ids, parents, keys and inputs all have to match.
TEST(Trace, ComplianceRunEvents) {
  auto c = CompileModules(
      {{"library/v1/x/lib.rego", R"(package library.v1.x
deny contains msg if {
  input.kind == "Pod"
  msg := sprintf("bad %s", [input.name])
})"},
       {"systems/s1/rules/rules.rego", R"(package systems.s1.rules
import data.library.v1.x
monitor contains d if {
  x.deny[m]
  d := {"message": m}
})"},
       {"metadata/s1/monitor.rego", R"(package metadata.s1
monitoring_failure := [v | some v in data.systems.s1.rules.monitor]
)"}});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto pq = PreparedEvalQuery::Prepare(*c, "data.metadata.s1.monitoring_failure");
  ASSERT_TRUE(pq.ok());
  Recorder rec;
  EvalParams p;
  // The parameters hold just a pointer, so the recorder has to outlive the Eval call.
  p.tracer = &rec;
  p.input = *ParseJSONValue(R"({"kind": "Pod", "name": "a"})");
  auto rs = pq->Eval(p);
  ASSERT_TRUE(rs.ok()) << rs.error().Message();
  ASSERT_EQ(rs->size(), 1u);

  std::vector<std::string> got;
  for (const auto& e : rec.evs)
    got.push_back(std::string(TraceOpName(e.op)) + " " + std::to_string(e.q) + "/" + std::to_string(e.p) + " " +
                  e.what);
  // Query ids as the reference numbers them: the comprehension is a query
  // of its own between the monitoring rule and the monitor rule.
  std::vector<std::string> want = {
      "Enter 0/0 query",
      "Index 0/0 data.metadata.s1.monitoring_failure",
      "Enter 1/0 metadata.s1.monitoring_failure@metadata/s1/monitor.rego",
      "Enter 2/1 query",
      "Index 2/1 data.systems.s1.rules.monitor",
      "Enter 3/2 systems.s1.rules.monitor@systems/s1/rules/rules.rego",
      "Index 3/2 data.library.v1.x.deny",
      "Enter 4/3 library.v1.x.deny@library/v1/x/lib.rego",
      R"(Exit 4/3 library.v1.x.deny@library/v1/x/lib.rego key="bad a" input={"kind": "Pod", "name": "a"})",
      R"(Exit 3/2 systems.s1.rules.monitor@systems/s1/rules/rules.rego key={"message": "bad a"} input={"kind": "Pod", "name": "a"})",
      "Exit 2/1 query",
      R"(Exit 1/0 metadata.s1.monitoring_failure@metadata/s1/monitor.rego input={"kind": "Pod", "name": "a"})",
      "Exit 0/0 query",
  };
  // Entries nest from query 0 down to the library rule in query 4, and the exits come back in
  // reverse. The outermost query names itself as parent, hence 0/0.
  EXPECT_EQ(got, want);
}

// Evaluates with a = 2 as the outer input while the rule body overrides it with a = 1. The exit of
// s has to show key 1 and the overriding input, which proves that the event carries the input in
// force inside the with.
TEST(Trace, WithInputIsTheEventsInput) {
  auto c = CompileModules({{"t.rego", R"(package t
s contains input.a if true
q if s[1] with input as {"a": 1}
)"}});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto pq = PreparedEvalQuery::Prepare(*c, "data.t.q");
  ASSERT_TRUE(pq.ok());
  Recorder rec;
  EvalParams p;
  p.tracer = &rec;
  p.input = *ParseJSONValue(R"({"a": 2})");
  auto rs = pq->Eval(p);
  ASSERT_TRUE(rs.ok());
  ASSERT_EQ(rs->size(), 1u);
  // Without this flag the test would pass when no exit of s was recorded, since the loop would
  // then check nothing.
  bool found = false;
  for (const auto& e : rec.evs)
    if (e.op == TraceOp::Exit && e.what.find("t.s@") == 0) {
      EXPECT_EQ(e.what, R"(t.s@t.rego key=1 input={"a": 1})");
      found = true;
    }
  EXPECT_TRUE(found);
}

// Comprehensions, `not` and each element of `every` are queries of their own,
// function calls too: the query ids and parents of the entries are the
// reference's (its explanation of the same evaluation).
TEST(Trace, NestedBodiesAreQueries) {
  auto c = CompileModules({{"t.rego", R"(package t

f(x) := y if { y := x + 1 }

q if {
  xs := [v | some v in [1, 2]; v > 0]
  not g
  every x in xs { x > 0 }
  f(1) == 2
}

g if false
)"}});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // Records entries alone, each with its ids, a label and the source row, so that bodies without a
  // name can be told apart by position.
  struct Enters : Tracer {
    std::vector<std::string> got;
    void Trace(const TraceEvent& e) override {
      if (e.op != TraceOp::Enter) return;
      // The order of the tests matters: an event is labelled by its rule if it has one, then by
      // its expression, then by its body.
      std::string what = e.rule ? "rule " + e.rule->src->head.name : e.expr ? "expr" : e.body ? "body" : "query";
      got.push_back(std::to_string(e.queryId) + "/" + std::to_string(e.parentId) + " " + what + " " +
                    std::to_string(e.loc.Row()));
    }
  } rec;
  auto pq = PreparedEvalQuery::Prepare(*c, "data.t.q");
  ASSERT_TRUE(pq.ok());
  EvalParams p;
  p.tracer = &rec;
  auto rs = pq->Eval(p);
  ASSERT_TRUE(rs.ok()) << rs.error().Message();
  ASSERT_EQ(rs->size(), 1u);
  // Query 1 is q. Its comprehension on row 6 is query 2 and the not on row 7 is query 3, which
  // enters g as query 4 even though g fails. The every on row 8 is query 5, with one body each for
  // the elements 1 and 2 as queries 6 and 7. The call of f is query 8, again with parent 1.
  EXPECT_EQ(rec.got, (std::vector<std::string>{"0/0 query 1", "1/0 rule q 5", "2/1 body 6", "3/1 body 7",
                                               "4/3 rule g 12", "5/1 expr 8", "6/5 body 8", "7/5 body 8",
                                               "8/1 rule f 3"}));
}

}  // namespace
}  // namespace rego
