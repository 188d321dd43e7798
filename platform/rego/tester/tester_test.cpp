/*
 * Runs the unit-test runner over small Rego modules, some read from testdata and some written
 * inline, and checks its results and printed reports. The reports are tested in two ways: byte for
 * byte against the runner's own golden files, and loosely against the reference engine's, after
 * Split and NormalizedJSON have removed order, durations and error texts. The tests after that
 * cover deadlines, long expressions on a small stack, module loading, run patterns, traces and
 * parallel runs. Paths are relative, so the working directory must be the one that holds testdata.
 */
#include "rego/tester/tester.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "rego/syntax/parser.h"
#include "rego/value/value_json.h"
#include "utils/testing/on_stack.h"

namespace rego::tester {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings as they are, which the byte-for-byte golden comparisons need. A
// file that cannot be opened yields an empty string, so a missing golden shows up as a mismatch
// and not as a read error.
std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A module that does not parse is recorded as a test failure and left out of the map. EXPECT is
// used because ASSERT cannot return from a function that has a result. The map key is also the
// name given to the parser, and the runner orders modules by it.
std::map<std::string, Module> Parse(const std::map<std::string, std::string>& files, RegoVersion v) {
  std::map<std::string, Module> out;
  ParserOptions po;
  po.version = v;
  for (const auto& [name, text] : files) {
    auto m = ParseModule(name, text, po);
    EXPECT_TRUE(m.ok()) << name << ": " << m.error().Message();
    if (m.ok()) out[name] = std::move(*m);
  }
  return out;
}

// The report fixture: every test kind, run with fixed durations so that the
// reports are stable.
std::vector<Result> RunFixture() {
  // Directory iteration has no defined order. Collecting the files in a map sorts them by name,
  // and that fixes the order of the results the goldens depend on.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator("testdata/tester/report"))
    files[e.path().filename().string()] = Slurp(e.path());
  Runner r;
  // The runner keeps a bare pointer to the store, so the store must live until Run has returned.
  InMemoryStore store;
  r.SetModules(Parse(files, RegoVersion::V1)).SetStore(&store).EnableTracing(true);
  auto results = r.Run(tarqo::Background());
  EXPECT_TRUE(results.ok()) << results.error().Message();
  if (!results.ok()) return {};
  // Measured times differ from run to run, so each test that ran gets 1500 ns and each skipped one
  // 0 before anything is printed.
  for (auto& res : *results) res.duration = tarqo::Duration(res.skip ? 0 : 1500);
  return *results;
}

TEST(Tester, ReportGoldens) {
  auto results = RunFixture();
  // RunFixture returns an empty list when the run fails, so this check also stops the test before
  // it compares meaningless reports. Adding a test to the fixture changes this number and the
  // goldens.
  ASSERT_EQ(results.size(), 12u);
  EXPECT_EQ(PrettyReport(results, false), Slurp("testdata/tester/golden/plain.txt"));
  EXPECT_EQ(PrettyReport(results, true), Slurp("testdata/tester/golden/verbose.txt"));
  EXPECT_EQ(JSONReport(results), Slurp("testdata/tester/golden/report.json"));
}

// The reference runs tests in no fixed order and prints a traceback under
// evaluation errors: its reports are compared block by block, durations and
// error texts left out.
std::string NoDurations(std::string s) {
  // Matches a parenthesised number with its unit, so "PASS (1.2ms)" becomes "PASS (D)". Other
  // parentheses in the text stay as they are.
  static const RE2 duration(R"(\([0-9.]+(?:ns|µs|ms|s)\))");
  RE2::GlobalReplace(&s, duration, "(D)");
  return s;
}

// A report cut into parts that can be compared: sorted result blocks, sorted failure blocks and
// the closing counts as plain text.
struct Report {
  std::vector<std::string> results;
  std::vector<std::string> failures;
  std::string counts;
};

// Blocks of a report: result blocks start at a "file:row:" line, failure
// blocks at a "data." line; the error text under an ERROR line is dropped.
std::vector<std::string> Blocks(const std::string& text, bool failures) {
  // Lines collect in cur until a start line or the end of input flushes them as one block. Text
  // before the first start line becomes a block of its own, so an unexpected preamble still shows
  // up as a difference.
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line, cur;
  bool inError = false;
  auto flush = [&]() {
    while (!cur.empty() && cur.back() == '\n') cur.pop_back();
    // Trailing blank lines have been trimmed by now, so the spacing between blocks does not matter
    // and a run of blank lines adds no block.
    if (!cur.empty()) out.push_back(cur);
    cur.clear();
  };
  while (std::getline(in, line)) {
    static const RE2 position(R"(\S+\.rego:\d+:)");
    bool start = failures ? line.rfind("data.", 0) == 0 : RE2::FullMatch(line, position);
    if (start) {
      flush();
      inError = false;
    }
    // This comes after the start check, so the next block start ends the skipping. The ERROR line
    // itself is kept, because the flag is set after it is appended; whatever follows it in the
    // same block is dropped.
    if (inError) continue;
    cur += line + "\n";
    if (line.find(": ERROR (") != std::string::npos) inError = true;
  }
  flush();
  // Sorting makes the comparison independent of run order. Duplicates are kept, so a block printed
  // twice on one side still counts as a difference.
  std::sort(out.begin(), out.end());
  return out;
}

Report Split(const std::string& raw) {
  Report r;
  std::string text = NoDurations(raw);
  const std::string rule = std::string(80, '-') + "\n";
  // The last line of 80 dashes separates the counts from the rest. A report without such a line is
  // taken as counts alone, with an empty body.
  size_t last = text.rfind(rule);
  std::string body = last == std::string::npos ? "" : text.substr(0, last);
  r.counts = last == std::string::npos ? text : text.substr(last + rule.size());
  size_t f = body.find(rule + "FAILURES\n" + rule);
  if (f != std::string::npos) {
    // Skips both dashed lines and the heading between them: 81 characters each with their newline,
    // plus 9 for "FAILURES\n", 171 in all. The failures must be taken out before body is shortened
    // to the part ahead of them.
    r.failures = Blocks(body.substr(f + 2 * rule.size() + 9), true);
    body = body.substr(0, f);
  } else if (body.size() >= rule.size() && body.compare(body.size() - rule.size(), rule.size(), rule) == 0) {
    // Without a failures section the body may still end in a dashed line, which would otherwise
    // stick to the last result block.
    body.resize(body.size() - rule.size());
  }
  r.results = Blocks(body, false);
  return r;
}

void ExpectSameBlocks(const std::string& ours, const std::string& theirs) {
  Report a = Split(ours), b = Split(theirs);
  EXPECT_EQ(a.results, b.results);
  EXPECT_EQ(a.failures, b.failures);
  EXPECT_EQ(a.counts, b.counts);
  // Two reports that could not be split would agree on their empty parts, so equality alone proves
  // too little. These checks demand that something was really compared.
  EXPECT_FALSE(a.counts.empty());
  EXPECT_FALSE(a.results.empty());
}

// Turns the JSON array into a set of objects, so the order of results is ignored. Durations are
// dropped and an error is reduced to its code, since message and position may differ between the
// engines.
Value NormalizedJSON(const std::string& text) {
  auto v = ParseJSONValue(text);
  EXPECT_TRUE(v.ok());
  std::vector<Term> out;
  for (const auto& t : v->Elems()) {
    std::vector<std::pair<Term, Term>> items;
    for (const auto& [k, x] : t.value.Items()) {
      if (k.value.Str() == "duration") continue;
      if (k.value.Str() == "error") {
        items.emplace_back(k, *x.value.Get(Value::String("code")));
        continue;
      }
      items.emplace_back(k, x);
    }
    out.emplace_back(Value::Object(std::move(items)));
  }
  return Value::Set(std::move(out));
}

TEST(Tester, ReportsMatchReference) {
  auto results = RunFixture();
  ExpectSameBlocks(PrettyReport(results, false), Slurp("testdata/tester/golden/opa_plain.txt"));
  ExpectSameBlocks(PrettyReport(results, true), Slurp("testdata/tester/golden/opa_verbose.txt"));
  EXPECT_EQ(NormalizedJSON(JSONReport(results)), NormalizedJSON(Slurp("testdata/tester/golden/opa.json")));
}

// Parameterised tests (testdata/tester/cases) against the reference's
// reports; the explanations of failures are left out (no tracing).
TEST(Tester, CasesMatchReference) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator("testdata/tester/cases"))
    files[e.path().filename().string()] = Slurp(e.path());
  Runner r;
  InMemoryStore store;
  r.SetModules(Parse(files, RegoVersion::V1)).SetStore(&store);
  auto results = r.Run(tarqo::Background());
  ASSERT_TRUE(results.ok()) << results.error().Message();
  ExpectSameBlocks(PrettyReport(*results, false), Slurp("testdata/tester/golden/opa_cases_plain.txt"));
  // ExpectSameBlocks would compare the failure explanations as well, so the verbose reports are
  // split here and just their results and counts are checked.
  Report verbose = Split(PrettyReport(*results, true));
  Report want = Split(Slurp("testdata/tester/golden/opa_cases_verbose.txt"));
  EXPECT_EQ(verbose.results, want.results);
  EXPECT_EQ(verbose.counts, want.counts);
  EXPECT_EQ(NormalizedJSON(JSONReport(*results)), NormalizedJSON(Slurp("testdata/tester/golden/opa_cases.json")));
}

