/*
 * Runs the HCL to JSON conversion through Convert and ConvertToJSON and compares the results with
 * fixed text. Expression tables go through Value, which wraps one expression in an attribute,
 * converts it and dumps the member. Where an expression must survive as text, Interpolation builds
 * the JSON string expected for it. Whole documents, error positions and size limits are checked by
 * calling Convert directly. The tests share no state, so they can run in any order.
 */
#include "hcl/hcl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "utils/ferrors/ferrors.h"

namespace hcl {
namespace {

// The JSON text of "${expr}".
std::string Interpolation(const std::string& expr) {
  // The surrounding JSON quotes are part of the result, just as Dump prints them, so it compares
  // directly with what Value returns: upper("x") becomes "${upper(\"x\")}".
  std::string json = "\"${";
  for (char c : expr) {
    // Only quotes and backslashes are escaped. That is enough for one-line expressions; a newline
    // in expr would be copied raw here while Dump writes it as \n, and the comparison would fail.
    if (c == '"' || c == '\\') json += '\\';
    json += c;
  }
  return json + "}\"";
}

// Converts "v = <expr>" and returns the compact JSON of v's value.
std::string Value(const std::string& expr, bool simplify) {
  Options o;
  o.simplify = simplify;
  // The added newline ends the attribute and, for a heredoc case, also the line of its closing
  // marker.
  auto r = Convert("v = " + expr + "\n", "", o);
  // A failed conversion comes back as text instead of stopping the test, so a table loop reports a
  // mismatch for that case and goes on with the next.
  if (!r.ok()) return "ERROR: " + r.error().Message();
  const Json* v = r->Find("v");
  return v ? v->Dump() : "MISSING";
}

// One expression with the JSON expected in either mode. The expected texts are dumped JSON, so
// string values carry their quotes and escapes.
struct ExprCase {
  std::string expr;
  std::string plain;       // without simplification
  std::string simplified;  // with it
};

// Literals give the same JSON in both modes. Numbers come out normalized by the position of the
// decimal point: 0.0025 has its first digit near enough to the point to stay plain, while
// 0.0000001 turns into 1e-7. An absurd exponent is clamped rather than overflowing: the point
// stops at 2^52, and the printed exponent is one less, 4503599627370495.
TEST(Convert, Literals) {
  const ExprCase cases[] = {
      {"1", "1", "1"},
      {"1.50", "1.5", "1.5"},
      {"007", "7", "7"},
      {"1e3", "1000", "1000"},
      {"2.5E-3", "0.0025", "0.0025"},
      {"0.0000001", "1e-7", "1e-7"},
      {"123456789012345678901234", "1.23456789012345678901234e+23", "1.23456789012345678901234e+23"},
      {"1e400", "1e+400", "1e+400"},
      {"1e99999999999999999999", "1e+4503599627370495", "1e+4503599627370495"},
      {"-1", "-1", "-1"},
      {"- 2.5", "-2.5", "-2.5"},
      {"--3", "3", "3"},
      {"0.0", "0", "0"},
      {"true", "true", "true"},
      {"false", "false", "false"},
      {"null", "null", "null"},
      {R"("plain")", R"("plain")", R"("plain")"},
      {R"("")", R"("")", R"("")"},
      {R"("tab\there \"q\" back\\slash \u00e9 \U0001F600")", "\"tab\\there \\\"q\\\" back\\\\slash \u00e9 \U0001F600\"",
       "\"tab\\there \\\"q\\\" back\\\\slash \u00e9 \U0001F600\""},
      // Escaped sequences are literal text: a literal string gives its value.
      {R"("cost $${price} at 100%%{x}")", R"("cost ${price} at 100%{x}")", R"("cost ${price} at 100%{x}")"},
      {R"("50% $5")", R"("50% $5")", R"("50% $5")"},
  };
  for (const auto& c : cases) {
    // The expression is streamed into the failure message because the line number alone cannot
    // tell which case of the table failed.
    EXPECT_EQ(Value(c.expr, false), c.plain) << c.expr;
    EXPECT_EQ(Value(c.expr, true), c.simplified) << c.expr;
  }
}

// A string that is one single interpolation keeps the type of its value when simplified, so "${1 +
// 1}" is the number 2, but with text around it the result is the string "n=2". Null and tuples
// have no text form, so those templates stay as they were. The plain column shows that templates
// are written anew: blanks just inside the braces go, and strip markers vanish because the white
// space they removed is already gone.
TEST(Convert, Templates) {
  const ExprCase cases[] = {
      {R"("${var.name}")", R"("${var.name}")", R"("${var.name}")"},
      {R"("web-${var.env}-${ count.index }")", R"("web-${var.env}-${count.index}")",
       R"("web-${var.env}-${count.index}")"},
      // Escapes stay escapes in template text, so that it reads back the same.
      {R"("$${x} ${var.y} %%{z}")", R"("$${x} ${var.y} %%{z}")", R"("$${x} ${var.y} %%{z}")"},
      // A literal "$" right before an interpolation cannot be written "$${".
      {R"("a${"$"}${var.x}")", R"("a${\"$\"}${var.x}")", R"("a${\"$\"}${var.x}")"},
      {R"("${1 + 1}")", R"("${1 + 1}")", "2"},
      {R"("n=${1 + 1}")", R"("n=${1 + 1}")", R"("n=2")"},
      {R"("${true}-${null == null}-${1.50}")", R"("${true}-${null == null}-${1.50}")", R"("true-true-1.5")"},
      {R"("${null}x")", R"("${null}x")", R"("${null}x")"},
      {R"("${[1]}x")", R"("${[1]}x")", R"("${[1]}x")"},
      {R"("%{ if var.on }on%{ else }off%{ endif }")", R"("%{if var.on}on%{else}off%{endif}")",
       R"("%{if var.on}on%{else}off%{endif}")"},
      {R"("%{if 1 < 2}yes%{endif}")", R"("%{if 1 < 2}yes%{endif}")", R"("yes")"},
      {R"("%{for i, x in ["a", "b"]}${i}=${x};%{endfor}")", R"("%{for i, x in [\"a\", \"b\"]}${i}=${x};%{endfor}")",
       R"("0=a;1=b;")"},
      {R"("%{for k, v in {b = 2, a = 1}}${k}${v}%{endfor}")", R"("%{for k, v in {b = 2, a = 1}}${k}${v}%{endfor}")",
       R"("a1b2")"},
      // Strip markers take the white space next to them away.
      {R"("a  ${~ "b" ~}  c")", R"("a${\"b\"}c")", R"("abc")"},
      {R"("x %{~ if true ~} y %{~ endif ~} z")", R"("x%{if true}y%{endif}z")", R"("xyz")"},
      {R"("${"${"a"}"}")", R"("${\"${\"a\"}\"}")", R"("a")"},
      {R"("${upper("x")}")", R"("${upper(\"x\")}")", R"("${upper(\"x\")}")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Value(c.expr, false), c.plain) << c.expr;
    EXPECT_EQ(Value(c.expr, true), c.simplified) << c.expr;
  }
}

// The newline before the closing marker belongs to the content, so only the heredoc without lines
// gives an empty string. With "<<-", lines indented by 4 and 6 blanks lose 4 each, which leaves 2
// before the b. A template with an unresolved part is kept whole: ${1 + 1} is not folded next to
// ${var.v}. In the loop case the "~}" markers take the newline after each directive, so each pass
// adds one item line and no blank line.
TEST(Convert, Heredocs) {
  const ExprCase cases[] = {
      {"<<EOF\nline 1\n  line 2\nEOF", R"("line 1\n  line 2\n")", R"("line 1\n  line 2\n")"},
      {"<<EOF\nEOF", R"("")", R"("")"},
      // The closing marker may be indented; content lines keep their blanks.
      {"<<EOT\n  a\n  EOT", R"("  a\n")", R"("  a\n")"},
      // "<<-" removes the smallest indentation; blank lines do not count.
      {"<<-EOT\n    a\n\n      b\n    EOT", R"("a\n\n  b\n")", R"("a\n\n  b\n")"},
      {"<<-EOT\n    a ${var.x}\n      b\n    EOT", R"("a ${var.x}\n  b\n")", R"("a ${var.x}\n  b\n")"},
      // A line that starts with an interpolation has no indentation.
      {"<<-EOT\n  a\n${var.x}\n  EOT", R"("  a\n${var.x}\n")", R"("  a\n${var.x}\n")"},
      {"<<EOF\n{\n  \"k\": \"${var.v}\",\n  \"n\": ${1 + 1}\n}\nEOF", R"("{\n  \"k\": \"${var.v}\",\n  \"n\": ${1 + 1}\n}\n")",
       R"("{\n  \"k\": \"${var.v}\",\n  \"n\": ${1 + 1}\n}\n")"},
      {"<<EOF\n%{ for x in [1, 2] ~}\nitem ${x}\n%{ endfor ~}\nEOF", R"("%{for x in [1, 2]}item ${x}\n%{endfor}")",
       R"("item 1\nitem 2\n")"},
      // No escapes in heredocs, except for template sequences.
      {"<<EOF\nC:\\dir \"q\" $${x}\nEOF", R"("C:\\dir \"q\" ${x}\n")", R"("C:\\dir \"q\" ${x}\n")"},
      {"<<EOF\r\nwin\r\nEOF", R"("win\r\n")", R"("win\r\n")"},
      {"<<-EOF\r\n    a\r\n\r\n      b\r\n    EOF", R"("a\r\n\r\n  b\r\n")", R"("a\r\n\r\n  b\r\n")"},
      {"<<EOF  \t\nblanks after the marker\nEOF", R"("blanks after the marker\n")", R"("blanks after the marker\n")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Value(c.expr, false), c.plain) << c.expr;
    EXPECT_EQ(Value(c.expr, true), c.simplified) << c.expr;
  }
}

// Elements are converted one by one, so a constant can stand next to a kept expression: [var.a, 1
// + 1] simplifies to an interpolation string and the number 2. Members come out sorted by name,
// not in source order. Indexing or attribute access turns the whole into an expression, which is
// text in plain mode, and a lookup that finds nothing, such as [1, 2][5], stays text in both
// modes. A computed key must have a text form: (1 + 1) becomes "2", but (null) is kept as an
// interpolation.
TEST(Convert, Collections) {
  const ExprCase cases[] = {
      {"[]", "[]", "[]"},
      {"[1, \"a\", true, null,]", R"([1,"a",true,null])", R"([1,"a",true,null])"},
      {"[\n  1,\n  2\n]", "[1,2]", "[1,2]"},
      {"[var.a, 1 + 1]", R"(["${var.a}","${1 + 1}"])", R"(["${var.a}",2])"},
      {"{}", "{}", "{}"},
      {"{ a = 1, b = \"x\" }", R"({"a":1,"b":"x"})", R"({"a":1,"b":"x"})"},
      {"{\n  z = 1\n  a = {\n    n = [1]\n  }\n}", R"({"a":{"n":[1]},"z":1})", R"({"a":{"n":[1]},"z":1})"},
      {"{ \"with space\" : 1, key-dash: 2 }", R"({"key-dash":2,"with space":1})", R"({"key-dash":2,"with space":1})"},
      // Bare names are names, even keywords; other keys are expressions.
      {"{ null = 1, true = 2, 3 = 4 }", R"({"3":4,"null":1,"true":2})", R"({"3":4,"null":1,"true":2})"},
      {"{ (var.k) = 1 }", R"({"${(var.k)}":1})", R"({"${(var.k)}":1})"},
      {"{ \"${var.p}-x\" = 1 }", R"({"${var.p}-x":1})", R"({"${var.p}-x":1})"},
      {"{ \"${\"a\"}b\" = 1 }", R"({"${\"a\"}b":1})", R"({"ab":1})"},
      {"{ (null) = 1, (1 + 1) = 2 }", R"({"${(1 + 1)}":2,"${(null)}":1})", R"({"${(null)}":1,"2":2})"},
      {"{ a = var.x, b = [var.y, 2] }", R"({"a":"${var.x}","b":["${var.y}",2]})",
       R"({"a":"${var.x}","b":["${var.y}",2]})"},
      {"{ a = 1 }.a", R"("${{ a = 1 }.a}")", "1"},
      {"[[1, 2], [3]][0][1]", R"("${[[1, 2], [3]][0][1]}")", "2"},
      {"[[1, 2], [3]].0.1", R"("${[[1, 2], [3]].0.1}")", "2"},
      {"{ a = { b = 5 } }[\"a\"].b", R"("${{ a = { b = 5 } }[\"a\"].b}")", "5"},
      {"[1, 2][5]", R"("${[1, 2][5]}")", R"("${[1, 2][5]}")"},
      {"{ a = 1 }.b", R"("${{ a = 1 }.b}")", R"("${{ a = 1 }.b}")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Value(c.expr, false), c.plain) << c.expr;
    EXPECT_EQ(Value(c.expr, true), c.simplified) << c.expr;
  }
}

// The cases pin down precedence, grouping and conversions. 2 - 3 - 4 is -5 only when grouped from
// the left, and true || false && false is true only when && binds tighter. Arithmetic converts a
// numeric string, so "1" + 1 is 2, yet equality does not, so 1 == "1" is false. Sums and products
// are exact, hence 0.1 + 0.2 gives 0.3 and the 40-digit product keeps its last 1. The remainder
// takes the sign of the left operand: -7 % 3 is -1.
TEST(Convert, OperatorsAndConditionals) {
  // Without simplification each of these is its own text; with it, its value.
  const std::pair<std::string, std::string> cases[] = {
      {"1 + 2 * 3", "7"},
      {"(1 + 2) * 3", "9"},
      {"2 - 3 - 4", "-5"},
      {"2 * 3 % 4", "2"},
      {"10 / 4", "2.5"},
      {"1 / 3", "0.3333333333333333"},
      {"2 / 3", "0.6666666666666666"},
      {"0.1 + 0.2", "0.3"},
      {"7 % 3", "1"},
      {"-7 % 3", "-1"},
      {"7.5 % 2", "1.5"},
      {"-(3)", "-3"},
      {"\"1\" + 1", "2"},
      {"1 + 2 == 3", "true"},
      {"1 == \"1\"", "false"},
      {"[1, \"a\"] == [1, \"a\"]", "true"},
      {"{ a = [1] } != { a = [1] }", "false"},
      {"null == null", "true"},
      {"1 < 2 && 2 <= 2 && 3 > 2 && 3 >= 4", "false"},
      {"!true || false", "false"},
      {"true || false && false", "true"},
      {"!!\"true\"", "true"},
      {"true ? 1 : 2", "1"},
      {"false ? 1 : 2 > 1 ? \"b\" : \"c\"", "\"b\""},
      {"1 > 2 ? \"x\" : null", "null"},
      // Results of different primitive types meet as strings.
      {"true ? 1 : \"a\"", "\"1\""},
      {"false ? true : \"x\"", "\"x\""},
      {"true ? [1, 2] : [3, 4]", "[1,2]"},
      {"99999999999999999999 * 99999999999999999999", "9.999999999999999999800000000000000000001e+39"},
      {"123456789 * 1000", "123456789000"},
  };
  for (const auto& [expr, value] : cases) {
    // Without simplification the source must come back character for character, so the cases are
    // written with the spacing they are expected to keep.
    EXPECT_EQ(Value(expr, false), Interpolation(expr)) << expr;
    EXPECT_EQ(Value(expr, true), value) << expr;
  }
}

TEST(Convert, NotSimplified) {
  // Variables, calls and anything HCL would reject stay as their text.
  const std::string cases[] = {
      "var.x",
      "local.a.b[0]",
      "each.value",
      "count.index + 1",
      "upper(\"x\")",
      "provider::aws::arn_parse(var.arn)",
      "concat([1], [2])",
      "1 / 0",
      "5 % 0",
      "1 + true",
      "\"a\" + 1",
      "!1",
      "true && 1",
      "1 < \"b\"",
      "true ? 1 : var.x",
      "var.on ? 1 : 2",
      "false ? [1] : { a = 1 }",
      "true ? 1 : false",
      "\"x\" ? 1 : 2",
      "null.a",
      "\"abc\"[0]",
      "[for x in var.list : x]",
      "[for x in [1] : var.y]",
      "{ for x in [\"a\", \"a\"] : x => 1 }",
      "{ for x in [null] : x => 1 }",
      "[for x in null : x]",
      "[for x in \"abc\" : x]",
      "[for x in [1, 2] : x if x]",
      "var.list[*].id",
      "1e2000 + 1",
      "{ a = 1, a = 2 }.a",
  };
  // Simplification is on, yet the text must match the source in full, so folding just a part of
  // such an expression would also fail here.
  for (const auto& expr : cases) EXPECT_EQ(Value(expr, true), Interpolation(expr)) << expr;
}

// Objects are walked in key order, so { b = 2, a = 1 } yields a first. The "..." after a value
// groups by key: 1 goes to "small", 2 and 3 to "big". The two splats differ in what a following
// index applies to. After [*] it is taken from each element, so [[1, 2], [3, 4]][*][0] is [1,3];
// after .* it is taken from the finished list, so .*.a[0] on one element gives [1,2]. A splat on a
// single value treats it as a list of one, and on null as an empty list.
TEST(Convert, ForExpressionsAndSplats) {
  const std::pair<std::string, std::string> cases[] = {
      {"[for x in [1, 2, 3] : x * 10]", "[10,20,30]"},
      {"[for i, x in [\"a\", \"b\"] : \"${i}:${x}\"]", R"(["0:a","1:b"])"},
      {"[for x in [1, 2, 3, 4] : x if x % 2 == 0]", "[2,4]"},
      {"[for k, v in { b = 2, a = 1 } : \"${k}=${v}\"]", R"(["a=1","b=2"])"},
      {"{ for x in [\"a\", \"b\"] : x => upper }", R"("${{ for x in [\"a\", \"b\"] : x => upper }}")"},
      {"{ for x in [\"a\", \"b\"] : x => \"${x}${x}\" }", R"({"a":"aa","b":"bb"})"},
      {"{ for x in [1, 2, 3] : (x > 1 ? \"big\" : \"small\") => x... }", R"({"big":[2,3],"small":[1]})"},
      {"{ for k, v in { a = 1, b = 2 } : v => k }", R"({"1":"a","2":"b"})"},
      {"[for x in [[1, 2], [3]] : [for y in x : y * 2]]", "[[2,4],[6]]"},
      {"[{ a = 1 }, { a = 2 }][*].a", "[1,2]"},
      {"[{ a = { b = 1 } }, { a = { b = 2 } }].*.a.b", "[1,2]"},
      {"[[1, 2], [3, 4]][*][0]", "[1,3]"},
      {"[{ a = [1, 2] }].*.a[0]", "[1,2]"},
      {"{ a = 1 }[*].a", "[1]"},
      {"null[*].a", "[]"},
  };
  for (const auto& [expr, value] : cases) {
    EXPECT_EQ(Value(expr, true), value) << expr;
  }
}

// Each label becomes an object level, and the bodies sharing a type and labels are collected in an
// array in source order. The array is there even for a single block, so the shape does not change
// when a second one is added. Quoted and bare labels mean the same, which is why db and web end up
// side by side under aws_instance.
TEST(Convert, BlockShapes) {
  const char* src = R"(
terraform {
  required_version = ">= 1.3"
  backend "s3" {
    bucket = "state"
  }
}
provider "aws" {
  region = "us-east-1"
}
provider "aws" {
  alias  = "west"
  region = "us-west-2"
}
resource "aws_instance" "web" {
  ami = "ami-1"
  ebs_block_device {
    size = 10
  }
  ebs_block_device {
    size = 20
  }
}
resource aws_instance db {}
resource "aws_s3_bucket" "logs" { bucket = "logs" }
empty {}
)";
  auto r = Convert(src);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The raw strings join into one compact line. Names are sorted at every level, so terraform
  // comes last although it opens the source, and db precedes web; only the arrays keep source
  // order.
  EXPECT_EQ(r->Dump(),
            R"({"empty":[{}],)"
            R"("provider":{"aws":[{"region":"us-east-1"},{"alias":"west","region":"us-west-2"}]},)"
            R"("resource":{"aws_instance":{"db":[{}],"web":[{"ami":"ami-1","ebs_block_device":[{"size":10},{"size":20}]}]},)"
            R"("aws_s3_bucket":{"logs":[{"bucket":"logs"}]}},)"
            R"("terraform":[{"backend":{"s3":[{"bucket":"state"}]},"required_version":">= 1.3"}]})");
}

// Newlines mean different things by context: inside parentheses and square brackets they are
// skipped, so e can spread its sum over lines, while inside an object they separate members just
// as commas do. A "#" within quotes is text.
TEST(Convert, CommentsAndLayout) {
  // The text ends with the three bytes of a UTF-8 byte order mark, which the first run keeps and
  // the second run cuts off.
  const char* src =
      "# hash comment\n"
      "// slash comment\n"
      "/* block\n comment */ a = 1 # trailing\n"
      "b = [ # inside brackets\n"
      "  1, /* c */ 2 // more\n"
      "]\r\n"
      "c = { # inside an object\n"
      "  x = 1 // after\n"
      "\n"
      "  y = 2, z = 3\n"
      "}\n"
      "d = \"# not a comment\"\n"
      "e = (\n"
      "  1 +\n"
      "  2\n"
      ")\n"
      "\xEF\xBB\xBF";
  auto r = Convert(std::string("\xEF\xBB\xBF") + src, "", Options{true});
  // The BOM is allowed only at the very start.
  EXPECT_FALSE(r.ok());
  // Dropping the last three bytes leaves only the mark at the start, which is accepted.
  // Simplification is on so that e comes out as 3 instead of its text.
  r = Convert(std::string("\xEF\xBB\xBF") + std::string(src, std::strlen(src) - 3), "", Options{true});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Dump(), R"({"a":1,"b":[1,2],"c":{"x":1,"y":2,"z":3},"d":"# not a comment","e":3})");
}

// Lines and columns start at 1, and columns count characters, not bytes: the é takes two bytes,
// yet the bad byte after it is reported at column 11. A tab counts as one column. An unexpected
// token is reported where it stands, and the end of the input one past the last character.
// Unclosed strings, comments, heredocs, blocks and directives are reported where they were opened,
// while an unclosed tuple is reported where the parser ran out of input.
TEST(Convert, Errors) {
  // A source that must fail, the expected position, and the expected start of the message.
  struct Case {
    std::string src;
    int line, column;
    std::string message;
  };
  const Case cases[] = {
      {"a = ", 1, 5, "expected the start of an expression, found end of file"},
      {"a = 1 +\n  2", 1, 8, "expected the start of an expression, found newline"},
      {"a = \"abc\nb = 1", 1, 5, "unterminated string: a quoted string cannot span lines (use a heredoc)"},
      {"a = \"abc", 1, 5, "unterminated string: missing closing quote"},
      {"a = \"x\\q\"", 1, 7, "invalid escape sequence"},
      {"a = \"\\u12\"", 1, 6, "invalid escape: \\u needs 4 hexadecimal digits"},
      {"a = \"\\uD800\"", 1, 6, "invalid escape: not a Unicode character"},
      {"resource \"a\" \"b\" {\n  x = 1\n", 1, 18, "unclosed block: missing \"}\""},
      {"a = 1 b = 2", 1, 7, "expected a newline after the attribute, found \"b\""},
      {"x {\n}\n}", 3, 1, "unexpected \"}\": no block to close"},
      {"a = [1, 2", 1, 10, "expected \",\" or \"]\" in the tuple, found end of file"},
      {"a = {\n  b = 1 c = 2\n}", 2, 9, "expected a newline or \",\" after the object member, found \"c\""},
      {"a = {\n  b\n}", 2, 4, "expected \"=\" after the object key, found newline"},
      {"a = <<EOF\nabc\n", 1, 5, "unterminated heredoc: missing the closing marker EOF"},
      {"a = <<EOF abc\nEOF\n", 1, 10, "expected a newline after the heredoc marker EOF"},
      {"a = \"%{if true}x\"", 1, 6, "unclosed %{if}: missing %{endif}"},
      {"a = \"%{for x in y}\"", 1, 6, "unclosed %{for}: missing %{endfor}"},
      {"a = \"%{endif}\"", 1, 6, "unexpected %{endif}: no open %{if}"},
      {"a = \"%{if a}%{else}%{else}%{endif}\"", 1, 20, "unexpected %{else}: no open %{if}"},
      {"a = \"%{ wat }\"", 1, 9, "expected if, else, endif, for or endfor after \"%{\", found \"wat\""},
      {"a = \"${x\"", 1, 9, "expected \"}\" to close the interpolation, found a quote"},
      {"a = 1\na = 2", 2, 1, "attribute \"a\" redefined (first defined at line 1)"},
      {"a = 1\n\na {}", 3, 1, "\"a\" is defined both as an attribute and as a block (see line 1)"},
      {"x \"a\" {}\nx {}", 2, 1, "block \"x\" has 0 labels here but 1 at line 1"},
      {"a = { b = 1, b = 2 }", 1, 14, "duplicate object key \"b\""},
      {"a = f(1,", 1, 9, "expected the start of an expression, found end of file"},
      {"a = f(x..., y)", 1, 11, "expected \")\" after the expanded final argument, found \",\""},
      {"/* never closed", 1, 1, "unterminated comment: missing \"*/\""},
      {"a = x ? 1", 1, 10, "expected \":\" between the results of the conditional, found end of file"},
      {"a = foo.", 1, 9, "expected an attribute name after \".\", found end of file"},
      {"a = foo.\"x\"", 1, 9, "expected an attribute name after \".\", found a quote"},
      {"a = 1 ~ 2", 1, 7, "expected a newline after the attribute, found \"~\""},
      {"a = @", 1, 5, "expected the start of an expression, found invalid character \"@\""},
      {"a = \"x\"\n\tb = \x01", 2, 6, "expected the start of an expression, found invalid character \"\\x01\""},
      {"a = \"é\" + \xC3", 1, 11, "invalid UTF-8 encoding"},
      {"a = [for x in y]", 1, 16, "expected \":\" after the collection of the for expression, found \"]\""},
      {"a = [for x, in y : x]", 1, 16, "expected \"in\" in the for expression, found \"y\""},
      {"a = [for x, 1 in y : x]", 1, 13, "expected a value variable name after \",\", found number 1"},
      {"a = { for x in y : x }", 1, 22, "expected \"=>\" between the key and the value of the for expression, found \"}\""},
      {"\"x\" = 1", 1, 1, "expected an attribute or block definition, found a quote"},
      {"a \"${x}\" {}", 1, 3, "block labels must be plain strings, without interpolation or directives"},
      {"a b = 1", 1, 5, "expected a block label or \"{\", found \"=\""},
      {"a\n= 1", 1, 2, "expected \"=\" or a block after \"a\", found newline"},
      {"ü = 1\nb = [\n  ü,\n  #\n  )", 5, 3, "expected the start of an expression, found \")\""},
  };
  for (const auto& c : cases) {
    auto r = Convert(c.src, "main.tf");
    // The assertions leave the test at once, because the lines below read the error and then the
    // Diagnostic behind it; neither may be used when the check fails.
    ASSERT_FALSE(r.ok()) << c.src;
    const Diagnostic* d = tarqo::As<Diagnostic>(r.error());
    ASSERT_NE(d, nullptr) << c.src;
    EXPECT_EQ(d->line, c.line) << c.src << "\n" << r.error().Message();
    EXPECT_EQ(d->column, c.column) << c.src << "\n" << r.error().Message();
    // The message is cut to the length of the expected text, so a case may give only its
    // beginning.
    EXPECT_EQ(d->message.substr(0, c.message.size()), c.message) << c.src;
    EXPECT_EQ(d->filename, "main.tf");
    // The full text is put together from the Diagnostic's own message, so this checks just the
    // prefix, such as "main.tf:1:5: ".
    EXPECT_EQ(r.error().Message(), "main.tf:" + std::to_string(c.line) + ":" + std::to_string(c.column) + ": " +
                                       d->message);
  }
  // Without a file name the position comes first.
  auto r = Convert("a = ");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "1:5: expected the start of an expression, found end of file");
}

// Each input here is cheap to write but costly to process: endless nesting, very long chains,
// loops that multiply, huge exponents. The converter must answer with an error or with the
// unevaluated text. The strings are built in loops so that their size is plain to see.
TEST(Convert, HostileInputIsBounded) {
  // Deep nesting is refused, not followed down the stack.
  for (const std::string open : {"(", "[", "{ a = ", "\"${", "-", "!", "f("}) {
    // The openers are never closed, so this source is an error in any case. The limit has to be
    // hit before the end of the input is reached.
    std::string src = "a = ";
    for (int i = 0; i < 100000; i++) src += open;
    auto r = Convert(src);
    ASSERT_FALSE(r.ok()) << open;
    // The wording is what matters: without the limit the parser would complain about the end of
    // the file instead, and a bare failure check could not tell the two apart.
    EXPECT_NE(r.error().Message().find("too deeply nested"), std::string::npos) << r.error().Message();
  }
  std::string blocks;
  for (int i = 0; i < 100000; i++) blocks += "b {\n";
  auto r = Convert(blocks);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("too deeply nested"), std::string::npos);
  // Every label is a level of the JSON too.
  std::string labels = "b";
  for (int i = 0; i < 100000; i++) labels += " x";
  // Unlike the sources above, this one is well formed, so the limit is the only reason for it to
  // fail.
  r = Convert(labels + " {}\n");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("too deeply nested"), std::string::npos);

  // So are operator chains too long to walk safely.
  std::string chain = "a = 1";
  // The chain opens no brackets, so it has to be caught by a limit of its own, with its own
  // message.
  for (int i = 0; i < 100000; i++) chain += " + 1";
  r = Convert(chain);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("expression too complex"), std::string::npos);

  // Moderate nesting and chains are fine.
  std::string ok = "a = " + std::string(50, '[') + std::string(50, ']') + "\nb = 1";
  // Two hundred additions to the first 1 make 201, which shows that the chain was accepted and
  // also evaluated.
  for (int i = 0; i < 200; i++) ok += " + 1";
  r = Convert(ok, "", Options{true});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Find("b")->Dump(), "201");

  // Values that would explode are left unevaluated.
  std::string big = "a = [for a in L : [for b in L : [for c in L : [for d in L : \"${a}${b}${c}${d}\"]]]]";
  std::string list = "[";
  // Sixty elements in each of four nested loops would make 60^4, or 12,960,000, strings. The
  // trailing comma this loop leaves is allowed in a tuple.
  for (int i = 0; i < 60; i++) list += std::to_string(i) + ",";
  list += "]";
  big.replace(big.find('L'), 1, list);
  // Each pass replaces one placeholder. The list holds only digits, commas and brackets, so no new
  // " L " appears and the loop ends.
  for (size_t p; (p = big.find(" L ")) != std::string::npos;) big.replace(p + 1, 1, list);
  r = Convert(big, "", Options{true});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The leading "${" shows that the expression was kept as text. Comparing 16 characters is
  // enough, as the rest is the long list.
  EXPECT_EQ(r->Find("a")->Text().substr(0, 16), "${[for a in [0,1");

  // Numbers too large to compute with keep their text.
  r = Convert("a = 1e999999999 * 2\nb = 1e999999999", "", Options{true});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The product cannot be computed, so its source text is kept, while the literal alone needs no
  // arithmetic and is only normalized to 1e+999999999.
  EXPECT_EQ(r->Find("a")->Dump(), "\"${1e999999999 * 2}\"");
  EXPECT_EQ(r->Find("b")->Dump(), "1e+999999999");
}

// ConvertToJSON returns the finished text rather than a value. An empty source is an empty object,
// not an error. Control characters below 0x20 are written as escapes, whereas 0x7f is passed
// through as a raw byte.
TEST(Convert, CompactText) {
  auto r = ConvertToJSON("b = \"x\\ny\"\na = [1, {c = null}]\n", "", Options{true});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, R"({"a":[1,{"c":null}],"b":"x\ny"})");
  r = ConvertToJSON("");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "{}");
  r = ConvertToJSON("a = \"\\u0001\\u001f\\u007f\"");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "{\"a\":\"\\u0001\\u001f\x7f\"}");
}

}  // namespace
}  // namespace hcl
