// The formatter against the reference formatter's goldens (shared folder),
// expectations regenerated with today's reference where the shared pair is
// from an older revision (testdata/format/<v>/), and our own goldens
// (testdata/format/own/<v>/).
#include "rego/syntax/format.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "rego/syntax/parser.h"
#include "utils/ferrors/ferrors.h"
#include "utils/testing/on_stack.h"
#include "utils/testing/shared_dir.h"

namespace rego {
namespace {

namespace fs = std::filesystem;

// Reads the bytes unchanged, so line endings count in the comparisons. A file that can't be opened
// gives an empty string, not an error; a missing list of known failures therefore reads as an
// empty list.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Maps a golden's name to the note after it. The name ends at the first space: "v1/a.rego wrong
// indent" gives the key "v1/a.rego". A line without a space is all name, with an empty note. Keys
// must match Golden::name exactly, including the "own/" prefix of our own goldens.
std::map<std::string, std::string> KnownFailures() {
  std::map<std::string, std::string> out;
  std::istringstream in(ReadFile("testdata/format/known_failures.txt"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto sp = line.find(' ');
    out[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
  }
  return out;
}

struct Golden {
  std::string name;  // "v1/test.rego"
  fs::path input;
  fs::path expected;
  RegoVersion version;
};

fs::path SharedFormatDir() { return fs::path(TARQO_SHARED_DIR) / "rego-format"; }

// The shared goldens (`own` false) or our own (`own` true), by name.
std::vector<Golden> Goldens(bool own) {
  std::vector<Golden> out;
  for (const char* v : {"v0", "v1"}) {
    RegoVersion ver = std::string(v) == "v0" ? RegoVersion::V0 : RegoVersion::V1;
    if (!own) {
      fs::path shared = SharedFormatDir() / v;
      if (!fs::exists(shared)) continue;
      for (const auto& e : fs::directory_iterator(shared)) {
        // "a.rego.formatted" has the extension ".formatted", so this keeps expectations from being
        // taken as inputs.
        if (e.path().extension() != ".rego") continue;
        std::string file = e.path().filename().string();
        // An expectation under testdata/format wins over the shared one; the input still comes
        // from the shared folder.
        fs::path exp = fs::path("testdata/format") / v / (file + ".formatted");
        if (!fs::exists(exp)) exp = shared / (file + ".formatted");
        // An input with neither expectation is left out without a failure, so the tests check that
        // the list is not too short.
        if (!fs::exists(exp)) continue;
        out.push_back({std::string(v) + "/" + file, e.path(), exp, ver});
      }
      continue;
    }
    fs::path dir = fs::path("testdata/format/own") / v;
    if (!fs::exists(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() != ".rego") continue;
      fs::path exp = e.path().string() + ".formatted";
      if (!fs::exists(exp)) continue;
      out.push_back({"own/" + std::string(v) + "/" + e.path().filename().string(), e.path(), exp, ver});
    }
  }
  std::sort(out.begin(), out.end(), [](const Golden& a, const Golden& b) { return a.name < b.name; });
  return out;
}

// Formats each golden's input and compares; returns how many matched.
int CheckGoldens(const std::vector<Golden>& goldens) {
  auto known = KnownFailures();
  int passed = 0;
  for (const auto& g : goldens) {
    SCOPED_TRACE(g.name);
    std::string src = ReadFile(g.input);
    std::string want = ReadFile(g.expected);
    auto got = FormatSource(g.input.filename().string(), src, g.version);
    // A format error and a text mismatch both count as failing here, so either satisfies an entry
    // in the known failures.
    bool ok = got.ok() && *got == want;
    bool listed = known.count(g.name) > 0;
    // A listed golden has to fail: passing breaks the test, which keeps the list from going stale.
    // It is not counted as matched, and the stability check is skipped.
    if (listed) {
      EXPECT_FALSE(ok) << "listed as a known failure but passes now: remove it from known_failures.txt";
      continue;
    }
    if (!got.ok()) {
      ADD_FAILURE() << "format failed: " << got.error().Message();
      continue;
    }
    EXPECT_EQ(*got, want);
    if (!ok) continue;
    // Counted before the stability check, so the returned number is about matching text only; a
    // golden that fails that check still fails the test.
    passed++;
    // Formatting is stable and its output parses.
    auto again = FormatSource(g.input.filename().string(), *got, g.version);
    if (!again.ok()) {
      ADD_FAILURE() << "formatted text does not format: " << again.error().Message();
      continue;
    }
    EXPECT_EQ(*again, *got) << "formatting is not idempotent";
  }
  return passed;
}

TEST(FormatTest, SharedGoldens) {
  TARQO_REQUIRE_SHARED_DIR(SharedFormatDir());
  auto goldens = Goldens(false);
  // A wrong or half-filled folder would otherwise pass, because a loop over an empty list checks
  // nothing.
  ASSERT_GT(goldens.size(), 50u) << "formatter goldens not found under " << SharedFormatDir();
  std::printf("%d formatter goldens match\n", CheckGoldens(goldens));
}

TEST(FormatTest, OwnGoldens) {
  auto goldens = Goldens(true);
  ASSERT_FALSE(goldens.empty());
  std::printf("%d own formatter goldens match\n", CheckGoldens(goldens));
}

// Without the keywords_in_refs capability, keywords after a dot are written
// in brackets (package paths, imports, refs and rule heads).
TEST(FormatTest, GoldensWithoutKeywordsInRefs) {
  TARQO_REQUIRE_SHARED_DIR(SharedFormatDir());
  int n = 0;
  for (const char* v : {"v0", "v1"}) {
    RegoVersion ver = std::string(v) == "v0" ? RegoVersion::V0 : RegoVersion::V1;
    fs::path dir = SharedFormatDir() / v;
    if (!fs::exists(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() != ".formatted_no_keywords_in_refs") continue;
      // stem() drops only the last extension: "a.rego.formatted_no_keywords_in_refs" gives
      // "a.rego", the input beside it.
      fs::path input = e.path().parent_path() / e.path().stem();
      SCOPED_TRACE(input.string());
      ParserOptions po;
      po.version = ver;
      po.processAnnotations = false;
      auto m = ParseModule(input.filename().string(), ReadFile(input), po);
      // An ASSERT returns from the whole test, so the first input that doesn't parse or format
      // hides the later ones, while a text mismatch lets the loop go on.
      ASSERT_TRUE(m.ok()) << m.error().Message();
      FormatOptions fo;
      fo.version = ver;
      fo.keywordsInRefs = false;
      auto got = FormatModule(*m, fo);
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, ReadFile(e.path()));
      n++;
      // The bracketed output has to parse with the options used for the input, and formatting that
      // second tree must change nothing.
      auto again = ParseModule(input.filename().string(), *got, po);
      ASSERT_TRUE(again.ok()) << again.error().Message();
      auto twice = FormatModule(*again, fo);
      ASSERT_TRUE(twice.ok());
      EXPECT_EQ(*twice, *got) << "formatting is not idempotent";
    }
  }
  // Files are picked by extension, so a renamed or missing set would make the loop do nothing;
  // this catches it.
  EXPECT_GT(n, 0) << "no goldens under " << SharedFormatDir();
}

// Terms, expressions and rules built in memory format in v0 syntax as the
// rule snippets need them.
TEST(FormatTest, RulesBuiltInMemory) {
  ParserOptions v0;
  v0.version = RegoVersion::V0;
  FormatOptions f0;
  f0.version = RegoVersion::V0;

  Rule r = NewRule(PartialSetHead("enforce", VarTerm("decision")), {});
  auto call = ParseExpr("data.library.v1.kubernetes.admission.storage.repository_unsafe_exact[message]", v0);
  ASSERT_TRUE(call.ok()) << call.error().Message();
  r.body.push_back(*call);
  auto dec = ParseTerm(R"({"allowed": false, "message": message})", v0);
  ASSERT_TRUE(dec.ok());
  // Parsing a placeholder is a short way to get a complete := expression. Its terms are the
  // operator, the left side and the right side, at 0, 1 and 2, so replacing terms[2] swaps the
  // value.
  auto assign = ParseExpr("decision := {\n}", v0);
  ASSERT_TRUE(assign.ok());
  Expr a = *assign;
  a.terms[2] = *dec;
  r.body.push_back(a);
  auto out = FormatRule(r, f0);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  // The placeholder object covered two lines but the new value was parsed from one line, and one
  // line is expected: the layout must follow the inserted term, not the statement it was put into.
  EXPECT_EQ(*out,
            "enforce[decision] {\n"
            "\tdata.library.v1.kubernetes.admission.storage.repository_unsafe_exact[message]\n"
            "\tdecision := {\"allowed\": false, \"message\": message}\n"
            "}\n");

  // A multi-line parameters object keeps the layout it was written with.
  auto params = ParseTerm("{\n\"a\": 1,\n\"b\": [1, 2]\n}", v0);
  ASSERT_TRUE(params.ok());
  Rule p = NewRule(PartialSetHead("monitor", VarTerm("decision")), {});
  Expr pa = *assign;
  pa.terms[1] = VarTerm("parameters");
  pa.terms[2] = *params;
  p.body.push_back(pa);
  auto call2 = ParseExpr("data.x.y[message] with data.library.parameters as parameters", v0);
  ASSERT_TRUE(call2.ok());
  p.body.push_back(*call2);
  out = FormatRule(p, f0);
  ASSERT_TRUE(out.ok());
  // The outer object stays broken over lines and gains a comma after its last entry, while the
  // array written on one line stays on one.
  EXPECT_EQ(*out,
            "monitor[decision] {\n"
            "\tparameters := {\n"
            "\t\t\"a\": 1,\n"
            "\t\t\"b\": [1, 2],\n"
            "\t}\n"
            "\tdata.x.y[message] with data.library.parameters as parameters\n"
            "}\n");

  // Terms: strings quoted, refs with dots where the key is an identifier.
  Term t = RefTerm({VarTerm("data"), StringTerm("global"), StringTerm("terraform:2.0"), StringTerm("v1")});
  auto ts = FormatTerm(t, f0);
  ASSERT_TRUE(ts.ok());
  // "terraform:2.0" holds a colon and a dot, so it can't follow a dot as an identifier and goes in
  // quoted brackets.
  EXPECT_EQ(*ts, "data.global[\"terraform:2.0\"].v1");
  ts = FormatTerm(SetTerm({IntTerm(2), IntTerm(1)}), f0);
  EXPECT_EQ(*ts, "{2, 1}");
  // Braces with nothing in them would be an empty object, so the empty set needs its own spelling.
  ts = FormatTerm(SetTerm({}), f0);
  EXPECT_EQ(*ts, "set()");
}

// Long modules format as the reference formats them, on the smallest thread
// stack; a formatted chain nests its parentheses as deep as it is long, and
// past what a parser takes the result no longer parses.
TEST(FormatTest, LongModules) {
  auto repeat = [](int from, int to, const std::function<std::string(int)>& part) {
    std::string s;
    for (int i = from; i < to; i++) s += part(i);
    return s;
  };
  auto sum = [&](int n) { return "x := " + repeat(0, n, [](int i) { return i ? " + 1" : "1"; }); };
  // A sum groups to the left, so n terms need n - 2 pairs of parentheses: nested(4) is "x := ((1 +
  // 1) + 1) + 1". n must be at least 2, or the count would wrap to a huge size.
  auto nested = [&](int n) {
    return "x := " + std::string(static_cast<size_t>(n - 2), '(') + "1 + 1" + repeat(2, n, [](int) { return ") + 1"; });
  };
  struct Case {
    const char* name;
    std::string body;
    std::string want;
    // Whether the formatted text parses again. The sum of 3,000 terms nests 2,998 parentheses and
    // does; the one of 30,000 nests 29,998 and doesn't.
    bool parses;
  } cases[] = {
      {"a sum of 3,000 terms", sum(3000), nested(3000) + "\n", true},
      {"a sum of 30,000 terms", sum(30000), nested(30000) + "\n", false},
      {"10,000 else clauses",
       "p := 0 if { false }\n" + repeat(1, 10000, [](int i) { return "else := " + std::to_string(i) + " if { false }\n"; }) +
           "else := 10000",
       "p := 0 if false\n\n" + repeat(1, 10000, [](int i) { return "else := " + std::to_string(i) + " if false\n\n"; }) +
           "else := 10000\n",
       true},
      {"a body of 10,000 statements",
       "p if {\n" + repeat(0, 10000, [](int i) { return "  x" + std::to_string(i) + " := " + std::to_string(i) + "\n"; }) + "}",
       "p if {\n" + repeat(0, 10000, [](int i) { return "\tx" + std::to_string(i) + " := " + std::to_string(i) + "\n"; }) +
           "}\n",
       true},
  };
  for (const auto& c : cases) {
    std::optional<tarqo::Result<std::string>> out;
    std::optional<tarqo::Result<Module>> again;
    ::tarqo::testing::OnStack(::tarqo::testing::kSmallStack, [&] {
      out.emplace(FormatSource("long.rego", "package t\n\n" + c.body + "\n"));
      if (out->ok()) again.emplace(ParseModule("formatted", **out));
    });
    ASSERT_TRUE(out->ok()) << c.name << ": " << out->error().Message();
    EXPECT_EQ(**out, "package t\n\n" + c.want) << c.name;
    ASSERT_TRUE(again);
    EXPECT_EQ(again->ok(), c.parses) << c.name;
    if (!c.parses && !again->ok()) {
      const auto* errs = tarqo::As<AstErrors>(again->error());
      ASSERT_TRUE(errs && !errs->errors.empty());
      EXPECT_EQ(errs->errors[0].message, "max parsing recursion depth exceeded");
      // "x := " fills columns 1 to 5, so the k-th parenthesis stands in column 5 + k, and the
      // first one refused in column 12,506.
      EXPECT_EQ(errs->errors[0].loc.Col(), 5 + 12501) << "at the 12,501st parenthesis";
    }
  }
}

// Parsing a formatted module gives the module back.
TEST(FormatTest, OutputParsesToTheSameModule) {
  // Covers a default, a negation, a comprehension, a partial set, an else chain and a function, in
  // v0 syntax. In the last rule, losing the precedence of * over + would show in the comparison.
  const char* src = R"(package a.b

import data.x.y as z
import future.keywords.in

default allow := false

allow {
  some i
  input.roles[i] == "admin"
  not deny
  x := [y | y := input.items[_]; y > 1]
}

deny[msg] {
  msg := sprintf("%v", [input.user])
}

reason = msg {
  msg := sprintf("%v", [input.user])
} else = "none" {
  true
}

f(x) = y { y := x + 1 * 2 }
)";
  ParserOptions po;
  po.version = RegoVersion::V0;
  auto m = ParseModule("a.rego", src, po);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  FormatOptions fo;
  fo.version = RegoVersion::V0;
  auto out = FormatModule(*m, fo);
  ASSERT_TRUE(out.ok());
  auto m2 = ParseModule("a.rego", *out, po);
  ASSERT_TRUE(m2.ok()) << *out;
  // Must stop the test on a mismatch: the loop uses one index for both lists.
  ASSERT_EQ(m->rules.size(), m2->rules.size());
  for (size_t i = 0; i < m->rules.size(); i++) {
    // Rules are compared in order by their printed form; package and imports are not compared,
    // though their text must still parse.
    EXPECT_EQ(m->rules[i].String(), m2->rules[i].String());
  }
}

}  // namespace
}  // namespace rego
