// The Rego text of values, terms, expressions and rules, as the reference
// engine prints them in messages (not the formatter's layout).
#include <string>

#include "rego/value/ast.h"
#include "rego/value/stack.h"
#include "utils/sprintf.h"

namespace rego {

std::string QuoteString(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  auto u4 = [&](std::string& out, uint32_t r) {
    out += "\\u";
    for (int sh = 12; sh >= 0; sh -= 4) out += hex[(r >> sh) & 0xF];
  };
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    uint32_t r = 0xFFFD;
    size_t n = 1;
    if (c < 0x80) {
      r = c;
    } else {
      // Zero marks bytes that cannot start a sequence: continuation bytes, and C0 and C1, which
      // could only begin overlong forms.
      size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
      if (want && i + want <= s.size()) {
        // Keeps the payload bits of the lead byte: five for a two-byte sequence, four for three,
        // three for four.
        uint32_t v = c & (0x7F >> want);
        bool ok = true;
        for (size_t k = 1; k < want; k++) {
          auto cc = static_cast<unsigned char>(s[i + k]);
          if ((cc & 0xC0) != 0x80) ok = false;
          v = (v << 6) | (cc & 0x3F);
        }
        static const uint32_t minOf[] = {0, 0, 0x80, 0x800, 0x10000};
        // Rejects overlong forms, surrogates and values past the Unicode range. E0 80 80 decodes
        // to 0, under the minimum 0x800 for three bytes, so its bytes are escaped one by one.
        if (ok && v >= minOf[want] && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) {
          r = v;
          n = want;
        }
      }
    }
    // Tested before IsPrint, since both characters are printable and would otherwise be copied
    // without their backslash.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r == 0xFFFD && n == 1 && c >= 0x80) {
      // Only a bad byte has n = 1 here. A real U+FFFD in the input has three bytes and goes on to
      // the printable test.
      u4(out, 0xFFFD);
    } else if (tarqo::IsPrint(static_cast<char32_t>(r))) {
      out.append(s.substr(i, n));
    } else if (r == '\b') {
      out += "\\b";
    } else if (r == '\f') {
      out += "\\f";
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r < 0x10000) {
      u4(out, r);
    } else {
      r -= 0x10000;
      u4(out, 0xD800 + (r >> 10));
      u4(out, 0xDC00 + (r & 0x3FF));
    }
    i += n;
  }
  out += '"';
  return out;
}

