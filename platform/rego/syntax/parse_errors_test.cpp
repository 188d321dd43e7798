// Parse errors of hostile texts stay few and small.
#include <gtest/gtest.h>

#include <string>

#include "rego/syntax/parser.h"
#include "utils/ferrors/ferrors.h"
#include "utils/utf8.h"

namespace rego {
namespace {

std::vector<AstError> ParseErrors(const std::string& body) {
  auto m = ParseModule("s.rego", "package a\n\n" + body + "\n");
  if (m.ok()) return {};
  const AstErrors* errs = tarqo::As<AstErrors>(m.error());
  return errs ? errs->errors : std::vector<AstError>{};
}

// A term that fails inside parentheses is one error, not one more for each
// parenthesis around it (the reference reports all of them: 12,500 for the
// first text below, each with its line of 98 KB; 3 and 5 for the others).
TEST(ParseErrorsTest, OneErrorForAFailedTermInParentheses) {
  std::string deep = "p := ";
  for (int i = 0; i < 16384; i++) deep += "1 + (";
  deep += "1" + std::string(16384, ')');
  struct Case {
    std::string body;
    size_t errors;
    int col;
    const char* message;
  } cases[] = {
      {deep, 1, 62506, "max parsing recursion depth exceeded"},
      {"p := 1 + (1 + (1 + (1 2)))", 1, 23, "non-terminated expression"},
      // The array and the rule add theirs, as in the reference.
      {"p := [1 + (1 + (1 + (1 2)))]", 3, 24, "non-terminated expression"},
  };
  for (const auto& c : cases) {
    auto errs = ParseErrors(c.body);
    ASSERT_EQ(errs.size(), c.errors) << c.body.substr(0, 40);
    EXPECT_EQ(errs[0].message, c.message);
    EXPECT_EQ(errs[0].loc.Row(), 3);
    EXPECT_EQ(errs[0].loc.Col(), c.col);
  }
}

// Of a long line, the details show the part around the error, cut between
// characters, with "..." where it is cut and the index moved with it.
TEST(ParseErrorsTest, LongLinesAreCutAroundTheError) {
  std::string items;
  for (int i = 0; i < 300; i++) items += "\"\xC3\xA9\", ";
  struct Case {
    std::string body;
    bool cutBefore, cutAfter;
    std::string at;  // the text at the index
  } cases[] = {
      {"p := [" + items + ")", true, false, ")"},
      {"p := ) + [" + items + "]", false, true, ") + ["},
      {"p := [" + items + ") " + items, true, true, ") \""},
      {"p := )", false, false, ")"},
  };
  for (const auto& c : cases) {
    auto errs = ParseErrors(c.body);
    ASSERT_FALSE(errs.empty()) << c.body.substr(0, 40);
    const AstError& e = errs[0];
    const std::string& line = e.detailLine;
    EXPECT_LE(line.size(), 256u + 6);
    EXPECT_TRUE(tarqo::utf8::Valid(line)) << line;
    EXPECT_EQ(line.starts_with("..."), c.cutBefore) << line;
    EXPECT_EQ(line.ends_with("...") && line.size() > 3, c.cutAfter) << line;
    ASSERT_GE(e.detailIdx, 0);
    EXPECT_EQ(line.substr(static_cast<size_t>(e.detailIdx), c.at.size()), c.at) << line;
  }
}

}  // namespace
}  // namespace rego