// The first two tests would need 100 million numbers and 25 million loop rounds, far beyond 50 ms.
// One spends its time inside a single builtin call, the other in evaluation steps, so both have to
// notice the deadline.
TEST(Tester, DeadlineEndsATestAsAnError) {
  auto mods = Parse({{"slow_test.rego", R"(package slow

test_range if count(numbers.range(1, 100000000)) == 0

test_loop if count([1 | some i in numbers.range(1, 5000); some j in numbers.range(1, 5000)]) == 0

test_fast if true
)"}},
                    RegoVersion::V1);
  Runner r;
  r.SetModules(std::move(mods)).SetTimeout(std::chrono::milliseconds(50));
  auto start = std::chrono::steady_clock::now();
  auto results = r.Run(tarqo::Background());
  ASSERT_TRUE(results.ok());
  // The bound lies below the default deadline of 5 s, so a run that ignored SetTimeout and waited
  // for the default would not pass.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ASSERT_EQ(results->size(), 3u);
  for (int i = 0; i < 2; i++) {
    const Result& t = (*results)[static_cast<size_t>(i)];
    ASSERT_TRUE(t.error) << t.name;
    const auto* ee = tarqo::As<EvalError>(t.error);
    ASSERT_NE(ee, nullptr) << t.error.Message();
    EXPECT_EQ(ee->code, kEvalCancelErr);
    EXPECT_NE(PrettyReport(*results, false).find("data.slow." + t.name + ": ERROR ("), std::string::npos);
  }
  EXPECT_EQ((*results)[0].error.Message(),
            "eval_cancel_error: numbers.range: timed out before generating all numbers in range");
  // The quick test still passes after two timeouts, which shows that the deadline belongs to each
  // test and not to the whole run.
  EXPECT_TRUE((*results)[2].Pass());
}

// Tests of a few thousand terms pass and fail as the reference's do, traced
// or not, on the smallest thread stack.
TEST(Tester, LongTests) {
  std::string sum;
  // Builds 3000 ones joined by 2999 plus signs. The sum is 3000, so test_sum passes, and test_off,
  // which compares it with 2999, must fail without an error.
  for (int i = 0; i < 3000; i++) sum += i ? " + 1" : "1";
  auto mods = Parse({{"long_test.rego", "package t\n\ntest_sum if { " + sum + " == 3000 }\n\ntest_off if { " + sum +
                                            " == 2999 }\n"}},
                    RegoVersion::V1);
  for (bool traced : {false, true}) {
    std::optional<tarqo::Result<std::vector<Result>>> results;
    ::tarqo::testing::OnStack(::tarqo::testing::kSmallStack, [&] {
      // Compiling, running and destroying the runner happen on the small stack; the modules were
      // parsed before, on the normal one. SetModules takes its map by value, so mods can serve
      // both rounds.
      Runner r;
      r.SetModules(mods).EnableTracing(traced);
      results.emplace(r.Run(tarqo::Background()));
    });
    ASSERT_TRUE(results->ok()) << (*results).error().Message();
    ASSERT_EQ((*results)->size(), 2u);
    for (const Result& t : **results) {
      EXPECT_FALSE(t.error) << t.name << ": " << t.error.Message();
      EXPECT_EQ(t.Pass(), t.name == "test_sum") << t.name;
    }
  }
}

TEST(Tester, ModuleLoaderAndVersionZero) {
  // v0 syntax as the system runs it; the library comes from the loader.
  auto mods = Parse({{"t_test.rego", "package t\n\ntest_lib { data.lib.double(2) == 4 }\n"}}, RegoVersion::V0);
  int calls = 0;
  Runner r;
  r.SetModules(std::move(mods)).SetDefaultRegoVersion(RegoVersion::V0);
  r.SetModuleLoader([&](const std::map<std::string, Module>& have) -> tarqo::Result<std::map<std::string, Module>> {
    calls++;
    // The loader is asked again after it has supplied something. The first call sees just
    // t_test.rego and returns the library; the second finds lib.rego and returns an empty map,
    // which ends the loading. That gives the two calls checked below.
    if (have.count("lib.rego")) return std::map<std::string, Module>{};
    ParserOptions po;
    po.version = RegoVersion::V0;
    auto m = ParseModule("lib.rego", "package lib\ndouble(x) = y { y := x * 2 }\n", po);
    if (!m.ok()) return m.error();
    return std::map<std::string, Module>{{"lib.rego", *m}};
  });
  auto results = r.Run(tarqo::Background());
  ASSERT_TRUE(results.ok()) << results.error().Message();
  ASSERT_EQ(results->size(), 1u);
  EXPECT_TRUE((*results)[0].Pass());
  EXPECT_EQ(calls, 2);

  // A loader failure is the run's failure, before any test.
  Runner bad;
  bad.SetModules(Parse({{"t_test.rego", "package t\ntest_x if true\n"}}, RegoVersion::V1));
  bad.SetModuleLoader([](const std::map<std::string, Module>&) -> tarqo::Result<std::map<std::string, Module>> {
    return tarqo::Error::New("loader broke");
  });
  auto failed = bad.Run(tarqo::Background());
  ASSERT_FALSE(failed.ok());
  // The loader's error comes back with its message unchanged, with no prefix added by the runner.
  EXPECT_EQ(failed.error().Message(), "loader broke");
}

TEST(Tester, RunPatternAndCoverageTracer) {
  struct Count : Tracer {
    int enters = 0;
    void Trace(const TraceEvent& e) override {
      // The query around a test is entered too, but without a rule, so the filter counts rule
      // entries alone. A count of 1 then proves that test_a was not evaluated at all, and not
      // merely left out of the results.
      if (e.op == TraceOp::Enter && e.rule) enters++;
    }
  } count;
  Runner r;
  r.SetModules(Parse({{"t_test.rego", "package t\ntest_a if true\ntest_b if true\n"}}, RegoVersion::V1));
  r.SetRunPattern("test_b$").SetCoverageTracer(&count);
  auto results = r.Run(tarqo::Background());
  ASSERT_TRUE(results.ok());
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ((*results)[0].name, "test_b");
  EXPECT_EQ(count.enters, 1);

  Runner bad;
  // An unclosed group is no valid RE2 pattern, and the run fails on it even with no modules to
  // test.
  bad.SetModules({}).SetRunPattern("(");
  EXPECT_FALSE(bad.Run(tarqo::Background()).ok());
}

// trace() notes stand in the explanation of a failure, as the reference
// prints them.
TEST(Tester, NotesExplainFailures) {
  Runner r;
  r.SetModules(Parse({{"e_test.rego", "package e\n\nt if true\n\ntest_note if {\n  trace(\"hello\")\n  not t\n}\n"}},
                     RegoVersion::V1))
      .EnableTracing(true);
  auto results = r.Run(tarqo::Background());
  ASSERT_TRUE(results.ok()) << results.error().Message();
  std::string report = NoDurations(PrettyReport(*results, true));
  // Rule t is true, so "not t" is the expression that fails. The row numbers are those of the
  // inline module, and each trace line ends in two spaces that belong to the expected text.
  EXPECT_NE(report.find("data.e.test_note: FAIL (D)\n\n"
                        "  query:1             Enter data.e.test_note = _  \n"
                        "  e_test.rego:5       | Enter data.e.test_note  \n"
                        "  e_test.rego:6       | | Note \"hello\"  \n"
                        "  e_test.rego:7       | | Fail not data.e.t  \n"
                        "  query:1             | Fail data.e.test_note = _  \n"),
            std::string::npos)
      << report;

  // A comprehension is entered as a query of its own, its locals named.
  Runner c;
  // Neither 1 nor 2 is above 5, so xs is empty and the count check fails, which is what makes the
  // trace appear in the report.
  c.SetModules(Parse({{"c_test.rego", "package c\n\ntest_compr if {\n  xs := [v | some v in [1, 2]; v > 5]\n"
                                      "  count(xs) > 0\n}\n"}},
                     RegoVersion::V1))
      .EnableTracing(true);
  auto cr = c.Run(tarqo::Background());
  ASSERT_TRUE(cr.ok()) << cr.error().Message();
  report = PrettyReport(*cr, true);
  // The expected text stops at the bracket, so what stands inside it is not pinned.
  EXPECT_NE(report.find("  c_test.rego:4       | | Enter __local0__ = [1, 2]; v = __local0__["), std::string::npos)
      << report;
  EXPECT_NE(report.find("  c_test.rego:4       | | | Fail gt(v, 5)  \n"), std::string::npos) << report;
}

TEST(Tester, EmptyReports) {
  // With no results the plain report lacks even the counts, while the JSON report is still a valid
  // array.
  EXPECT_EQ(PrettyReport({}, false), "");
  EXPECT_EQ(JSONReport({}), "[]\n");
}

// Many tests run on several threads; a tracer keeps them to one. Both ways
// must give the same reports, in the same order.
TEST(Tester, ParallelRunsReportAsOneByOne) {
  struct Quiet : Tracer {
    void Trace(const TraceEvent&) override {}
  };
  std::map<std::string, std::string> files;
  for (int i = 0; i < 30; i++) {
    std::string n = std::to_string(i);
    // Each module yields the same mix. With limit 3 both definitions of c hold, giving the values
    // 1 and 2, and this conflict makes test_error an error. The division by zero merely fails its
    // test, case "b" fails beside case "a", and the second test_twice fails under its own name.
    files["t" + n + "_test.rego"] = "package t" + n + R"(

test_pass if data.base.limit == 3
test_fail if input.x == )" + n + R"(
test_output if {
	print("in", )" + n + R"()
	1 / 0 == 0
}
c := 1 if data.base.limit == 3
c := 2 if data.base.limit > 2
test_error if c == 1
todo_test_later if false
test_cases[name] if {
	some name in ["a", "b"]
	name == "a"
}
test_twice if true
test_twice if false
)";
  }
  auto run = [&](bool serial) {
    Quiet q;
    Runner r;
    InMemoryStore store(*ParseJSONValue(R"({"base": {"limit": 3}})"));
    r.SetModules(Parse(files, RegoVersion::V1)).SetStore(&store).EnableTracing(true);
    if (serial) r.SetCoverageTracer(&q);
    auto results = r.Run(tarqo::Background());
    EXPECT_TRUE(results.ok()) << results.error().Message();
    if (!results.ok()) return std::string();
    for (auto& res : *results) res.duration = tarqo::Duration(res.skip ? 0 : 1500);
    return PrettyReport(*results, true) + JSONReport(*results);
  };
  std::string serial = run(true);
  // One error per module makes 30. Checking the count first ensures that the comparison below
  // covers reports with real content and not two equally empty ones.
  EXPECT_NE(serial.find("ERROR: 30/"), std::string::npos) << serial;
  EXPECT_EQ(run(false), serial);
}

}  // namespace
}  // namespace rego::tester
