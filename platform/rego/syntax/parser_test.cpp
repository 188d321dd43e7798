/*
 * Checks the Rego parser through its public entry points, from whole modules down to single terms.
 * Snippets are mostly kept in tables: a loop wraps a row in a small package, parses it and
 * compares the outcome, down to the row, column and wording of the first error. Other tests look
 * into the parsed module for annotations, locations, expression counts and rule heads, or compare
 * modules through their formatted text. Failures are read by casting the error to AstErrors, so a
 * test first makes sure that the parse failed and that the cast gave a payload. There is no shared
 * fixture; a test builds its own input and options.
 */
#include "rego/syntax/parser.h"

#include <gtest/gtest.h>

#include <string>

#include "rego/syntax/format.h"
#include "utils/ferrors/ferrors.h"

namespace rego {
namespace {

// The first error of each snippet (parsed as the body of "package a\n\n"),
// as the reference parser reports it: row, column and message. A row of 0
// means the snippet parses.
struct ErrorCase {
  // Syntax version the snippet is parsed with. It matters even for errors: `p if { true }` is
  // refused in v0 with a hint to import the keyword, while v1 accepts `if` without an import.
  RegoVersion version;
  // Borrowed pointer. For the generated snippets it points into a std::string local to the test,
  // so those strings must outlive the table and stay unmodified after c_str() is taken.
  const char* src;
  // Counted in the whole text, where the package line and a blank line come first, so a one-line
  // snippet sits on row 3. Real rows start at 1, which leaves 0 free to mean success.
  int row;
  // Starts at 1 for a character on the line. Input that ends too early is reported at column 0 of
  // the row after the snippet, because a newline is appended: `p := {` gives 4, 0.
  int col;
  // Compared as a whole string, hints included, so a changed wording in the parser needs the same
  // change here. It is left empty, and is not looked at, when the row is 0.
  const char* message;
};

TEST(ParserTest, ErrorTable) {
  // Parentheses nest 12,499 deep; in the 12,500th the term is refused.
  const std::string deepest = "p := " + std::string(12499, '(') + "1" + std::string(12499, ')');
  // The 12,500 parentheses fill columns 6 to 12505 after `p := `, so the refused `1` stands in
  // column 12506.
  const std::string deeper = "p := " + std::string(12500, '(') + "1" + std::string(12500, ')');
  // Around logical expressions they nest much deeper.
  const std::string logical =
      "import future.keywords.or\np if " + std::string(50000, '(') + "input.a or input.b" + std::string(50000, ')');
  // Each operator of a chain nests one level deeper: a sum of 99,994 terms
  // is the longest; of one more, the last term is refused, as is the first
  // factor of the last product in a sum of products.
  auto chain = [](int n, const std::string& term, const char* op) {
    // Joins n terms with n - 1 operators. The first term is written before the loop, which is why
    // counting starts at 1.
    std::string s = "p := " + term;
    for (int i = 1; i < n; i++) s += op + term;
    return s;
  };
  // The first term is in column 6 and every further ` + 1` adds 4 columns, so term 99,995 of the
  // longer sum is at 6 + 4 * 99994 = 399982.
  const std::string longestSum = chain(99994, "1", " + "), longerSum = chain(99995, "1", " + ");
  // One product with its joining ` + ` takes 8 columns, so the last of the 99,995 products starts
  // at 6 + 8 * 99994 = 799958. That is its first factor, where the error is expected.
  const std::string products = chain(99995, "1 * 1", " + ");
  // Composites, calls and refs share the same budget, charged per level:
  // 2 for an array or set, 3 for an object, 10 for a call, 9 for a ref's key.
  // The deepest is accepted; one more is refused at its bracket, or at the
  // innermost term.
  auto nest = [](int n, const std::string& open, const std::string& inner, const std::string& close) {
    // Wraps inner in n pairs of open and close. With the 5 columns of `p := ` in front, inner
    // lands in column 5 + n * (length of open) + 1, from which the expected columns in the table
    // follow.
    std::string s = "p := ";
    for (int i = 0; i < n; i++) s += open;
    s += inner;
    for (int i = 0; i < n; i++) s += close;
    return s;
  };
  // 49,996 levels at 2 each charge 99,992. One more level is refused at its own bracket, which is
  // character 5 + 49997 = 50002, and not at the `1` behind it.
  const std::string arrays = nest(49996, "[", "1", "]"), deeperArrays = nest(49997, "[", "1", "]");
  // Sets cost the same as arrays and also open with one character, so both the limit and the error
  // column match those of the arrays.
  const std::string sets = nest(49996, "{", "1", "}"), deeperSets = nest(49997, "{", "1", "}");
  // 33,330 levels at 3 each charge 99,990. One opening is 6 characters long, so with 33,331 of
  // them the innermost `1` is in column 5 + 6 * 33331 + 1 = 199992, where the error is expected.
  const std::string objects = nest(33330, "{\"a\": ", "1", "}"), deeperObjects = nest(33331, "{\"a\": ", "1", "}");
  // 9,999 calls at 10 each charge 99,990; the 10,000th goes too far. Its argument follows 10,000
  // openings of 4 characters, in column 5 + 40000 + 1 = 40006.
  const std::string calls = nest(9999, "abs(", "1", ")"), deeperCalls = nest(10000, "abs(", "1", ")");
  // 11,110 keys at 9 each charge 99,990. In the refused text the innermost `0` follows 11,111
  // openings of 8 characters, in column 5 + 88888 + 1 = 88894.
  const std::string refs = nest(11110, "input.a[", "0", "]"), deeperRefs = nest(11111, "input.a[", "0", "]");
  // Braces after `not` are tried as bodies, then as operands: each once,
  // however deep they nest (the innermost here holds an operand).
  auto nots = [](int n, const std::string& inner) {
    // The import takes row 3, so the rule, and any error in it, is on row 4.
    std::string s = "import future.keywords\np if { ";
    for (int i = 0; i < n; i++) s += "not { ";
    s += inner;
    for (int i = 0; i < n; i++) s += " }";
    return s + " }";
  };
  // If both readings of a brace were tried again at every level, the work would double per level
  // and 3,000 levels would never finish. In notOperand the object's brace comes after 7 columns of
  // `p if { `, 3,000 times 6 of `not { ` and 4 of `not `, hence column 6 * 3000 + 12.
  const std::string notBodies = nots(3000, "false"), notOperand = nots(3000, "not {\"k\": 1}");
  // The message repeats the operand's text three times, so it has to change together with the
  // object that ends notOperand.
  const std::string notOperandError = "`{...}` in an operand position must contain expression(s), got: object (hint: write "
                                      "`not ({\"k\": 1})` to negate the value, or `not {{\"k\": 1}}` for a body holding it)";
  // Most rows pin the position of the offending token: in `p := )` the parenthesis is character 6
  // of row 3. Errors about a rule as a whole, such as a missing `if` or a bad default value, point
  // at column 1 where the rule starts. The generated pairs come as the deepest accepted text
  // followed by one level more.
  const ErrorCase cases[] = {
      {RegoVersion::V1, arrays.c_str(), 0, 0, ""},
      {RegoVersion::V1, deeperArrays.c_str(), 3, 50002, "max parsing recursion depth exceeded"},
      {RegoVersion::V1, sets.c_str(), 0, 0, ""},
      {RegoVersion::V1, deeperSets.c_str(), 3, 50002, "max parsing recursion depth exceeded"},
      {RegoVersion::V1, objects.c_str(), 0, 0, ""},
      {RegoVersion::V1, deeperObjects.c_str(), 3, 199992, "max parsing recursion depth exceeded"},
      {RegoVersion::V1, calls.c_str(), 0, 0, ""},
      {RegoVersion::V1, deeperCalls.c_str(), 3, 40006, "max parsing recursion depth exceeded"},
      {RegoVersion::V1, refs.c_str(), 0, 0, ""},
      {RegoVersion::V1, deeperRefs.c_str(), 3, 88894, "max parsing recursion depth exceeded"},
      {RegoVersion::V1, notBodies.c_str(), 0, 0, ""},
      {RegoVersion::V1, notOperand.c_str(), 4, 6 * 3000 + 12, notOperandError.c_str()},
      {RegoVersion::V1, longestSum.c_str(), 0, 0, ""},
      {RegoVersion::V1, longerSum.c_str(), 3, 6 + 4 * 99994, "max parsing recursion depth exceeded"},
      {RegoVersion::V1, products.c_str(), 3, 6 + 8 * 99994, "max parsing recursion depth exceeded"},
      {RegoVersion::V1, deepest.c_str(), 0, 0, ""},
      {RegoVersion::V1, logical.c_str(), 0, 0, ""},
      {RegoVersion::V1, deeper.c_str(), 3, 12506, "max parsing recursion depth exceeded"},
      {RegoVersion::V1, "p := )", 3, 6, "unexpected ) token"},
      // Numbers the reference refuses to read (see num::ReadRefusal).
      {RegoVersion::V1, "p := 1e30103", 3, 6, "number too big"},
      {RegoVersion::V1, "p if { x := -1e-40000 }", 3, 14, "number too big"},
      {RegoVersion::V1, "p := 1e-99999999999999999999", 3, 6, "unexpected number token: invalid float"},
      {RegoVersion::V1, "p := {1e30102: 1e-30103}", 0, 0, ""},
      {RegoVersion::V1, "p := ]", 3, 6, "unexpected ] token"},
      {RegoVersion::V1, "p := =", 3, 6, "unexpected eq token"},
      {RegoVersion::V1, "p := /", 3, 6, "unexpected div token"},
      {RegoVersion::V1, "p := -", 4, 0, "unexpected eof token: expected number"},
      {RegoVersion::V1, "p := -(1)", 3, 7, "unexpected ( token: expected number"},
      {RegoVersion::V1, "p := -\"a\"", 3, 7, "unexpected string token: expected number"},
      {RegoVersion::V1, "p := -null", 3, 7, "unexpected null keyword: expected number"},
      {RegoVersion::V1, "p := -abs(1)", 0, 0, ""},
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
      {RegoVersion::V1, "import data.x as input", 3, 18, "unexpected import alias, must not be a reserved name, got: input"},
      {RegoVersion::V0, "import input.x as data", 3, 19, "unexpected import alias, must not be a reserved name, got: data"},
      {RegoVersion::V1, "package b", 3, 1, "unexpected package"},
      {RegoVersion::V1, "default p := x", 3, 1, "illegal default rule (value cannot contain var)"},
      {RegoVersion::V1, "default p := input.x", 3, 1, "illegal default rule (value cannot contain ref)"},
      {RegoVersion::V1, "default p := f(1)", 3, 1, "illegal default rule (value cannot contain call)"},
      {RegoVersion::V1, "default f(1) := 1", 3, 1, "illegal default rule (arguments cannot contain number)"},
      {RegoVersion::V1, "default p contains 1", 3, 1, "illegal default rule (must have a value)"},
      {RegoVersion::V1, "p[1", 4, 0, "unexpected eof token: expected ["},
      {RegoVersion::V1, "p = 1 = 2", 3, 7, "unexpected eq token"},
      {RegoVersion::V1, "some x", 3, 1, "'some' declarations cannot be used for rule head"},
      {RegoVersion::V1, "not input.x", 3, 1, "negated expressions cannot be used for rule head"},
      {RegoVersion::V1, "input.x with input as 1", 3, 1, "expressions using with keyword cannot be used for rule head"},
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
      {RegoVersion::V1, "p if { every [x, y] in [[1, 2]] { x < y } }", 3, 33, "unexpected { token: expected value to be a variable"},
      {RegoVersion::V1, "p if { every [x, y] in [[1, 2]] }", 3, 33, "unexpected } token: expected value to be a variable"},
      {RegoVersion::V1, "p if { every [a], v in {[1]: 2} { v } }", 3, 33, "unexpected { token: expected key to be a variable"},
      {RegoVersion::V1, "p if { every [x], 1 in [1] { x } }", 3, 28, "unexpected { token: expected key to be a variable"},
      {RegoVersion::V1, "p if { every x, 1 in [1] { x } }", 3, 26, "unexpected { token: expected value to be a variable"},
      {RegoVersion::V1, "p if { every input in [1] { true } }", 3, 27, "unexpected { token: expected value to be a variable"},
      {RegoVersion::V1, "p if { every data, x in [1] { x } }", 3, 29, "unexpected { token: expected key to be a variable"},
      {RegoVersion::V1, "p if { every x.y in [1] { true } }", 3, 25, "unexpected { token: expected value to be a variable"},
      {RegoVersion::V1, "p if { every _, _ in [1] { true } }", 0, 0, ""},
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
    // All rows run through the same assertions, so a failure is told apart only by the snippet
    // printed with it.
    SCOPED_TRACE(c.src);
    ParserOptions opts;
    // The other options keep their defaults, so no list of built-in names is passed. The row `1 +
    // 2` must be refused as a built-in's name even so, since operators are known without a list.
    opts.version = c.version;
    // The two newlines after the package line fix the snippet at row 3, and the one at the end
    // puts end-of-input errors on the next row. Changing this wrapping shifts the expected
    // positions in the table.
    auto m = ParseModule("s.rego", std::string("package a\n\n") + c.src + "\n", opts);
    if (c.row == 0) {
      // The message is streamed only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(m.ok()) << m.error().Message();
      continue;
    }
    // Records the failure and goes on to the next row. An ASSERT would return from the test and
    // hide the results of the remaining rows.
    if (m.ok()) {
      ADD_FAILURE() << "parses, but the reference refuses it";
      continue;
    }
    // The cast gives null when the failure has another kind of payload. That is reported as its
    // own failure, before anything reads a position.
    const AstErrors* errs = tarqo::As<AstErrors>(m.error());
    if (!errs || errs->errors.empty()) {
      ADD_FAILURE() << "no positions: " << m.error().Message();
      continue;
    }
    // Later errors of the same snippet are not compared, so a row stays valid if the parser
    // reports more after the first.
    const AstError& e = errs->errors[0];
    EXPECT_EQ(e.code, "rego_parse_error");
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.loc.Row(), c.row);
    EXPECT_EQ(e.loc.Col(), c.col);
    EXPECT_EQ(e.loc.File(), "s.rego");
  }
}

// Error texts show the line without its leading tabs, the caret under the
// column in spaces, as the reference prints them.
TEST(ParserTest, ErrorDetailText) {
  // The tested line is put inside a rule body as row 4. The wanted text is the full printed error:
  // position, message, source line and caret line.
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {"\tx := )", "s.rego:4: rego_parse_error: unexpected ) token\n\tx := )\n\t     ^"},
      {"\t  \tx := )", "s.rego:4: rego_parse_error: unexpected ) token\n\t  \tx := )\n\t        ^"},
      {"x := )", "s.rego:4: rego_parse_error: unexpected ) token\n\tx := )\n\t     ^"},
  };
  for (const auto& c : cases) {
    // For the line tab, two spaces, tab, `x := )`, just the first tab is dropped. Three characters
    // and `x := ` then stand before the parenthesis, so the caret follows 8 spaces, the inner tab
    // counting as one.
    auto m = ParseModule("s.rego", std::string("package a\n\np if {\n") + c.line + "\n}\n");
    ASSERT_FALSE(m.ok()) << c.line;
    const AstErrors* errs = tarqo::As<AstErrors>(m.error());
    ASSERT_TRUE(errs && !errs->errors.empty()) << m.error().Message();
    EXPECT_EQ(errs->errors[0].String(), c.want) << c.line;
  }
}

}  // namespace
}  // namespace rego

