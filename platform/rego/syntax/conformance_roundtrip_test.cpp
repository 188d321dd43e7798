// Every module of the reference engine's conformance cases parses, and
// parsing its formatted text gives the same module.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "rego/syntax/format.h"
#include "rego/syntax/parser.h"
#include "rego/value/value_json.h"
#include "utils/testing/shared_dir.h"

namespace rego {
namespace {

namespace fs = std::filesystem;

// A location-free rendering of a module, precise enough to compare trees.
void DumpTerm(std::string& out, const Term& t);
// A body holds expressions whose terms may be comprehensions with bodies of their own, so the dump
// functions call each other and need declaring before DumpExpr.
void DumpBody(std::string& out, const Body& b);

// Puts the expression and its `with` modifiers inside one pair of parentheses, so two trees that
// attach a modifier to different expressions give different text.
void DumpExpr(std::string& out, const Expr& e) {
  out += e.negated ? "(not " : "(";
  switch (e.type) {
    case Expr::Type::Term: DumpTerm(out, e.terms[0]); break;
    case Expr::Type::Call:
      out += "call";
      for (const auto& t : e.terms) {
        out += " ";
        DumpTerm(out, t);
      }
      break;
    case Expr::Type::Some:
      out += "some";
      for (const auto& t : e.some->symbols) {
        out += " ";
        DumpTerm(out, t);
      }
      break;
    case Expr::Type::Every:
      out += "every ";
      if (e.every->key) DumpTerm(out, *e.every->key);
      out += " ";
      DumpTerm(out, e.every->value);
      out += " ";
      DumpTerm(out, e.every->domain);
      DumpBody(out, e.every->body);
      break;
    case Expr::Type::Not:
      // `not x` and `not { x }` hold the same body but are told apart, so a formatter that dropped
      // or added the braces would fail the comparison.
      out += e.notExpr->explicitBody ? "notbody" : "notexpr";
      DumpBody(out, e.notExpr->body);
      break;
    case Expr::Type::Logical:
      out += e.logical->isAnd ? "and" : "or";
      // DumpBody adds braces of its own; this extra mark records whether the operand was written
      // with braces in the source.
      out += e.logical->explicitLhs ? "{" : "(";
      DumpBody(out, e.logical->lhs);
      out += e.logical->explicitRhs ? "{" : "(";
      DumpBody(out, e.logical->rhs);
      break;
  }
  for (const auto& w : e.with) {
    out += " with ";
    DumpTerm(out, w.target);
    out += " as ";
    DumpTerm(out, w.value);
  }
  out += ")";
}

void DumpBody(std::string& out, const Body& b) {
  out += "{";
  for (const auto& e : b) DumpExpr(out, e);
  out += "}";
}

// The kind comes first because an array and a set of the same elements are both listed between
// square brackets below and would otherwise look the same.
void DumpTerm(std::string& out, const Term& t) {
  const Value& v = t.value;
  out += std::string(KindName(v.kind())) + ":";
  switch (v.kind()) {
    case Kind::ArrayComprehension:
    case Kind::SetComprehension:
      DumpTerm(out, v.ComprTerm());
      DumpBody(out, v.ComprBody());
      return;
    case Kind::ObjectComprehension:
      DumpTerm(out, v.ComprTerm());
      DumpTerm(out, v.ComprValue());
      DumpBody(out, v.ComprBody());
      return;
    case Kind::TemplateString: {
      // Constant scalar parts read as text (the formatter folds them).
      std::string lit;
      Body parts;
      // Joins neighbouring text and constants into one string: the parts `a`, `{1}` and `b` give
      // the single part `a1b`, which is also what the formatted text parses to once the constant
      // is folded. A negated part or one with modifiers is kept as an expression.
      for (const auto& p : v.TemplateParts()) {
        if (p.type == Expr::Type::Term && !p.negated && p.with.empty()) {
          const Value& x = p.terms[0].value;
          if (x.Is(Kind::String)) {
            lit += x.Str();
            continue;
          }
          if (x.Is(Kind::Number) || x.Is(Kind::Boolean) || x.Is(Kind::Null)) {
            lit += x.String();
            continue;
          }
        }
        if (!lit.empty()) parts.push_back(Expr::FromTerm(StringTerm(lit)));
        lit.clear();
        parts.push_back(p);
      }
      if (!lit.empty()) parts.push_back(Expr::FromTerm(StringTerm(lit)));
      DumpBody(out, parts);
      return;
    }
    case Kind::Ref:
    case Kind::Array:
    case Kind::Set:
    case Kind::Call:
      out += "[";
      for (const auto& x : v.Elems()) {
        DumpTerm(out, x);
        out += ",";
      }
      out += "]";
      return;
    case Kind::Object:
      out += "{";
      for (const auto& [k, x] : v.Items()) {
        DumpTerm(out, k);
        out += ":";
        DumpTerm(out, x);
        out += ",";
      }
      out += "}";
      return;
    default: out += v.String();
  }
}

// Writes the head's ref, arguments, key and value, then the body, and calls itself for each
// `else`. Whether the head used `=` or `:=` is not recorded, since the formatter may write `:=`
// for either.
void DumpRule(std::string& out, const Rule& r) {
  out += r.isDefault ? "default " : "";
  for (const auto& t : r.head.ref) DumpTerm(out, t);
  out += "(";
  for (const auto& t : r.head.args) DumpTerm(out, t);
  out += ")";
  if (r.head.key) {
    out += " key ";
    DumpTerm(out, *r.head.key);
  }
  if (r.head.value) {
    out += " value ";
    DumpTerm(out, *r.head.value);
  }
  DumpBody(out, r.body);
  if (r.elseRule) {
    out += " else ";
    DumpRule(out, *r.elseRule);
  }
  out += "\n";
}

// Lists imports and rules in the order the module holds them, so a change of order counts as a
// difference. Comments are left out of the comparison.
std::string Dump(const Module& m) {
  std::string out;
  for (const auto& t : m.package.path) DumpTerm(out, t);
  out += "\n";
  for (const auto& i : m.imports) {
    DumpTerm(out, i.path);
    out += " as " + i.alias + "\n";
  }
  for (const auto& r : m.rules) DumpRule(out, r);
  return out;
}

// Parses each module, formats it and parses the result, then compares the two dumps. Formatting
// the second module must give the first output again, which shows that formatted text is a fixed
// point.
TEST(ConformanceRoundTrip, EveryModuleParsesAndFormatsBack) {
  fs::path root = fs::path(TARQO_SHARED_DIR) / "rego-conformance";
  TARQO_REQUIRE_SHARED_DIR(root);
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.path().extension() == ".yaml") files.push_back(e.path());
  // Directory iteration has no defined order; sorting makes the modules run in the same order each
  // time.
  std::sort(files.begin(), files.end());
  int modules = 0;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    auto doc = ParseYAMLValue(buf.str());
    ASSERT_TRUE(doc.ok()) << f << ": " << doc.error().Message();
    ASSERT_TRUE(doc->Is(Kind::Object)) << f;
    const Term* cases = doc->Get(Value::String("cases"));
    if (!cases || !cases->value.Is(Kind::Array)) continue;
    for (const Term& ct : cases->value.Elems()) {
      if (!ct.value.Is(Kind::Object)) continue;
      const Term* mods = ct.value.Get(Value::String("modules"));
      if (!mods || !mods->value.Is(Kind::Array)) continue;
      const Term* note = ct.value.Get(Value::String("note"));
      int i = 0;
      for (const Term& mn : mods->value.Elems()) {
        // Numbering restarts with each case, so its modules are test-0.rego, test-1.rego and so
        // on; the trace adds the file and note that tell the cases apart.
        std::string name = "test-" + std::to_string(i++) + ".rego";
        ASSERT_TRUE(mn.value.Is(Kind::String)) << name;
        std::string text = mn.value.Str();
        SCOPED_TRACE(f.filename().string() + " " + (note && note->value.Is(Kind::String) ? note->value.Str() : "") +
                     " " + name);
        auto m = ParseModule(name, text);
        ASSERT_TRUE(m.ok()) << m.error().Message();
        auto out = FormatModule(*m);
        ASSERT_TRUE(out.ok()) << out.error().Message();
        auto m2 = ParseModule(name, *out);
        ASSERT_TRUE(m2.ok()) << m2.error().Message() << "\n" << *out;
        EXPECT_EQ(Dump(*m), Dump(*m2)) << *out;
        auto out2 = FormatModule(*m2);
        ASSERT_TRUE(out2.ok());
        EXPECT_EQ(*out, *out2);
        modules++;
      }
    }
  }
  // Cases without a `modules` array are skipped silently, so an empty or renamed data set would
  // pass each check above. This lower bound makes the test fail then.
  EXPECT_GT(modules, 1000);
  std::printf("%d conformance modules round-trip\n", modules);
}

}  // namespace
}  // namespace rego