namespace {

// Declared ahead because WriteTerms and WriteRef call it for their elements and it calls them for
// nested values.
void WriteValue(std::string& out, const Value& v);

void WriteTerms(std::string& out, std::span<const Term> ts, const char* sep) {
  bool first = true;
  for (const auto& t : ts) {
    if (!first) out += sep;
    first = false;
    WriteValue(out, t.value);
  }
}

// The head is written like any value, so a variable stays bare. Later string parts that are plain
// names follow a dot, and other parts go in brackets: data, "a", "not", 0 prints as
// data.a["not"][0].
void WriteRef(std::string& out, std::span<const Term> ref) {
  if (ref.empty()) return;
  WriteValue(out, ref[0].value);
  for (size_t i = 1; i < ref.size(); i++) {
    const Value& p = ref[i].value;
    // Keywords cannot follow a dot: data["not"].x.
    if (p.Is(Kind::String) && IsVarName(p.Str()) && !IsKeyword(p.Str())) {
      out += ".";
      out += p.Str();
    } else {
      out += "[";
      WriteValue(out, p);
      out += "]";
    }
  }
}

void WriteValue(std::string& out, const Value& v) {
  // Values nest without a fixed limit, so deep ones continue on a fresh stack. The same out is
  // passed on, so the text stays in order.
  if (StackLow()) return OnNewStack([&] { WriteValue(out, v); });
  switch (v.kind()) {
    case Kind::Null: out += "null"; break;
    case Kind::Boolean: out += v.AsBool() ? "true" : "false"; break;
    // The number's own text is used, so an exponent it was written with is not expanded.
    case Kind::Number: out += v.NumberText(); break;
    case Kind::String: out += QuoteString(v.Str()); break;
    case Kind::Var: out += v.Str(); break;
    case Kind::Ref: WriteRef(out, v.Elems()); break;
    case Kind::Array:
      out += "[";
      WriteTerms(out, v.Elems(), ", ");
      out += "]";
      break;
    case Kind::Set: {
      // Empty braces are already the text of an empty object.
      if (v.Len() == 0) {
        out += "set()";
        break;
      }
      out += "{";
      bool first = true;
      // Sorted order makes the text independent of how the set was built; objects are treated the
      // same below.
      for (const Term* t : v.SortedElems()) {
        if (!first) out += ", ";
        first = false;
        WriteValue(out, t->value);
      }
      out += "}";
      break;
    }
    case Kind::Object: {
      out += "{";
      bool first = true;
      for (const auto* it : v.SortedItems()) {
        if (!first) out += ", ";
        first = false;
        WriteValue(out, it->first.value);
        out += ": ";
        WriteValue(out, it->second.value);
      }
      out += "}";
      break;
    }
    case Kind::Call: {
      auto ts = v.Elems();
      if (ts.empty()) break;
      // The first term is the operator and the rest are its arguments.
      WriteValue(out, ts[0].value);
      out += "(";
      WriteTerms(out, ts.subspan(1), ", ");
      out += ")";
      break;
    }
    case Kind::ArrayComprehension:
      out += "[";
      WriteValue(out, v.ComprTerm().value);
      out += " | ";
      // Body text comes back through Expr::String to WriteValue, so the stack is checked again for
      // each nested value.
      out += v.ComprBody().String();
      out += "]";
      break;
    case Kind::SetComprehension:
      out += "{";
      WriteValue(out, v.ComprTerm().value);
      out += " | ";
      out += v.ComprBody().String();
      out += "}";
      break;
    case Kind::ObjectComprehension:
      out += "{";
      WriteValue(out, v.ComprTerm().value);
      out += ": ";
      WriteValue(out, v.ComprValue().value);
      out += " | ";
      out += v.ComprBody().String();
      out += "}";
      break;
    case Kind::TemplateString: {
      bool raw = v.TemplateRaw();
      out += raw ? "$`" : "$\"";
      for (const auto& p : v.TemplateParts()) {
        // The generated flag tells a literal run of the template from an embedded expression that
        // is itself a string constant. The latter must keep its quotes and braces.
        if (p.type == Expr::Type::Term && p.terms[0].value.Is(Kind::String) && p.generated) {
          // Literal run, escaped as the template writes it.
          std::string q = raw ? p.terms[0].value.Str() : QuoteString(p.terms[0].value.Str());
          // QuoteString adds a quote at each end, but here the template's own delimiters enclose
          // the whole text.
          if (!raw) q = q.substr(1, q.size() - 2);
          // Going byte by byte cannot split a character, because no byte of a multi-byte UTF-8
          // sequence equals an ASCII brace. The run a{b is written as a\{b.
          for (char c : q) {
            // Raw templates escape a literal brace the same way.
            if (c == '{') out += "\\{";
            else out.push_back(c);
          }
        } else {
          out += "{";
          out += p.String();
          out += "}";
        }
      }
      out += raw ? "`" : "\"";
      break;
    }
  }
}

}  // namespace

std::string Value::String() const {
  std::string out;
  WriteValue(out, *this);
  return out;
}

std::string RefString(std::span<const Term> ref) {
  std::string out;
  WriteRef(out, ref);
  return out;
}

std::string Body::String() const {
  std::string out;
  for (size_t i = 0; i < size(); i++) {
    if (i) out += "; ";
    out += (*this)[i].String();
  }
  return out;
}

// Empty for anything but a call. A variable operator gives its name, and any other is printed as a
// reference.
std::string Expr::OperatorName() const {
  if (type != Type::Call || terms.empty()) return {};
  const Value& op = terms[0].value;
  if (op.Is(Kind::Var)) return op.Str();
  return RefString(op.Elems());
}

