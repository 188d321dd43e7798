/*
 * Runs one passing policy test under a CoverageTracer and checks the report's ranges, line counts
 * and percentages, then its JSON text. The policy holds a rule that the test reaches and a
 * function that it never calls, so both sides of the report have content.
 */
#include "rego/tester/coverage.h"

#include <gtest/gtest.h>

#include "rego/syntax/parser.h"
#include "rego/tester/tester.h"

namespace rego {
namespace {

// Each range is followed by a space, hence the trailing space in the expected strings.
std::string Ranges(const std::vector<CoverageRange>& rs) {
  std::string s;
  for (const auto& r : rs)
    s += std::to_string(r.start.row) + ":" + std::to_string(r.start.col) + "-" + std::to_string(r.end.row) + ":" +
         std::to_string(r.end.col) + " ";
  return s;
}

TEST(Coverage, TestRunCoversWhatItEvaluated) {
  const std::string policy = R"(package y

allow if {
	input.user == "alice"
	input.action == "read"
}

f(x) := y if {
	y := x * 2
}
)";
  const std::string tests = R"(package y

test_allow if {
	allow with input as {"user": "alice", "action": "read"}
}
)";
  std::map<std::string, Module> mods;
  for (const auto& [name, text] : {std::pair{"y.rego", policy}, std::pair{"y_test.rego", tests}}) {
    auto m = ParseModule(name, text);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    mods[name] = std::move(*m);
  }
  CoverageTracer cov;
  tester::Runner r;
  r.SetModules(std::move(mods)).SetCoverageTracer(&cov);
  auto results = r.Run(tarqo::Background());
  ASSERT_TRUE(results.ok());
  ASSERT_EQ(results->size(), 1u);
  EXPECT_TRUE((*results)[0].Pass());

  // The modules were moved into the runner, so the report is taken over the compiler's own copy.
  CoverageReport rep = cov.Report(r.GetCompiler()->Modules());
  const FileCoverage& y = rep.files.at("y.rego");
  // The allow rule's head and body are covered; the function is not.
  EXPECT_EQ(Ranges(y.covered), "3:1-3:6 4:2-4:23 5:2-5:24 ");
  // A tab counts as one column: `y := x * 2` starts at column 2 and its ten characters end at 12.
  EXPECT_EQ(Ranges(y.notCovered), "8:1-8:10 9:2-9:12 ");
  EXPECT_EQ(y.coveredLines, 3);
  EXPECT_EQ(y.notCoveredLines, 2);
  EXPECT_DOUBLE_EQ(y.coverage, 60.0);
  EXPECT_EQ(rep.files.at("y_test.rego").coverage, 100.0);
  // The test file adds its two covered rows to the three of y.rego, giving 5 of 7 lines, or 71.43
  // percent.
  EXPECT_EQ(rep.coveredLines, 5);
  EXPECT_EQ(rep.notCoveredLines, 2);

  std::string json = rep.JSON();
  EXPECT_NE(json.find("\"coverage\": 71.42857142857143"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("not_covered": [
        {
          "start": {
            "row": 8,
            "col": 1
          },
          "end": {
            "row": 8,
            "col": 10
          }
        },)"),
            std::string::npos)
      << json;
  // A fully covered file reports no not-covered members.
  size_t t = json.find("\"y_test.rego\"");
  ASSERT_NE(t, std::string::npos);
  // With an indent of two, a file's object closes at four spaces, so this cuts out just that
  // file's member.
  std::string block = json.substr(t, json.find("\n    }", t) - t);
  // The search also matches not_covered_lines, so both members have to be missing.
  EXPECT_EQ(block.find("not_covered"), std::string::npos) << block;
  EXPECT_NE(block.find("\"coverage\": 100"), std::string::npos) << block;
}

}  // namespace
}  // namespace rego
