/*
 * Compiles small Rego modules, evaluates queries against them and compares the rows or error text
 * with expected strings. The usual path is CompileModules, then PreparedEvalQuery::Prepare on its
 * result, then Eval with an EvalParams. The Eval helper folds these steps and their failures into
 * one string, so tables of cases can cover values and errors alike. Tests that need their own
 * built-ins, context, tracer, print hook or cache take the steps by hand, because such objects are
 * passed by pointer and must outlive the evaluation. Others drive the Compiler, the number
 * functions or the in-memory store directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <new>

#include "rego/value/number.h"
#include "rego/evaluation/rego.h"
#include "rego/value/value_json.h"
#include "utils/sprintf.h"

namespace rego {
namespace {

// Evaluates `query` against one module and returns the rows as JSON.
std::string Eval(const std::string& module, const std::string& query, const std::string& input = "",
                 bool strict = false) {
  // The module is compiled under the fixed name test.rego, which is why expected errors read
  // "test.rego:<row>:". The prefix "compile: ", "prepare: " or "eval: " tells which step failed,
  // and the tests below match it literally.
  auto c = CompileModules({{"test.rego", module}});
  if (!c.ok()) return "compile: " + c.error().Message();
  auto pq = PreparedEvalQuery::Prepare(*c, query);
  if (!pq.ok()) return "prepare: " + pq.error().Message();
  EvalParams p;
  p.strictBuiltinErrors = strict;
  // An empty string leaves the input unset, which is not the same as a null input. Other text is
  // dereferenced without a check, so a case must pass valid JSON.
  if (!input.empty()) p.input = *ParseJSONValue(input);
  auto rs = pq->Eval(p);
  if (!rs.ok()) return "eval: " + rs.error().Message();
  std::string out;
  // Each solution becomes one object followed by ";". A query with no solution therefore gives an
  // empty string, one solution of x := 1 gives {"x":1}; and a query without variables gives {};
  // for a solution.
  for (const auto& r : *rs) {
    std::vector<std::pair<Term, Term>> items;
    for (const auto& [n, v] : r.bindings) items.emplace_back(Term(Value::String(n)), Term(v));
    out += ToJSON(Value::Object(std::move(items))) + ";";
  }
  return out;
}

TEST(Eval, RulesAndDocuments) {
  struct Case {
    const char* module;
    const char* query;
    const char* input;
    // An empty string means the query has no solution and no error. That is what 1 / 0 gives here,
    // since the helper leaves strict mode off by default, and so does subtracting the string "b"
    // from 1.
    const char* want;
  } cases[] = {
      {"package t\np := 1", "x := data.t.p", "", R"({"x":1};)"},
      {"package t\ns contains x if some x in [1, 2, 2]", "x := data.t.s", "", R"({"x":[1,2]};)"},
      {"package t\no[k] := v if some k, v in {\"a\": 1}", "x := data.t.o", "", R"({"x":{"a":1}};)"},
      {"package t\nf(x) := x + 1", "x := data.t.f(1)", "", R"({"x":2};)"},
      {"package t\ndefault p := false\np if input.a == 1", "x := data.t.p", R"({"a":2})", R"({"x":false};)"},
      {"package t\np := 1 if false else := 2", "x := data.t.p", "", R"({"x":2};)"},
      {"package t\np if every x in [1, 2] { x > 0 }", "x := data.t.p", "", R"({"x":true};)"},
      {"package t\np := y if y := input.a with input.a as 5", "x := data.t.p", "", R"({"x":5};)"},
      {"package t\np[q].r := i if q := [\"a\", \"b\"][i]", "x := data.t.p", "", R"({"x":{"a":{"r":0},"b":{"r":1}}};)"},
      {"package t\np := 1\np := 2", "x := data.t.p", "",
       "eval: test.rego:3: eval_conflict_error: rule data.t.p produced conflicting values:\n  1 at test.rego:2\n  2 at test.rego:3"},
      {"package t\np := x if { x := input.a / 0 }", "x := data.t.p", R"({"a":1})", ""},
      // An indexed comprehension: grouped once, looked up per owner.
      {"package t\np := {o: ns | some o in [\"a\", \"b\", \"c\"]; ns := [i.n | some i in input.items; i.owner == o]}",
       "x := data.t.p", R"({"items":[{"owner":"a","n":1},{"owner":"b","n":2},{"owner":"a","n":3}]})",
       R"({"x":{"a":[1,3],"b":[2],"c":[]}};)"},
      // Arithmetic on bound operands is done inline; sets and other kinds still reach the built-ins.
      {"package t\np := [x + y, x - y, x * y] if { x := input.a; y := input.b }", "x := data.t.p",
       R"({"a":9223372036854775807,"b":-2})",
       R"({"x":[9223372036854775805,9223372036854775809,-18446744073709551614]};)"},
      {"package t\np := [x + y, x - y, x * y] if { x := input.a; y := input.b }", "x := data.t.p", R"({"a":1.5,"b":2})",
       R"({"x":[3.5,-0.5,3]};)"},
      {"package t\np := x - y if { x := {1, 2}; y := {2} }", "x := data.t.p", "", R"({"x":[1]};)"},
      {"package t\np := x - y if { x := input.a; y := input.b }", "x := data.t.p", R"({"a":1,"b":"b"})", ""},
      // Rule keys 1 and 1.0 are one key (where the reference tells them apart
      // in some places only).
      {"package t\nh[2] := \"x\"", "x := data.t.h[2.0]", "", R"({"x":"x"};)"},
      {"package t\np[1] := 3\np[1.0] := 4 if true", "x := data.t.p", "",
       "eval: test.rego:3: eval_conflict_error: rule data.t.p[1] produced conflicting values:\n  3 at test.rego:2\n  4 at "
       "test.rego:3"},
  };
  // The arithmetic cases straddle the 64-bit range on purpose: with a = 9223372036854775807 and b
  // = -2, x + y still fits, but x - y is 9223372036854775809 and x * y is -18446744073709551614,
  // so both must leave int64 without wrapping. Sets print as JSON arrays, which is why {1, 2} -
  // {2} is expected as [1].
  for (const auto& c : cases) EXPECT_EQ(Eval(c.module, c.query, c.input), c.want) << c.module;
}

// The same division is merely undefined in the table above; only the strict flag turns it into an
// error carrying the row of the call.
TEST(Eval, StrictBuiltinErrors) {
  EXPECT_EQ(Eval("package t\np := x if { x := input.a / 0 }", "x := data.t.p", R"({"a":1})", true),
            "eval: test.rego:2: eval_builtin_error: div: divide by zero");
}

// Memory running out ends the evaluation with an error naming the built-in
// that ran out, whether built-in errors are strict or not; nothing is left
// bound and the next evaluation runs.
TEST(Eval, OutOfMemoryIsAnError) {
  BuiltinRegistry reg;
  RegisterDefaultBuiltins(reg);
  // The built-in captures this by reference, so one compiled module can be switched between
  // running out of memory and working without compiling it again.
  bool fail = true;
  Builtin b;
  b.name = "huge";
  b.decl = types::Fn({types::N()}, types::Any());
  b.fn = [&](BuiltinContext&, std::span<const Value> a, std::optional<Value>* out) -> tarqo::Error {
    // Throws instead of returning an Error, as a real allocation failure inside a built-in would.
    // The evaluator has to catch it and turn it into an EvalError.
    if (fail) throw std::bad_alloc();
    *out = a[0];
    return {};
  };
  // Must come before compilation: the compiler resolves huge through the registry that o.builtins
  // points to. The registry is a local declared before the compiled modules, so it outlives them.
  reg.Register(b);
  CompilerOptions o;
  o.builtins = &reg;
  // p calls huge directly on row 3, while q calls it inside a comprehension on row 4. The second
  // shows that the error also leaves a nested query instead of just shortening the array.
  auto c = CompileModules({{"t.rego", "package t\n\np := huge(10000000000)\nq := [x | some x in [1, 2]; huge(x)]\n"}},
                          RegoVersion::V1, o);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  for (const char* query : {"data.t.p", "data.t.q"}) {
    for (bool strict : {false, true}) {
      auto pq = PreparedEvalQuery::Prepare(*c, query);
      ASSERT_TRUE(pq.ok());
      EvalParams p;
      p.strictBuiltinErrors = strict;
      // Set again on each pass, because the previous pass ended by clearing it.
      fail = true;
      auto rs = pq->Eval(p);
      ASSERT_FALSE(rs.ok()) << query;
      const auto* ee = tarqo::As<EvalError>(rs.error());
      ASSERT_NE(ee, nullptr) << rs.error().Message();
      // The code is the internal error, not a built-in error. In non-strict mode a built-in error
      // would only make the call undefined and the evaluation would succeed, so the pass with
      // strict off depends on this difference.
      EXPECT_EQ(ee->code, kEvalInternalErr);
      EXPECT_EQ(ee->message, "huge: out of memory");
      EXPECT_EQ(ee->loc.Row(), std::string(query) == "data.t.p" ? 3 : 4);
      fail = false;
      // Runs the same prepared query again after the failure, which would go wrong if the aborted
      // evaluation had left state behind in it.
      EXPECT_TRUE(pq->Eval(p).ok());
    }
  }
}

TEST(Compile, Errors) {
  // Unifying x with y grounds neither, as nothing else in the body gives one of them a value, so
  // both are reported. The query is just "true" because compilation fails before it is looked at.
  EXPECT_EQ(Eval("package t\np if { x = y }", "true"),
            "compile: 2 errors occurred:\ntest.rego:2: rego_unsafe_var_error: var x is unsafe\n"
            "test.rego:2: rego_unsafe_var_error: var y is unsafe");
  // Both sides are cut to 60 characters, which end inside the word rego_recursion_error. The test
  // thus pins the error count, the first location and the kind of error, but not the wording that
  // follows.
  EXPECT_EQ(Eval("package t\np if q\nq if p", "true").substr(0, 60),
            std::string("compile: 2 errors occurred:\ntest.rego:2: rego_recursion_error").substr(0, 60));
}

// The expected text fixes precision as well as value. Sums and products are exact, down to all 40
// digits of the large product, while the inexact quotients carry 20 significant digits: 1e30 / 7
// is 14285714285714285714 followed by ten zeros. The final digits are not always the nearest
// rounding, so they must be compared as written.
TEST(Number, Arithmetic) {
  struct Case {
    const char* a;
    const char* op;
    const char* b;
    const char* want;
  } cases[] = {
      {"0.1", "+", "0.2", "0.3"},
      {"1", "/", "3", "0.33333333333333333334"},
      {"9223372036854775807", "+", "1", "9223372036854775808"},
      {"12345678901234567890", "*", "98765432109876543210", "1219326311370217952237463801111263526900"},
      {"1234567.5", "*", "1", "1.2345675e+06"},
      {"1e-10", "/", "3", "3.3333333333333333333e-11"},
      {"1e30", "/", "7", "142857142857142857140000000000"},
      {"100", "/", "3.0", "33.333333333333333332"},
  };
  for (const auto& c : cases) {
    Value a = Value::Number(c.a), b = Value::Number(c.b);
    Value r;
    std::string op = c.op;
    // An operator without a branch here would leave r at its default value, so a table row with a
    // new operator needs its own line.
    if (op == "+") r = num::Add(a, b);
    if (op == "*") r = num::Mul(a, b);
    // The result is dereferenced unchecked, unlike Add and Mul, which return the value itself.
    // Rows for which Div gives an error, such as a zero divisor, do not belong in this table.
    if (op == "/") r = *num::Div(a, b);
    EXPECT_EQ(r.NumberText(), c.want) << c.a << c.op << c.b;
  }
}

// Exact arithmetic writes numbers out in full: one written with a huge
// exponent is refused before it is (a reader refuses it already; these
// come from elsewhere), inline or in a built-in, with strict errors.
TEST(Number, RefusesExponentsBeyondItsBound) {
  // No modules are needed: the queries use only the input and built-ins.
  auto c = CompileModules({});
  ASSERT_TRUE(c.ok());
  const struct {
    const char* query;
    const char* want;
  } cases[] = {
      {"x := input.huge + 1", "plus: number too big"},
      {"x := 1 - input.tiny", "minus: number too big"},
      {"x := input.huge * input.huge", "mul: number too big"},
      {"x := input.huge / 3", "div: number too big"},
      {"x := input.huge % 3", "rem: number too big"},
      {"x := round(input.tiny)", "round: number too big"},
      {"x := sum([1, input.huge])", "sum: number too big"},
      {"x := product([input.huge, 2])", "product: number too big"},
      {"x := numbers.range(1, input.huge)", "numbers.range: number too big"},
      {"x := format_int(input.huge, 16)", "format_int: number too big"},
      {"x := bits.and(input.huge, 1)", "bits.and: number too big"},
      {"x := time.format(input.huge)", "time.format: timestamp too big"},
      // Within the bound: computed.
      {"x := input.fine * 10", ""},
      // Results of arithmetic grow: a chain of squares reaches the bound.
      {"a := input.small * input.small; b := a * a; c := b * b; d := c * c; e := d * d", "mul: number too big"},
  };
  // The numbers are built directly as terms instead of going through ParseJSONValue. Squaring
  // small repeatedly gives magnitudes near 1e-60000, 1e-120000, 1e-240000, 1e-480000 and
  // 1e-960000, so the chain starts from an accepted number and must be refused at some step. The
  // test does not say at which.
  Value input = Value::Object({{StringTerm("huge"), NumberTerm("1e1000000000")},
                               {StringTerm("tiny"), NumberTerm("1.5e-1000000000")},
                               {StringTerm("fine"), NumberTerm("1e300000")},
                               {StringTerm("small"), NumberTerm("1.5e-30000")}});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto pq = PreparedEvalQuery::Prepare(*c, tc.query);
    ASSERT_TRUE(pq.ok()) << pq.error().Message();
    EvalParams p;
    // Without strict errors the refused operation would be undefined and the evaluation would
    // succeed with no rows, leaving no message to compare.
    p.strictBuiltinErrors = true;
    p.input = input;
    auto rs = pq->Eval(p);
    // An empty want means the evaluation has to succeed. The value itself is not compared, as it
    // would have some 300,000 digits.
    if (!*tc.want) {
      EXPECT_TRUE(rs.ok()) << rs.error().Message();
      continue;
    }
    ASSERT_FALSE(rs.ok());
    const auto* ee = tarqo::As<EvalError>(rs.error());
    ASSERT_NE(ee, nullptr) << rs.error().Message();
    EXPECT_EQ(ee->code, "eval_builtin_error");
    EXPECT_EQ(ee->message, tc.want);
  }
}

// A long operation checks the deadline first: an evaluation of a few steps,
// each on numbers of 40,001 digits, ends when its context does.
TEST(Number, LongArithmeticEndsWithTheContext) {
  auto c = CompileModules({});
  ASSERT_TRUE(c.ok());
  Value input = Value::Object({{StringTerm("big"), NumberTerm(std::string(40001, '7'))}});
  for (const char* q : {"x := [y | some i in numbers.range(1, 50); y := input.big * input.big + i]",
                        "x := product([input.big, input.big, input.big])"}) {
    SCOPED_TRACE(q);
    auto pq = PreparedEvalQuery::Prepare(*c, q);
    ASSERT_TRUE(pq.ok()) << pq.error().Message();
    auto [ctx, cancel] = tarqo::WithCancel(tarqo::Background());
    // Cancelled before the evaluation starts, so the outcome does not depend on how fast the
    // machine multiplies.
    cancel();
    EvalParams p;
    p.ctx = &ctx;
    p.input = input;
    auto rs = pq->Eval(p);
    ASSERT_FALSE(rs.ok());
    const auto* ee = tarqo::As<EvalError>(rs.error());
    ASSERT_NE(ee, nullptr) << rs.error().Message();
    // The cancellation must keep its own code even though it is noticed around arithmetic or
    // inside product. Reported as a built-in error it could be swallowed as undefined.
    EXPECT_EQ(ee->code, "eval_cancel_error");
  }
}

// The order of calls is the test: the reader opens before the write is made and committed, and a
// second reader opens afterwards. The first must keep {"b":1}, the second must see c as well.
TEST(Store, Transactions) {
  tarqo::Context ctx;
  InMemoryStore s(*ParseJSONValue(R"({"a":{"b":1}})"));
  auto w = s.NewTransaction(ctx, true);
  ASSERT_TRUE(w.ok());
  auto r = s.NewTransaction(ctx, false);
  ASSERT_TRUE(r.ok());
  // An Error converts to true when it holds an error, so EXPECT_FALSE means the call succeeded.
  // The same reading applies to Commit and to the Compile calls below.
  EXPECT_FALSE(s.Write(ctx, w->get(), PatchOp::Add, {"a", "c"}, Value::Int(2)));
  EXPECT_FALSE(s.Commit(ctx, w->get()));
  // The read transaction still sees the old root.
  EXPECT_EQ(ToJSON(*s.Read(ctx, r->get(), {"a"})), R"({"b":1})");
  auto r2 = s.NewTransaction(ctx, false);
  EXPECT_EQ(ToJSON(*s.Read(ctx, r2->get(), {"a"})), R"({"b":1,"c":2})");
  // A path with no document is an error that IsNotFound recognises, not a null or empty value.
  auto missing = s.Read(ctx, r2->get(), {"x"});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotFound(missing.error()));
}

}  // namespace
}  // namespace rego

namespace rego {
namespace {

// Parses a set of files for tests that call Compiler::Compile themselves. The file name serves
// both as the map key and as the name in error locations. A parse failure is not handled, so the
// texts must be valid Rego.
std::map<std::string, Module> Parse(const std::map<std::string, std::string>& files) {
  std::map<std::string, Module> out;
  for (const auto& [n, t] : files) out[n] = *ParseModule(n, t);
  return out;
}

// `and`/`or`: an operand holds once when its body has a solution, binds
// nothing outside, and the right one runs only when the left one did not
// decide. Expected values come from the reference engine.
TEST(Eval, AndOr) {
  // The rules pin the finer points. `and` binds tighter than `or`, so r6 drops a false "a" but
  // keeps "d" whatever its value. once counts 1 although its left body has three solutions. In
  // outer, x = 2 has to supply the value, as the operands only test x. In shadow, the x assigned
  // inside braces is separate from the outer x, which stays 1.
  const char* module = R"(package t

import future.keywords.and
import future.keywords.not
import future.keywords.or

r1 if input.a or input.b and input.c or not input.d
r2 if (input.a or input.b) and (input.c or input.d)
r3 if not (input.a and input.b) or {input.c; input.d}
r4 if {x := input.a; x == true} or {y := input.b; y == false} and not input.c
r5 := [k | some k in ["a", "b", "c", "d"]; input[k] == true or input[k] == null]
r6 := {k: v | some k, v in input; v == false and k != "a" or k == "d"}
r7 if input.a and input.b with input.b as true
r8 if (input.a with input.a as false) or input.d
r9 := count([1 | input.a or input.b or input.c or input.d])
r10 if not {input.a; input.b} and not {input.c or input.d}
f(x) := "yes" if x == 1 or x == 3 else := "no"
r11 := [f(1), f(2), f(3)]
r12 if every k in ["a", "b"] { input[k] == true or input[k] == false }
once := count([1 | {some w in [1, 2, 3]; w > 0} or {some u in [1, 2]; u > 0}])
outer := x if {
	{x = 1} or {x = 2}
	x = 2
}
shadow if {
	x := 1
	{x := 2; x == 2} and x == 1
}
local if {z = 1} or false
reorder if {
	x > 1 or x < 0
	x = 5
}
not_body if not {v = 2; v = 1}
)";
  // Each case evaluates the whole package, and undefined rules are simply missing from the
  // expected object. For {} that leaves r1 true through `not input.d`, but drops r2 and r12. With
  // a null, r1 holds although b is false and d is true, since null is not false; r12 is missing
  // there because null equals neither true nor false.
  struct Case {
    const char* input;
    const char* want;
  } cases[] = {
      {"{}",
       R"({"x":{"local":true,"not_body":true,"once":1,"outer":2,"r1":true,"r10":true,"r11":["yes","no","yes"],"r3":true,"r5":[],"r6":{},"r9":0,"reorder":true,"shadow":true}};)"},
      {R"({"a":true,"b":false,"c":true,"d":true})",
       R"({"x":{"local":true,"not_body":true,"once":1,"outer":2,"r1":true,"r11":["yes","no","yes"],"r12":true,"r2":true,"r3":true,"r4":true,"r5":["a","c","d"],"r6":{"b":false,"d":true},"r7":true,"r8":true,"r9":1,"reorder":true,"shadow":true}};)"},
      {R"({"a":false,"b":true,"c":false})",
       R"({"x":{"local":true,"not_body":true,"once":1,"outer":2,"r1":true,"r10":true,"r11":["yes","no","yes"],"r12":true,"r3":true,"r5":["b"],"r6":{"c":false},"r9":1,"reorder":true,"shadow":true}};)"},
      {R"({"a":null,"b":false,"d":true})",
       R"({"x":{"local":true,"not_body":true,"once":1,"outer":2,"r1":true,"r11":["yes","no","yes"],"r2":true,"r3":true,"r4":true,"r5":["a","d"],"r6":{"b":false,"d":true},"r7":true,"r8":true,"r9":1,"reorder":true,"shadow":true}};)"},
      {R"({"a":true,"b":true,"c":true,"d":true})",
       R"({"x":{"local":true,"not_body":true,"once":1,"outer":2,"r1":true,"r11":["yes","no","yes"],"r12":true,"r2":true,"r3":true,"r4":true,"r5":["a","b","c","d"],"r6":{"d":true},"r7":true,"r8":true,"r9":1,"reorder":true,"shadow":true}};)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(module, "x := data.t", c.input), c.want) << c.input;

  // Short-circuit: a failing built-in on the right is reached only when the
  // left did not decide.
  const char* strict = R"(package t
import future.keywords.and
import future.keywords.or
e1 if true or to_number("x")
e2 if false or to_number("x")
e3 if false and to_number("x")
e4 if true and to_number("x")
)";
  // The placeholder is the row of the failing call: the package and imports take rows 1 to 3, so
  // e2 is on row 5 and e4 on row 7. Strict mode makes reaching to_number visible as an error. e1
  // and e3 must not reach it, so e1 is true and e3 is merely undefined.
  const std::string failed = "eval: test.rego:%d: eval_builtin_error: to_number: strconv.ParseFloat: parsing \"x\": invalid syntax";
  EXPECT_EQ(Eval(strict, "x := data.t.e1", "", true), R"({"x":true};)");
  EXPECT_EQ(Eval(strict, "x := data.t.e2", "", true), tarqo::Sprintf(failed, 5));
  EXPECT_EQ(Eval(strict, "x := data.t.e3", "", true), "");
  EXPECT_EQ(Eval(strict, "x := data.t.e4", "", true), tarqo::Sprintf(failed, 7));
}

TEST(Compile, AndOrSafety) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      // Operands without braces bind nothing; braces make a body of its own.
      {"x > 1 or y < 0",
       "2 errors occurred:\ntest.rego:5: rego_unsafe_var_error: var x is unsafe\n"
       "test.rego:5: rego_unsafe_var_error: var y is unsafe"},
      {"v = input.a or input.b", "1 error occurred: test.rego:5: rego_unsafe_var_error: var v is unsafe"},
      {"input.xs[_] == 1 or false", "1 error occurred: test.rego:5: rego_unsafe_var_error: var _ is unsafe"},
      {"{y := 1} or {y == 2}", "1 error occurred: test.rego:5: rego_unsafe_var_error: var y is unsafe"},
      {"{some v in input.xs; v > 1} and v > 0", "1 error occurred: test.rego:5: rego_unsafe_var_error: var v is unsafe"},
      // A name an operand uses counts as used by the body around it.
      {"x > 1 or x < 0; x := 5", "1 error occurred: test.rego:5: rego_compile_error: var x referenced above"},
      {"{z = 1} or false; z := 2", "1 error occurred: test.rego:5: rego_compile_error: var z referenced above"},
      {"input.b or v := 1",
       "1 error occurred: test.rego:5: rego_compile_error: cannot assign vars inside implicit or operand"},
      {"v := input.a and input.b",
       "1 error occurred: test.rego:5: rego_compile_error: cannot assign vars inside implicit and operand"},
      {"{z := 1} or false; z := 2", ""},
  };
  for (const auto& c : cases) {
    // The wrapper puts the body on row 5, after the package, two imports and the rule head, which
    // is why the expected messages name test.rego:5. Changing the number of lines here shifts them
    // all.
    std::string module = std::string("package t\nimport future.keywords.and\nimport future.keywords.or\nr if {\n\t") +
                         c.body + "\n}\n";
    std::string got = Eval(module, "true");
    // Strips the nine characters of "compile: " so the table can hold the bare message. Any other
    // result is mapped to an empty string, the table's way of saying that the body compiles. This
    // is the case for {z := 1} or false; z := 2, where the braces declare a z of their own, while
    // {z = 1} would use the outer name.
    if (got.rfind("compile: ", 0) == 0) got = got.substr(9);
    else got = "";
    EXPECT_EQ(got, c.want) << c.body;
  }
}

TEST(Compile, ModuleLoaderIsCalledUntilItBringsNothing) {
  CompilerOptions o;
  int calls = 0;
  std::vector<std::string> seenRefs;
  o.loader = [&](const std::map<std::string, Module>& mods) -> tarqo::Result<std::map<std::string, Module>> {
    calls++;
    // References arrive resolved: the rule name `q` is data.a.q.
    for (const auto& [n, m] : mods)
      for (const auto& r : m.rules)
        for (const auto& e : r.body) seenRefs.push_back(e.terms[0].String());
    // Ends the loading. The first call sees only a.rego and brings lib.rego; the second finds it
    // already there and returns an empty map, which gives the two calls expected below. A loader
    // that kept bringing modules would keep being called.
    if (mods.count("lib.rego")) return std::map<std::string, Module>{};
    return Parse({{"lib.rego", "package lib\nx := 7"}});
  };
  auto c = std::make_shared<Compiler>(o);
  ASSERT_FALSE(c->Compile(Parse({{"a.rego", "package a\nq := 1\np if q"}})));
  EXPECT_EQ(calls, 2);
  EXPECT_NE(std::find(seenRefs.begin(), seenRefs.end(), "data.a.q"), seenRefs.end());
  // data.lib.x exists only in the module the loader brought, so the answer 7 proves that it was
  // compiled along with the rest.
  auto pq = PreparedEvalQuery::Prepare(c, "x := data.lib.x");
  ASSERT_TRUE(pq.ok());
  auto rs = pq->Eval({});
  ASSERT_TRUE(rs.ok());
  EXPECT_EQ((*rs)[0].bindings[0].second.String(), "7");

  CompilerOptions bad;
  bad.loader = [](const std::map<std::string, Module>&) -> tarqo::Result<std::map<std::string, Module>> {
    return tarqo::Error::New("cannot load");
  };
  Compiler c2(bad);
  // The loader's error comes back with its message unchanged, without the "1 error occurred"
  // heading that compile errors get.
  EXPECT_EQ(c2.Compile(Parse({{"a.rego", "package a\np := 1"}})).Message(), "cannot load");
}

// Modules brought by the loader have their rego.metadata calls answered, with
// the annotations of every module.
TEST(Compile, MetadataInLoadedModules) {
  CompilerOptions o;
  o.loader = [&](const std::map<std::string, Module>& mods) -> tarqo::Result<std::map<std::string, Module>> {
    if (mods.count("lib.rego")) return std::map<std::string, Module>{};
    return Parse({{"lib.rego",
                   "# METADATA\n# scope: subpackages\n# title: all of lib\npackage lib\n\n"
                   "# METADATA\n# title: chain\nr := rego.metadata.chain()\n\n"
                   "# METADATA\n# description: own\ns := rego.metadata.rule()\n"}});
  };
  auto c = std::make_shared<Compiler>(o);
  ASSERT_FALSE(c->Compile(Parse({{"a.rego", "package a\n\np := data.lib.r\n"}})));
  // One array holds both answers, so a single binding is compared. The chain lists the rule's own
  // annotations first and then those of its package, each with a path; rego.metadata.rule() gives
  // only the rule's own, without a path. The scope "rule" is filled in where the source leaves it
  // out.
  auto pq = PreparedEvalQuery::Prepare(c, "x := [data.a.p, data.lib.s]");
  ASSERT_TRUE(pq.ok());
  auto rs = pq->Eval({});
  ASSERT_TRUE(rs.ok());
  // As the reference answers with both modules given at once.
  EXPECT_EQ(ToJSON((*rs)[0].bindings[0].second),
            R"([[{"annotations":{"scope":"rule","title":"chain"},"path":["lib","r"]},)"
            R"({"annotations":{"scope":"subpackages","title":"all of lib"},"path":["lib"]}],)"
            R"({"description":"own","scope":"rule"}])");
}

TEST(Compile, StrictMode) {
  CompilerOptions o;
  o.strict = true;
  Compiler c(o);
  // data.bar is not reported, because the last rule uses it as bar.z. The other import, the x
  // assigned on row 5 and the argument a on row 8 are never read, which gives the three errors in
  // row order.
  auto err = c.Compile(Parse({{"s.rego", "package s\nimport data.foo\nimport data.bar\np if {\n  x := 1\n  input.a == 2\n}\n"
                                         "q(a) := 1\nr := bar.z\n"}}));
  EXPECT_EQ(err.Message(),
            "3 errors occurred:\ns.rego:2: rego_compile_error: import data.foo unused\n"
            "s.rego:5: rego_compile_error: assigned var x unused\n"
            "s.rego:8: rego_compile_error: unused argument a. (hint: use _ (wildcard variable) instead)");
}

TEST(Eval, Cancellation) {
  // The two ranges give 2000 * 2000 = 4,000,000 combinations, so an evaluation that ignored its
  // context would show up as a long run followed by a successful result.
  auto c = CompileModules({{"t.rego", "package t\np := count([1 | some a in numbers.range(1, 2000); some b in numbers.range(1, 2000)])"}});
  ASSERT_TRUE(c.ok());
  auto pq = PreparedEvalQuery::Prepare(*c, "x := data.t.p");
  ASSERT_TRUE(pq.ok());
  auto [ctx, cancel] = tarqo::WithCancel(tarqo::Background());
  cancel();
  EvalParams p;
  p.ctx = &ctx;
  auto rs = pq->Eval(p);
  ASSERT_FALSE(rs.ok());
  const auto* ee = tarqo::As<EvalError>(rs.error());
  ASSERT_NE(ee, nullptr);
  EXPECT_EQ(ee->code, "eval_cancel_error");
}

TEST(Eval, PrintAndMetrics) {
  struct Lines : PrintHook {
    std::vector<std::string> lines;
    tarqo::Error Print(const Location& loc, const std::string& m) override {
      // Keeps the location with the text, so the test can check that a print call reports its own
      // row and not that of the rule.
      lines.push_back(loc.String() + " " + m);
      return {};
    }
  } hook;
  auto c = CompileModules({{"t.rego", "package t\np if {\n  print(\"x\", 1, input.missing)\n}"}});
  ASSERT_TRUE(c.ok());
  auto pq = PreparedEvalQuery::Prepare(*c, "data.t.p");
  EvalParams p;
  p.print = &hook;
  Metrics m;
  p.metrics = &m;
  ASSERT_TRUE(pq->Eval(p).ok());
  // An undefined argument must not make the print call undefined: exactly one line is expected,
  // with <undefined> in place of input.missing.
  ASSERT_EQ(hook.lines.size(), 1u);
  EXPECT_EQ(hook.lines[0], "t.rego:3 x 1 <undefined>");
  // Eval fills the Metrics object through the pointer in the parameters. Only a positive duration
  // is checked, as the actual time varies.
  EXPECT_GT(m.values["timer_rego_query_eval_ns"], 0);
}

}  // namespace
}  // namespace rego

namespace rego {
namespace {

TEST(Compile, BuiltinArgumentTypes) {
  auto c = CompileModules({{"ty.rego", "package ty\na if count(1)\nb if { x := \"s\"; y := x + 1 }\n"
                                       "e if { concat(\",\", [1, 2]) }\nok if { x := [1]; count(x) == 1 }\n"}});
  ASSERT_FALSE(c.ok());
  // The second error shows that types follow assignments: x is known to be a string by the time x
  // + 1 is checked. The rule ok passes because its x is an array. The escaped question marks in
  // the expected text keep the compiler from reading two of them and the closing parenthesis as a
  // trigraph.
  EXPECT_EQ(c.error().Message(),
            "3 errors occurred:\n"
            "ty.rego:2: rego_type_error: count: invalid argument(s)\n\thave: (number)\n\twant: (collection: any<...>, n: number)\n"
            "ty.rego:3: rego_type_error: plus: invalid argument(s)\n\thave: (string, number, ?\?\?)\n\twant: (x: number, y: number, z: number)\n"
            "ty.rego:4: rego_type_error: concat: invalid argument(s)\n\thave: (string, array<number, number>)\n"
            "\twant: (delimiter: string, collection: any<array[string], set[string]>, output: string)");
}

}  // namespace
}  // namespace rego

namespace rego {
namespace {

// Rules that give different values: each rule's first value that differs
// from the first one, with where it came from; below a rule with a variable
// in its head, a key of an object. The reference engine's errors.
TEST(Eval, ConflictsListTheValues) {
  // Row numbers in the expected errors count from the package line, so adding a line shifts them.
  // For b, the first value is 1 from row 6; row 7 agrees, row 8 differs and is listed, row 9
  // agrees, and row 10 is listed although its 2 is there already, since each rule is compared with
  // the first value and not with the others.
  const std::string module = R"(package t

a := v if some v in [1, 2]
a := 3 if true

b := 1 if true
b := 1 if true
b := 2 if true
b := 1 if true
b := 2 if true

c := 1 if false
else := 2
c := {"k": [1, "x"]} if true

d := concat("", ["é" | some _ in numbers.range(1, 100)]) if true
d := 1 if true

e.f := 1 if true
e.f := 2 if true

g.h.i := 1 if true
g.h.i := 2 if true
g[x] := 3 if x := "z"

f(x) := v if some v in [x, x + 1]
f(x) := 5 if true
)";
  // With the opening quote, 79 letters make up the 80 characters that are kept. Each é takes two
  // bytes in UTF-8, so a cut that counted bytes would stop much earlier, and one that ignored
  // letter boundaries could split a letter.
  std::string eAcute79;
  for (int i = 0; i < 79; i++) eAcute79 += "é";
  const struct {
    const char* query;
    std::string want;
  } cases[] = {
      {"x := data.t.a",
       "test.rego:3: eval_conflict_error: rule data.t.a produced conflicting values:\n  1 at test.rego:3\n  2 at test.rego:3\n"
       "  3 at test.rego:4"},
      {"x := data.t.b",
       "test.rego:8: eval_conflict_error: rule data.t.b produced conflicting values:\n  1 at test.rego:6\n  2 at test.rego:8\n"
       "  2 at test.rego:10"},
      {"x := data.t.c",
       "test.rego:14: eval_conflict_error: rule data.t.c produced conflicting values:\n  2 at test.rego:13\n"
       "  {\"k\": [1, \"x\"]} at test.rego:14"},
      // A long value is cut after 80 characters.
      {"x := data.t.d",
       "test.rego:17: eval_conflict_error: rule data.t.d produced conflicting values:\n  \"" + eAcute79 +
           "... at test.rego:16\n  1 at test.rego:17"},
      {"x := data.t.e",
       "test.rego:20: eval_conflict_error: rule data.t.e.f produced conflicting values:\n  1 at test.rego:19\n  2 at test.rego:20"},
      {"x := data.t.g.h.i", "test.rego:23: eval_conflict_error: object keys must be unique"},
      {"x := data.t.f(1)",
       "test.rego:26: eval_conflict_error: function data.t.f produced conflicting values for the same inputs:\n"
       "  1 at test.rego:26\n  2 at test.rego:26\n  5 at test.rego:27"},
  };
  // g differs from the others: because g[x] has a variable in its head, the clash at g.h.i is
  // reported as a duplicate object key without listing the values. The table leaves out the "eval:
  // " prefix, which is added here.
  for (const auto& c : cases) EXPECT_EQ(Eval(module, c.query), "eval: " + c.want) << c.query;
}

TEST(Compile, PathConflictsWithTheStore) {
  CompilerOptions o;
  InMemoryStore store(*ParseJSONValue(R"({"a":{"k":1}})"));
  // Answers whether the store already holds a document at a rule's path: a successful read is a
  // conflict, an error means the path is free. So k on row 2 clashes with the stored a/k, while
  // other compiles without complaint.
  o.pathConflict = [&](const std::vector<std::string>& path) {
    tarqo::Context ctx;
    return store.Read(ctx, nullptr, path).ok();
  };
  auto c = CompileModules({{"c.rego", "package a\nk := 2\nother := 3"}}, RegoVersion::V1, o);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "1 error occurred: c.rego:2: rego_compile_error: conflicting rule for data path a/k found");
  // Stored documents have string keys: rules at other keys below a path
  // conflict at it, once.
  c = CompileModules({{"c.rego", "package a\nk[1] := 2\nk[true] := 3"}}, RegoVersion::V1, o);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "1 error occurred: c.rego:2: rego_compile_error: conflicting rule for data path a/k found");
}

}  // namespace
}  // namespace rego

#include <thread>

namespace rego {
namespace {

TEST(Eval, ConcurrentEvaluationsShareOnePreparedQuery) {
  auto c = CompileModules({{"t.rego", "package t\nallow if { some r in input.roles; r == \"admin\" }\n"
                                      "n := count([x | some x in numbers.range(1, 200)])"}});
  ASSERT_TRUE(c.ok());
  // Both expressions must be defined for the query to give a row, so a single row already shows
  // that allow held. The bindings follow as a, then n.
  auto pq = PreparedEvalQuery::Prepare(*c, "a := data.t.allow; n := data.t.n");
  ASSERT_TRUE(pq.ok());
  // The threads only count successes, and the check is made once after they end. The counter is
  // atomic because all four threads raise it.
  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < 200; i++) {
        // Each evaluation has parameters and an input of its own; only the prepared query and the
        // compiled modules behind it are shared between threads.
        EvalParams p;
        p.input = *ParseJSONValue(R"({"roles":["dev","admin"]})");
        auto rs = pq->Eval(p);
        // The row count is tested before indexing, so a failed or empty evaluation lowers the
        // total instead of reading a missing row.
        if (rs.ok() && rs->size() == 1 && (*rs)[0].bindings[1].second.String() == "200") good++;
      }
    });
  // Joining comes before the total is read, and before the locals that the threads use by
  // reference go away. Four threads with 200 rounds each make 800.
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 800);
}

TEST(Eval, NondeterministicResultsAreRecordedAndReplayed) {
  BuiltinRegistry reg;
  RegisterDefaultBuiltins(reg);
  // Each real call returns the next number, so a second call would show up as 2 instead of
  // repeating the recorded 1.
  int calls = 0;
  Builtin b;
  b.name = "time.now_ns";
  b.decl = types::Fn({}, types::N());
  // This flag is what makes the evaluator record the result in the cache and look there before
  // calling again.
  b.nondeterministic = true;
  b.fn = [&](BuiltinContext&, std::span<const Value>, std::optional<Value>* out) -> tarqo::Error {
    *out = Value::Int(++calls);
    return {};
  };
  reg.Register(b);  // replaces the default
  CompilerOptions o;
  o.builtins = &reg;
  auto c = CompileModules({{"t.rego", "package t\np := time.now_ns()"}}, RegoVersion::V1, o);
  ASSERT_TRUE(c.ok());
  auto pq = PreparedEvalQuery::Prepare(*c, "x := data.t.p");
  NDBCache ndb;
  EvalParams p;
  p.ndb = &ndb;
  EXPECT_EQ((*pq->Eval(p))[0].bindings[0].second.String(), "1");
  // Results are kept by built-in name and then by the argument list written as JSON; a call
  // without arguments has the key "[]".
  EXPECT_EQ(ToJSON(ndb.AsValue()), R"({"time.now_ns":{"[]":1}})");
  // Replayed from the cache: the built-in is not called again.
  EXPECT_EQ((*pq->Eval(p))[0].bindings[0].second.String(), "1");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace rego

namespace rego {
namespace {

TEST(Eval, TraceEvents) {
  struct Rec : Tracer {
    std::vector<std::string> lines;
    void Trace(const TraceEvent& e) override {
      std::string s = std::string(TraceOpName(e.op)) + " " + std::to_string(e.queryId) + "/" + std::to_string(e.parentId);
      // The text is built at once because plug substitutes the bindings of the moment, and these
      // change as the evaluation goes on. Enter and Index events come without a plug, and calling
      // an empty std::function would throw.
      if (e.plug) s += " " + e.plug();
      lines.push_back(s);
    }
  } rec;
  auto c = CompileModules({{"t.rego", "package t\np if { x := input.a; x > 1 }"}});
  ASSERT_TRUE(c.ok());
  auto pq = PreparedEvalQuery::Prepare(*c, "data.t.p");
  EvalParams p;
  p.tracer = &rec;
  p.input = *ParseJSONValue(R"({"a": 2})");
  ASSERT_TRUE(pq->Eval(p).ok());
  // Query 0 is the query itself and 1 is the body of p, with 0 as its parent. The first Eval still
  // shows x, since nothing is bound yet; after it x is 2, so the comparison reads 2 > 1. Once the
  // body has its solution, the evaluator backs up to look for more, and the Redo events run
  // through the expressions in reverse.
  std::vector<std::string> want = {
      "Enter 0/0", "Eval 0/0 data.t.p", "Index 0/0", "Enter 1/0", "Eval 1/0 x = input.a", "Eval 1/0 2 > 1",
      "Exit 1/0", "Redo 1/0", "Redo 1/0 2 > 1", "Redo 1/0 2 = input.a", "Exit 0/0", "Redo 0/0",
      "Redo 0/0 data.t.p",
  };
  EXPECT_EQ(rec.lines, want);
}

// trace() notes reach the tracer as Note events at the call, in the query of
// the rule body that made them (as the reference's --explain=notes shows).
TEST(Eval, TraceNotes) {
  struct Rec : Tracer {
    std::vector<std::string> lines;
    std::map<uint64_t, std::string> enters;
    void Trace(const TraceEvent& e) override {
      // Remembers where each query began, so that a later note can be traced to its rule by query
      // id. The query itself has no rule, hence the null check.
      if (e.op == TraceOp::Enter) enters[e.queryId] = e.rule ? std::to_string(e.rule->loc.Row()) : "query";
      if (e.op != TraceOp::Note) return;
      lines.push_back(std::string(e.loc.File()) + ":" + std::to_string(e.loc.Row()) + ":" +
                      std::to_string(e.loc.Col()) + " " + e.message + " in " + enters[e.queryId]);
    }
  } rec;
  auto c = CompileModules({{"t.rego", "package t\n"
                                      "p if {\n"
                                      "\tx := 1\n"
                                      "\ttrace(sprintf(\"x is %v\", [x]))\n"
                                      "\ttrace(\"constant\")\n"
                                      "}\n"
                                      "q contains y if {\n"
                                      "\tsome y in [1, 2]\n"
                                      "\ttrace(sprintf(\"y=%d\", [y]))\n"
                                      "}\n"}});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto pq = PreparedEvalQuery::Prepare(*c, "data.t.p; data.t.q");
  ASSERT_TRUE(pq.ok());
  EvalParams p;
  // With `trace` as plain true, the query gives its one row without a tracer too. Running it
  // before the tracer is set also keeps these calls out of the recorded lines.
  auto rs = pq->Eval(p);  // no tracer: trace is just true
  ASSERT_TRUE(rs.ok());
  ASSERT_EQ(rs->size(), 1u);
  p.tracer = &rec;
  rs = pq->Eval(p);
  ASSERT_TRUE(rs.ok());
  ASSERT_EQ(rs->size(), 1u);
  // The last number is the row of the rule head: p starts on row 2 and q on row 7. The call on row
  // 9 appears twice because the body goes on once for each element of [1, 2].
  std::vector<std::string> want = {"t.rego:4:2 x is 1 in 2", "t.rego:5:2 constant in 2", "t.rego:9:2 y=1 in 7",
                                   "t.rego:9:2 y=2 in 7"};
  EXPECT_EQ(rec.lines, want);
}

}  // namespace
}  // namespace rego

namespace rego {
namespace {

TEST(Compile, TypeOfData) {
  auto c = CompileModules({{"t.rego", "package a.b\nk := 1\ns contains 1\nf(x) := x"}});
  ASSERT_TRUE(c.ok());
  // The package path a.b becomes nested objects, each left open by [any: any] for documents the
  // rules do not define. k is widened from 1 to number and s is a set of any, while the function f
  // does not appear, as it is not a document.
  EXPECT_EQ((*c)->TypeOfData()->String(), "object<a: object<b: object<k: number, s: set[any]>[any: any]>[any: any]>[any: any]");
}

}  // namespace
}  // namespace rego