std::string Expr::String() const {
  std::string out;
  if (negated) out += "not ";
  switch (type) {
    case Type::Term: out += terms[0].value.String(); break;
    case Type::Call:
      // Equality is shown infix, so eq(x, 1) prints as x = 1. With another number of terms it
      // keeps the call form.
      if (OperatorName() == "eq" && terms.size() == 3) {
        out += terms[1].String() + " = " + terms[2].String();
      } else {
        out += Value::Call(terms).String();
      }
      break;
    case Type::Some: {
      out += "some ";
      for (size_t i = 0; i < some->symbols.size(); i++) {
        if (i) out += ", ";
        out += some->symbols[i].String();
      }
      break;
    }
    case Type::Every: {
      out += "every ";
      if (every->key) out += every->key->String() + ", ";
      out += every->value.String() + " in " + every->domain.String() + " { " + every->body.String() + " }";
      break;
    }
    // Written after the switch, from notExpr; terms plays no part in it.
    case Type::Not: break;
    case Type::Logical: {
      // Braces are needed when the source had them or when the body is not exactly one expression.
      // A nested logical expression gets parentheses instead, so its grouping survives: (a or b)
      // and c.
      auto side = [](const Body& b, bool explicitBody) {
        if (explicitBody || b.size() != 1) return "{ " + b.String() + " }";
        return b[0].type == Type::Logical ? "(" + b.String() + ")" : b.String();
      };
      out += side(logical->lhs, logical->explicitLhs);
      if (!logical->rhs.empty()) out += (logical->isAnd ? " and " : " or ") + side(logical->rhs, logical->explicitRhs);
      break;
    }
  }
  if (type == Type::Not) {
    if (notExpr->explicitBody)
      out += "not { " + notExpr->body.String() + " }";
    else
      out += "not " + notExpr->body.String();
  }
  // Modifiers come last for every kind of expression, after the text built above.
  for (const auto& w : with) out += " with " + w.target.String() + " as " + w.value.String();
  return out;
}

Term Head::RefTerm() const { return Term(Value::Ref(ref), loc); }

std::string Head::String() const {
  std::string out = RefString(ref);
  if (!args.empty()) {
    out += "(";
    for (size_t i = 0; i < args.size(); i++) {
      if (i) out += ", ";
      out += args[i].String();
    }
    out += ")";
  }
  // A key is shown in brackets only when there is no value and the reference is a single term, as
  // in p[x].
  if (key && !value && ref.size() == 1) out += "[" + key->String() + "]";
  // An implied value is left out of the text; otherwise assign chooses between := and =.
  if (value && !impliedValue) out += (assign ? " := " : " = ") + value->String();
  return out;
}

std::string Rule::String() const {
  // An else rule is printed by a recursive call, so a long chain could otherwise exhaust the
  // stack.
  if (StackLow()) return OnNewStack([&] { return String(); });
  std::string out;
  if (isDefault) out += "default ";
  out += head.String();
  if (!isDefault) out += " { " + body.String() + " }";
  if (elseRule) out += " else" + elseRule->String().substr(elseRule->head.String().size());
  return out;
}

std::string Import::String() const {
  std::string out = "import " + path.String();
  if (!alias.empty()) out += " as " + alias;
  return out;
}

// Matches exactly the path rego.v1, a variable followed by one string; the alias is not looked at.
bool IsRegoV1Import(const Import& i) {
  auto es = i.path.value.Elems();
  return es.size() == 2 && es[0].value.Is(Kind::Var) && es[0].value.Str() == "rego" && es[1].value.Is(Kind::String) &&
         es[1].value.Str() == "v1";
}

std::string PackagePathString(const std::vector<Term>& path) {
  // With nothing after the root there is no name to print, so the root stands for itself.
  if (path.size() <= 1) return "data";
  std::vector<Term> ts;
  // The root is dropped, and the next part becomes a variable because WriteRef would print a
  // string head in quotes. The path data, "a", "b" gives a.b. Later parts stay strings, so those
  // that are not plain names still get brackets.
  ts.push_back(Term(Value::Var(path[1].value.Is(Kind::String) ? path[1].value.Str() : path[1].String())));
  for (size_t i = 2; i < path.size(); i++) ts.push_back(path[i]);
  return RefString(ts);
}

std::string Package::String() const { return "package " + PackagePathString(path); }