namespace rego {
namespace {

TEST(ParserTest, MetadataAnnotations) {
  // The raw string starts right at its opening delimiter, so the first `# METADATA` is on row 1,
  // as checked below. Neither block names a scope: it has to come from what follows, the package
  // or the rule.
  const char* src = R"(# METADATA
# title: Storage rules
# description: Checks volumes
# organizations: [acme]
# related_resources:
# - https://example.com/docs
# - ref: https://example.com/more
#   description: more
# custom:
#   severity: high
#   tags: [a, b]
package lib.storage

# a plain comment
# METADATA
# title: Deny
# entrypoint: true
# authors:
# - Jane Doe <jane@example.com>
# schemas:
#   - input: schema.input
deny contains msg if { msg := "x" }

allow := true
)";
  auto m = ParseModule("a.rego", src);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  // The module's own list holds the package's block and the rule's block. The plain comment above
  // the second marker must not start or spoil a block.
  ASSERT_EQ(m->annotations.size(), 2u);
  const Annotations& pkg = *m->annotations[0];
  EXPECT_EQ(pkg.scope, AnnotationScope::Package);
  EXPECT_EQ(pkg.title, "Storage rules");
  EXPECT_EQ(pkg.description, "Checks volumes");
  EXPECT_EQ(pkg.organizations, std::vector<std::string>{"acme"});
  // Both spellings have to count as a resource: a bare link, and a map with `ref` and further keys
  // such as the description.
  ASSERT_EQ(pkg.relatedResources.size(), 2u);
  EXPECT_EQ(pkg.relatedResources[1].description, "more");
  // The free-form `custom` part is kept as compact JSON text, so the plain YAML words come out as
  // quoted strings.
  EXPECT_EQ(pkg.customJSON, R"({"severity":"high","tags":["a","b"]})");
  EXPECT_EQ(pkg.loc.Row(), 1);

