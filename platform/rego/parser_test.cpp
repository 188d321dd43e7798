/*
 * Feeds short snippets to ParseModule under a fixed package line and checks the first reported
 * error against a table. Each row states the language version, the snippet and the exact position
 * and text expected. A single loop runs the table and goes on after a failing row, so one run
 * shows every mismatch.
 */
#include "rego/parser.h"

#include <gtest/gtest.h>

#include "rego/format.h"
#include "utils/ferrors/ferrors.h"

namespace rego {
namespace {

// The first error of each snippet (parsed as the body of "package a\n\n"),
// as the reference parser reports it: row, column and message. A row of 0
// means the snippet parses.
struct ErrorCase {
  // Selects the grammar. Several V0 rows use if, contains, in or every without importing them and
  // expect a hint that names the missing import.
  RegoVersion version;
  const char* src;
  // Counted in the whole module, so a one-line snippet sits on row 3, after the package line and
  // the blank line.
  int row;
  // Counted from 1 within the snippet's line. Errors at the end of the input use column 0 on row
  // 4, because the test appends a newline to the snippet.
  int col;
  // Compared in full, hints included; not looked at when row is 0.
  const char* message;
};

// Covers stray tokens, unfinished constructs, imports, default rules, scanner errors and the
// version differences between V0 and V1.
TEST(ParserTest, ErrorTable) {
  // To work out a position, count characters from 1: in "p := {1, 2: 3}" the brace is at 6, the 2
  // at 10 and the refused colon at 11. In "p := 1 x" the rule is complete after the 1, so x at
  // column 8 is taken as the start of another rule and fails as a rule name.
  const ErrorCase cases[] = {
      {RegoVersion::V1, "p := )", 3, 6, "unexpected ) token"},
      {RegoVersion::V1, "p := ]", 3, 6, "unexpected ] token"},
      {RegoVersion::V1, "p := =", 3, 6, "unexpected eq token"},
      {RegoVersion::V1, "p := /", 3, 6, "unexpected div token"},
      {RegoVersion::V1, "p := -", 4, 0, "unexpected eof token: expected number"},
      {RegoVersion::V1, "p := 1 x", 3, 8, "var cannot be used for rule name"},
      {RegoVersion::V1, "p := not", 3, 6, "unexpected not keyword"},
      {RegoVersion::V1, "p if { x := }", 3, 13, "unexpected } token"},
      {RegoVersion::V1, "p if { x = 1 2 }", 3, 14, "unexpected number token: expected \\n or ; or }"},
      {RegoVersion::V1, "p if { 1 }  }", 3, 13, "unexpected } token"},
      {RegoVersion::V1, "p := `a` `b`", 3, 10, "string cannot be used for rule name"},
      {RegoVersion::V1, "p := {1, 2: 3}", 3, 11, "unexpected : token: expected \",\" or \"}\""},
      {RegoVersion::V1, "p := {", 4, 0, "unexpected eof token"},
      {RegoVersion::V1, "import input.x as", 4, 0, "unexpected eof token: expected var"},
      {RegoVersion::V1, "import foo.bar", 3, 8, "unexpected import path, must begin with one of: {data, future, input, rego}, got: foo (hint: if this is unexpected, try updating OPA)"},
      {RegoVersion::V1, "package b", 3, 1, "unexpected package"},
      {RegoVersion::V1, "default p := x", 3, 1, "illegal default rule (value cannot contain var)"},
      {RegoVersion::V1, "default p := input.x", 3, 1, "illegal default rule (value cannot contain ref)"},
      {RegoVersion::V1, "default p := f(1)", 3, 1, "illegal default rule (value cannot contain call)"},
      {RegoVersion::V1, "default f(1) := 1", 3, 1, "illegal default rule (arguments cannot contain number)"},
      {RegoVersion::V1, "default p contains 1", 3, 1, "illegal default rule (must have a value)"},
      {RegoVersion::V1, "p[1", 4, 0, "unexpected eof token: expected ["},
      {RegoVersion::V1, "p = 1 = 2", 3, 7, "unexpected eq token"},
      {RegoVersion::V1, "some x", 3, 1, "'some' declarations cannot be used for rule head"},
      {RegoVersion::V1, "p := [1 | ]", 3, 11, "found empty body"},
      {RegoVersion::V1, "p if { not some x }", 3, 12, "unexpected some keyword: illegal negation of 'some'"},
      {RegoVersion::V1, "p if { not every x in y { true } }", 3, 12, "unexpected every keyword: illegal negation of 'every'"},
      {RegoVersion::V1, "p if { x with }", 3, 15, "unexpected } token: expected ident"},
      {RegoVersion::V1, "p if { x with 1 as 2 }", 3, 15, "unexpected number token: expected ident"},
      {RegoVersion::V1, "p if { x with y }", 3, 17, "unexpected } token: expected as keyword"},
      {RegoVersion::V1, "p if { some }", 3, 13, "unexpected } token: expected var"},
      {RegoVersion::V1, "p if { some 1 }", 3, 13, "unexpected number token: expected var"},
      {RegoVersion::V1, "p if { every x { true } }", 3, 16, "unexpected { token: expected `x[, y] in xs { ... }` expression"},
      {RegoVersion::V1, "p if { every x in y }", 3, 21, "unexpected } token: missing body"},
      {RegoVersion::V1, "p if { f(x }", 3, 12, "unexpected } token: expected \",\" or \")\""},
      {RegoVersion::V1, "p if { x[1 }", 3, 12, "unexpected } token: expected ["},
      {RegoVersion::V1, "p if { [x | ] }", 3, 13, "found empty body"},
      {RegoVersion::V1, "import data.x as 1", 3, 18, "unexpected number token: expected var"},
      {RegoVersion::V1, "p { true }", 3, 1, "`if` keyword is required before rule body"},
      {RegoVersion::V1, "p[x] { x = 1 }", 3, 1, "`if` keyword is required before rule body"},
      {RegoVersion::V1, "p := \"abc", 3, 6, "non-terminated string"},
      {RegoVersion::V1, "p := \"a\\qb\"", 3, 6, "illegal escape sequence"},
      {RegoVersion::V1, "p := 1e", 3, 6, "expected exponent"},
      {RegoVersion::V1, "p := ~", 3, 6, "illegal token"},
      {RegoVersion::V1, "p := 1 ! 2", 3, 8, "illegal ! character"},
      {RegoVersion::V1, "p := 01", 3, 6, "unexpected number token: expected number without leading zero"},
      {RegoVersion::V1, "p := 1.5.3", 3, 6, "illegal ref (head cannot be number)"},
      {RegoVersion::V1, "p := x.1", 3, 8, "unexpected number token: expected identifier"},
      {RegoVersion::V1, "p := 1_0", 3, 6, "illegal number format"},
      {RegoVersion::V1, "else := 1", 3, 1, "unexpected else keyword"},
      {RegoVersion::V1, "x = 1", 0, 0, ""},
      {RegoVersion::V1, "1 + 2", 3, 1, "rule name conflicts with built-in function"},
      {RegoVersion::V1, "p := x.y.", 4, 0, "unexpected whitespace token: expected identifier"},
      {RegoVersion::V0, "p contains x if { x := 1 }", 3, 1, "var cannot be used for rule name (hint: `import future.keywords.contains` for `p contains x` rules)"},
      {RegoVersion::V0, "p if { true }", 3, 1, "var cannot be used for rule name (hint: `import future.keywords.if` for `p if { ... }` rules)"},
      {RegoVersion::V0, "p { x in [1] }", 3, 7, "unexpected identifier token: expected \\n or ; or } (hint: `import future.keywords.in` for `x in xs` expressions)"},
      {RegoVersion::V0, "p { every x in [1] { x } }", 3, 11, "unexpected identifier token: expected \\n or ; or } (hint: `import future.keywords.every` for `every x in xs { ... }` expressions)"},
      {RegoVersion::V0, "p := 1 if true", 3, 8, "var cannot be used for rule name (hint: `import future.keywords.if` for `p if { ... }` rules)"},
  };
  for (const auto& c : cases) {
    // All rows share the assertions below, so the snippet has to be attached to a failure to tell
    // which row it came from.
    SCOPED_TRACE(c.src);
    ParserOptions opts;
    opts.version = c.version;
    // The prefix fixes the row offset and the final newline fixes where end-of-input errors land.
    // Changing either one shifts the expected positions in the table.
    auto m = ParseModule("s.rego", std::string("package a\n\n") + c.src + "\n", opts);
    if (c.row == 0) {
      EXPECT_TRUE(m.ok()) << m.error().Message();
      continue;
    }
    // A fatal assertion here would leave the test at the first wrong row; recording the failure
    // and continuing keeps the other rows running.
    if (m.ok()) {
      ADD_FAILURE() << "parses, but the reference refuses it";
      continue;
    }
    // The error may carry another payload or an empty list. Both are ruled out before errors[0] is
    // read, and the plain message is shown in their place.
    const AstErrors* errs = tarqo::As<AstErrors>(m.error());
    if (!errs || errs->errors.empty()) {
      ADD_FAILURE() << "no positions: " << m.error().Message();
      continue;
    }
    // Later errors are not compared, so a change in how the parser recovers does not break a row
    // as long as its first error stays the same.
    const AstError& e = errs->errors[0];
    EXPECT_EQ(e.code, "rego_parse_error");
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.loc.Row(), c.row);
    EXPECT_EQ(e.loc.Col(), c.col);
    // The name given to ParseModule has to come back in the error's location.
    EXPECT_EQ(e.loc.File(), "s.rego");
  }
}

}  // namespace
}  // namespace rego