std::string_view ScopeName(AnnotationScope s) {
  switch (s) {
    case AnnotationScope::Package: return "package";
    case AnnotationScope::Rule: return "rule";
    case AnnotationScope::Document: return "document";
    case AnnotationScope::Subpackages: return "subpackages";
  }
  return "rule";
}

std::string Module::String() const {
  std::string out = package.String() + "\n";
  for (const auto& i : imports) out += i.String() + "\n";
  for (const auto& r : rules) out += r.String() + "\n";
  return out;
}

namespace {
// The nested bodies that expressions being freed on this thread leave
// behind, while an outer FreeNested frees them (null when none runs).
thread_local std::vector<std::shared_ptr<const void>>* tlsNestedDoomed = nullptr;
}  // namespace

// Releases nested bodies with a loop in place of recursion. The outermost call on a thread
// publishes a list, and calls made while it runs move their pointers there and return, so stack
// use does not grow with the nesting. A body that has other owners merely loses one reference.
void Expr::FreeNested() {
  if (auto* doomed = tlsNestedDoomed) {
    // Moving into shared_ptr<const void> lets one list hold the three types; each pointer still
    // deletes its object as the original type.
    auto later = [doomed](auto& p) {
      if (!p) return;
      try {
        doomed->push_back(std::move(p));
      } catch (const std::bad_alloc&) {
        p.reset();  // no room to wait: freed here
      }
    };
    later(every);
    later(notExpr);
    later(logical);
    return;
  }
  std::vector<std::shared_ptr<const void>> doomed;
  // Must be set before the first reset, which may already destroy expressions that call
  // FreeNested.
  tlsNestedDoomed = &doomed;
  every.reset();
  notExpr.reset();
  logical.reset();
  while (!doomed.empty()) {
    // Taken out of the list before it is released, because the release can push more entries and
    // reallocate the vector.
    std::shared_ptr<const void> last = std::move(doomed.back());
    doomed.pop_back();
    last.reset();
  }
  // Cleared before doomed goes out of scope, or the next call on this thread would use a dangling
  // pointer.
  tlsNestedDoomed = nullptr;
}

Expr Expr::FromTerm(Term t) {
  Expr e;
  e.type = Type::Term;
  // Copied before the move below, which may leave t without its location.
  e.loc = t.loc;
  e.terms.push_back(std::move(t));
  return e;
}

Expr Expr::FromCall(std::vector<Term> terms, Location loc) {
  Expr e;
  e.type = Type::Call;
  e.terms = std::move(terms);
  e.loc = std::move(loc);
  return e;
}

// Orders bodies expression by expression, and the first difference decides. Within an expression
// the plain form sorts before the negated one, then type, terms and modifiers count. If one body
// is a prefix of the other, the shorter comes first. Locations are not compared, so the same code
// in two places is equal.
int CompareBodies(const Body& a, const Body& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++) {
    const Expr& x = a[i];
    const Expr& y = b[i];
    if (x.negated != y.negated) return x.negated ? 1 : -1;
    if (x.type != y.type) return x.type < y.type ? -1 : 1;
    size_t m = std::min(x.terms.size(), y.terms.size());
    for (size_t j = 0; j < m; j++)
      if (int c = x.terms[j].value.Compare(y.terms[j].value)) return c;
    // Looked at after the shared terms, so a longer expression can still sort first if an earlier
    // term is smaller.
    if (x.terms.size() != y.terms.size()) return x.terms.size() < y.terms.size() ? -1 : 1;
    // These kinds keep their content outside terms, so the comparison above cannot tell two of
    // them apart. Their printed text stands in for it.
    if (x.type == Expr::Type::Some || x.type == Expr::Type::Every || x.type == Expr::Type::Not ||
        x.type == Expr::Type::Logical) {
      int c = x.String().compare(y.String());
      if (c) return c < 0 ? -1 : 1;
    }
    // Here the count comes before the contents, which also keeps the loop below within both lists.
    if (x.with.size() != y.with.size()) return x.with.size() < y.with.size() ? -1 : 1;
    for (size_t j = 0; j < x.with.size(); j++) {
      if (int c = x.with[j].target.value.Compare(y.with[j].target.value)) return c;
      if (int c = x.with[j].value.value.Compare(y.with[j].value.value)) return c;
    }
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

}  // namespace rego