  ASSERT_EQ(m->rules.size(), 2u);
  // The block is also attached to the rule right after it, and not to `allow` further down, whose
  // list is checked to be empty at the end.
  ASSERT_EQ(m->rules[0].annotations.size(), 1u);
  const Annotations& rule = *m->rules[0].annotations[0];
  EXPECT_EQ(rule.scope, AnnotationScope::Rule);
  EXPECT_EQ(rule.title, "Deny");
  EXPECT_TRUE(rule.entrypoint);
  ASSERT_EQ(rule.authors.size(), 1u);
  // An author given as one string is split into the name and the address between the angle
  // brackets, without the brackets or the space before them.
  EXPECT_EQ(rule.authors[0].name, "Jane Doe");
  EXPECT_EQ(rule.authors[0].email, "jane@example.com");
  ASSERT_EQ(rule.schemas.size(), 1u);
  // A schema entry is a one-pair map: its key becomes the path and its value the schema, both
  // parsed as references.
  EXPECT_EQ(RefString(rule.schemas[0].path), "input");
  EXPECT_EQ(RefString(rule.schemas[0].schema), "schema.input");
  EXPECT_TRUE(m->rules[1].annotations.empty());

  // A package scope on a rule is refused.
  auto bad = ParseModule("b.rego", "package p\n\n# METADATA\n# scope: package\nq := 1\n");
  ASSERT_FALSE(bad.ok());
  // The message also carries the position, so the wording is searched for inside it.
  EXPECT_NE(bad.error().Message().find("annotation scope 'package' must be applied to package"), std::string::npos)
      << bad.error().Message();
  // Broken YAML is a parse error at the block's first line.
  bad = ParseModule("c.rego", "package p\n\n# METADATA\n# title: [unclosed\nq := 1\n");
  ASSERT_FALSE(bad.ok());
  // The marker is on row 3, so row 4 is the first line of YAML. The YAML reader's own wording
  // after `yaml:` is left open.
  EXPECT_NE(bad.error().Message().find("c.rego:4: rego_parse_error: yaml:"), std::string::npos) << bad.error().Message();
}

// A byte-order mark at the start of a file is skipped and takes no column:
// the reference counts it (1:10 and 1:2 for these), which no editor shows.
// Formatting drops it, as `opa fmt` does.
TEST(ParserTest, ByteOrderMarkTakesNoColumn) {
  // Without the mark, `package ` fills columns 1 to 8 and the wrong token `1` is in column 9. A
  // hex escape takes in every hex digit after it, so the text behind the mark must not start with
  // one; the `p` here is fine.
  auto m = ParseModule("a.rego", "\xEF\xBB\xBFpackage 1\n");
  ASSERT_FALSE(m.ok());
  const auto* errs = tarqo::As<AstErrors>(m.error());
  ASSERT_NE(errs, nullptr);
  EXPECT_EQ(errs->errors[0].loc.Col(), 9);
  // Just one mark is skipped. The second is an illegal character in column 1, because the skipped
  // one takes no column.
  m = ParseModule("a.rego", "\xEF\xBB\xBF\xEF\xBB\xBFpackage t\n");
  ASSERT_FALSE(m.ok());
  // The payload is looked up again because assigning to m replaced the error that the earlier
  // pointer came from.
  errs = tarqo::As<AstErrors>(m.error());
  ASSERT_NE(errs, nullptr);
  ASSERT_EQ(errs->errors.size(), 1u);
  EXPECT_EQ(errs->errors[0].message, "illegal byte-order mark");
  EXPECT_EQ(errs->errors[0].loc.Col(), 1);
  auto f = FormatSource("a.rego", "\xEF\xBB\xBFpackage t\n\np := 1\n");
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(*f, "package t\n\np := 1\n");
  // Text that is not UTF-8 is refused, never written back.
  EXPECT_FALSE(FormatSource("a.rego", "package t\n\n# caf\xE9\np := 1\n").ok());
}

// Syntax that one version accepts and the other refuses.
TEST(ParserTest, VersionSpecificSyntax) {
  // The two flags say whether the same text must parse as v0 and as v1. Messages are not checked
  // here, only success or failure.
  struct Case {
    const char* src;
    bool v0;
    bool v1;
  };
  // An import can move a version's rules: `rego.v1` makes v0 accept `contains` and `if`, and also
  // makes it refuse `p { true }`. Importing just `in` leaves v1 refusing the body that lacks `if`.
  const Case cases[] = {
      {"p[x] { x = 1 }", true, false},
      {"p { true }", true, false},
      {"p contains x if { x = 1 }", false, true},
      {"p if true", false, true},
      // v0 reads `if { true }` as a second rule named "if", as the reference does.
      {"p := 1 if { true }", true, true},
      {"p := 1 if true", false, true},
      {"p if { x in [1] }", false, true},
      {"p if { every x in [1] { x } }", false, true},
      {"import rego.v1\np contains 1 if true", true, true},
      {"import rego.v1\np { true }", false, false},
      {"import future.keywords\np contains 1 if true", true, true},
      {"import future.keywords.in\np { 1 in [1] }", true, false},
      {"p := 1", true, true},
      {"f(x) := y if y := x", false, true},
      {"f(x) = y { y := x }", true, false},
      {"p.q.r := 1", true, true},
      {"default p := false", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    std::string text = std::string("package a\n\n") + c.src + "\n";
    ParserOptions v0;
    v0.version = RegoVersion::V0;
    auto a = ParseModule("x.rego", text, v0);
    // The check can also fail because the text parsed when it should not have. Then there is no
    // error to print, so ok() is asked before the message is read.
    EXPECT_EQ(a.ok(), c.v0) << (a.ok() ? "" : a.error().Message());
    // Default options mean v1.
    auto b = ParseModule("x.rego", text);
    EXPECT_EQ(b.ok(), c.v1) << (b.ok() ? "" : b.error().Message());
  }
}

// The entry points the rule snippets use: one term or expression in v0.
TEST(ParserTest, TermsAndExpressions) {
  ParserOptions v0;
  v0.version = RegoVersion::V0;
  auto t = ParseTerm("{\n\"allowed\": false,\n\"message\": message\n}", v0);
  ASSERT_TRUE(t.ok());
  // The printed form is on one line whatever the line breaks in the source, and the unquoted
  // `message` stays a variable.
  EXPECT_EQ(t->value.String(), R"({"allowed": false, "message": message})");
  EXPECT_EQ(t->loc.Row(), 1);
  auto e = ParseExpr("data.x.y[message] with data.library.parameters as parameters", v0);
  ASSERT_TRUE(e.ok());
  // The `with` part is kept apart from the terms, so the first term prints as the bare reference.
  EXPECT_EQ(e->with.size(), 1u);
  EXPECT_EQ(e->terms[0].value.String(), "data.x.y[message]");
  auto a = ParseExpr("parameters := {\n}", v0);
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->IsAssignment());
  // An assignment is an expression and not a term, so text that goes on after the first term is
  // refused.
  EXPECT_FALSE(ParseTerm("x := 1", v0).ok());
  // Two expressions are a query, which ParseBody takes; ParseExpr must refuse them rather than
  // return the first.
  EXPECT_FALSE(ParseExpr("a; b", v0).ok());
  auto body = ParseBody("x := 1; y = x\nz", v0);
  ASSERT_TRUE(body.ok());
  // Both the semicolon and the line break separate expressions. The index counts from 0 across the
  // whole body, so `z` has index 2.
  EXPECT_EQ(body->size(), 3u);
  EXPECT_EQ((*body)[2].index, 2);
  // Parts of a namespace path that are expressions on their own.
  EXPECT_TRUE(ParseExpr("v1", v0).ok());
  EXPECT_FALSE(ParseExpr("terraform:2.0", v0).ok());
  auto r = ParseRule("p[x] { x := 1 }", v0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->head.name, "p");
  // In v0 `p[x]` with a body defines a set, so the head counts as multi-value although `contains`
  // is not written.
  EXPECT_TRUE(r->head.IsMultiValue());
}

// Many files are parsed on several threads: the result must not show it.
TEST(ParserTest, ParseModulesAsOneByOne) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 40; i++) {
    std::string n = std::to_string(i);
    // Package, title and compared number all differ from file to file, so a result stored under
    // the wrong name would show.
    files["m" + n + ".rego"] = "# METADATA\n# title: t" + n + "\npackage p" + n + "\n\nallow if input.x == " + n + "\n";
  }
  auto mods = ParseModules(files);
  ASSERT_TRUE(mods.ok()) << mods.error().Message();
  ASSERT_EQ(mods->size(), files.size());
  for (const auto& [name, text] : files) {
    auto one = ParseModule(name, text);
    ASSERT_TRUE(one.ok());
    const Module& m = mods->at(name);
    // Modules are compared through their formatted text, which does not tell where a rule was read
    // from. The file name in the rule's location is therefore checked separately.
    EXPECT_EQ(*FormatModule(m), *FormatModule(*one)) << name;
    EXPECT_EQ(m.rules[0].loc.File(), name);
  }

  // Errors of every failing file, in name order.
  files["m3.rego"] = "package p3\n\np := )";
  // Both names are already in the map, so these texts replace good ones. Names sort as strings:
  // `m12.rego` comes before `m3.rego` because `1` is less than `3`, though 12 is the larger
  // number.
  files["m12.rego"] = "p := 1";
  auto bad = ParseModules(files);
  ASSERT_FALSE(bad.ok());
  const auto* errs = tarqo::As<AstErrors>(bad.error());
  ASSERT_NE(errs, nullptr);
  // A broken file may report more than one error, so just the lower bound is fixed, and the first
  // and last entries are checked.
  ASSERT_GE(errs->errors.size(), 2u);
  EXPECT_EQ(errs->errors.front().loc.File(), "m12.rego");
  EXPECT_EQ(errs->errors.front().message, "package expected");
  EXPECT_EQ(errs->errors.back().loc.File(), "m3.rego");
  // Searching backwards from position 0 can match only at the start, so this tests a prefix and
  // allows more text after it.
  EXPECT_EQ(errs->errors.back().message.rfind("unexpected ) token", 0), 0u);
}

}  // namespace
}  // namespace rego
