/*
 * Visits the terms of a module, rule, body, expression or single term in preorder, handing each to
 * a callback. The overloads feed one another: a module leads to its rules, those to bodies,
 * expressions and terms, and a comprehension term leads back into a body. The callback carries
 * whatever state a walk needs.
 */
#include "rego/value/ast.h"
#include "rego/value/stack.h"

namespace rego {

void WalkTerms(const Term& t, const TermVisitor& fn) {
  // This check comes before fn, so the call that starts over on a new stack still visits t just
  // once.
  if (StackLow()) return OnNewStack([&] { WalkTerms(t, fn); });
  // False skips only what lies below t; it isn't passed up, so siblings are still visited and fn
  // can't end the whole walk.
  if (!fn(t)) return;
  const Value& v = t.value;
  switch (v.kind()) {
    case Kind::Ref:
    case Kind::Array:
    case Kind::Set:
    case Kind::Call:
      for (const auto& x : v.Elems()) WalkTerms(x, fn);
      break;
    case Kind::Object:
      for (const auto& [k, x] : v.Items()) {
        WalkTerms(k, fn);
        WalkTerms(x, fn);
      }
      break;
    case Kind::ArrayComprehension:
    case Kind::SetComprehension:
      WalkTerms(v.ComprTerm(), fn);
      WalkTerms(v.ComprBody(), fn);
      break;
    case Kind::ObjectComprehension:
      WalkTerms(v.ComprTerm(), fn);
      WalkTerms(v.ComprValue(), fn);
      WalkTerms(v.ComprBody(), fn);
      break;
    case Kind::TemplateString: WalkTerms(v.TemplateParts(), fn); break;
    default: break;
  }
}

void WalkTerms(const Expr& e, const TermVisitor& fn) {
  for (const auto& t : e.terms) WalkTerms(t, fn);
  if (e.some)
    for (const auto& t : e.some->symbols) WalkTerms(t, fn);
  if (e.every) {
    if (e.every->key) WalkTerms(*e.every->key, fn);
    WalkTerms(e.every->value, fn);
    WalkTerms(e.every->domain, fn);
    WalkTerms(e.every->body, fn);
  }
  if (e.notExpr) WalkTerms(e.notExpr->body, fn);
  if (e.logical) {
    WalkTerms(e.logical->lhs, fn);
    WalkTerms(e.logical->rhs, fn);
  }
  for (const auto& w : e.with) {
    WalkTerms(w.target, fn);
    WalkTerms(w.value, fn);
  }
}

void WalkTerms(const Body& b, const TermVisitor& fn) {
  for (const auto& e : b) WalkTerms(e, fn);
}

void WalkTerms(const Rule& rule, const TermVisitor& fn) {
  // Else branches are followed in a loop, so a long chain adds no recursion depth.
  for (const Rule* r = &rule; r; r = r->elseRule.get()) {
    for (const auto& t : r->head.ref) WalkTerms(t, fn);
    for (const auto& t : r->head.args) WalkTerms(t, fn);
    if (r->head.key) WalkTerms(*r->head.key, fn);
    if (r->head.value) WalkTerms(*r->head.value, fn);
    WalkTerms(r->body, fn);
  }
}

void WalkTerms(const Module& m, const TermVisitor& fn) {
  for (const auto& t : m.package.path) WalkTerms(t, fn);
  for (const auto& i : m.imports) WalkTerms(i.path, fn);
  for (const auto& r : m.rules) WalkTerms(r, fn);
}

}  // namespace rego
