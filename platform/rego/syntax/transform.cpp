/*
 * Rebuilds syntax trees by running a callback over their terms, and uses that to give references a
 * new prefix. The Transform functions call one another downward from module to rule, body,
 * expression and term; a replacement from the callback ends the descent at that term, and an error
 * ends the whole rewrite. Trees passed in by const reference are left alone and a rewritten copy
 * is returned. MoveRefs supplies a callback built on FindMove, which picks the move, and Moved,
 * which builds the new reference, and treats the package path and imports itself.
 */
#include "rego/syntax/transform.h"

#include "rego/syntax/parser.h"
#include "rego/value/stack.h"
#include "utils/sprintf.h"

namespace rego {

namespace {

// Sets *changed to true but never back to false, so one flag can gather the outcome of several
// calls. The caller must start it at false.
tarqo::Result<std::vector<Term>> TransformTerms(std::span<const Term> ts, const TermTransform& fn, bool* changed) {
  std::vector<Term> out;
  out.reserve(ts.size());
  for (const auto& t : ts) {
    TARQO_ASSIGN_OR_RETURN(Term n, TransformTerm(t, fn));
    if (!n.value.SameNode(t.value)) *changed = true;
    out.push_back(std::move(n));
  }
  return out;
}

// The copy still shares its nested declarations with e through shared pointers. Each one is
// therefore cloned before it is written; writing through the copied pointer would alter the source
// expression as well.
tarqo::Result<Expr> TransformExpr(const Expr& e, const TermTransform& fn) {
  Expr out = e;
  bool changed = false;
  TARQO_ASSIGN_OR_RETURN(out.terms, TransformTerms(e.terms, fn, &changed));
  if (e.some) {
    auto s = std::make_shared<SomeDecl>(*e.some);
    TARQO_ASSIGN_OR_RETURN(s->symbols, TransformTerms(e.some->symbols, fn, &changed));
    out.some = s;
  }
  if (e.every) {
    auto ev = std::make_shared<Every>(*e.every);
    // The key is optional: `every v in xs` binds a value alone.
    if (ev->key) {
      TARQO_ASSIGN_OR_RETURN(Term k, TransformTerm(*ev->key, fn));
      ev->key = k;
    }
    TARQO_ASSIGN_OR_RETURN(ev->value, TransformTerm(ev->value, fn));
    TARQO_ASSIGN_OR_RETURN(ev->domain, TransformTerm(ev->domain, fn));
    TARQO_ASSIGN_OR_RETURN(ev->body, TransformBody(ev->body, fn));
    out.every = ev;
  }
  if (e.notExpr) {
    auto n = std::make_shared<NotExpr>(*e.notExpr);
    TARQO_ASSIGN_OR_RETURN(n->body, TransformBody(n->body, fn));
    out.notExpr = n;
  }
  if (e.logical) {
    auto l = std::make_shared<LogicalExpr>(*e.logical);
    TARQO_ASSIGN_OR_RETURN(l->lhs, TransformBody(l->lhs, fn));
    TARQO_ASSIGN_OR_RETURN(l->rhs, TransformBody(l->rhs, fn));
    out.logical = l;
  }
  // Both sides of a modifier are terms, so a reference is rewritten as the target and as the
  // replacement value.
  for (auto& w : out.with) {
    TARQO_ASSIGN_OR_RETURN(w.target, TransformTerm(w.target, fn));
    TARQO_ASSIGN_OR_RETURN(w.value, TransformTerm(w.value, fn));
  }
  return out;
}

}  // namespace

tarqo::Result<Term> TransformTerm(const Term& t, const TermTransform& fn) {
  // Nesting depth comes from the input, so the recursion moves to a fresh stack when this one runs
  // low. The check stands before fn, so starting over does not call fn twice for the same term.
  if (StackLow()) return OnNewStack([&] { return TransformTerm(t, fn); });
  TARQO_ASSIGN_OR_RETURN(std::optional<Term> repl, fn(t));
  // The replacement is final. A callback that wants its children rewritten too must call
  // TransformTerm on them itself, as MoveRefs does for the keys behind a moved prefix.
  if (repl) return *repl;
  const Value& v = t.value;
  bool changed = false;
  switch (v.kind()) {
    case Kind::Ref: {
      TARQO_ASSIGN_OR_RETURN(auto ts, TransformTerms(v.Elems(), fn, &changed));
      // Handing back t itself keeps its node, which is what the SameNode test of the enclosing
      // term looks at. An untouched subtree thus stays shared all the way up.
      if (!changed) return t;
      return Term(Value::Ref(std::move(ts)), t.loc);
    }
    case Kind::Array: {
      TARQO_ASSIGN_OR_RETURN(auto ts, TransformTerms(v.Elems(), fn, &changed));
      if (!changed) return t;
      return Term(Value::Array(std::move(ts)), t.loc);
    }
    case Kind::Set: {
      TARQO_ASSIGN_OR_RETURN(auto ts, TransformTerms(v.Elems(), fn, &changed));
      if (!changed) return t;
      return Term(Value::Set(std::move(ts)), t.loc);
    }
    case Kind::Call: {
      TARQO_ASSIGN_OR_RETURN(auto ts, TransformTerms(v.Elems(), fn, &changed));
      if (!changed) return t;
      return Term(Value::Call(std::move(ts)), t.loc);
    }
    case Kind::Object: {
      std::vector<std::pair<Term, Term>> items;
      for (const auto& [k, x] : v.Items()) {
        TARQO_ASSIGN_OR_RETURN(Term nk, TransformTerm(k, fn));
        TARQO_ASSIGN_OR_RETURN(Term nx, TransformTerm(x, fn));
        // A changed key is enough to rebuild the object, even when its value stayed the same.
        if (!nk.value.SameNode(k.value) || !nx.value.SameNode(x.value)) changed = true;
        items.emplace_back(std::move(nk), std::move(nx));
      }
      if (!changed) return t;
      return Term(Value::Object(std::move(items)), t.loc);
    }
    case Kind::ArrayComprehension:
    case Kind::SetComprehension: {
      // TransformBody does not report whether it changed something, so comprehensions are rebuilt
      // even when fn kept every term in them.
      TARQO_ASSIGN_OR_RETURN(Term head, TransformTerm(v.ComprTerm(), fn));
      TARQO_ASSIGN_OR_RETURN(Body body, TransformBody(v.ComprBody(), fn));
      Value nv = v.Is(Kind::ArrayComprehension) ? Value::ArrayComprehension(std::move(head), std::move(body))
                                                : Value::SetComprehension(std::move(head), std::move(body));
      return Term(std::move(nv), t.loc);
    }
    case Kind::ObjectComprehension: {
      TARQO_ASSIGN_OR_RETURN(Term key, TransformTerm(v.ComprTerm(), fn));
      TARQO_ASSIGN_OR_RETURN(Term val, TransformTerm(v.ComprValue(), fn));
      TARQO_ASSIGN_OR_RETURN(Body body, TransformBody(v.ComprBody(), fn));
      return Term(Value::ObjectComprehension(std::move(key), std::move(val), std::move(body)), t.loc);
    }
    case Kind::TemplateString: {
      TARQO_ASSIGN_OR_RETURN(Body parts, TransformBody(v.TemplateParts(), fn));
      return Term(Value::TemplateString(std::move(parts), v.TemplateRaw()), t.loc);
    }
    default: return t;
  }
}

tarqo::Result<Body> TransformBody(const Body& b, const TermTransform& fn) {
  Body out;
  out.reserve(b.size());
  for (const auto& e : b) {
    TARQO_ASSIGN_OR_RETURN(Expr n, TransformExpr(e, fn));
    out.push_back(std::move(n));
  }
  return out;
}

tarqo::Result<Rule> TransformRule(const Rule& r, const TermTransform& fn) {
  // An else chain recurses once per link, so the depth here follows the input as well.
  if (StackLow()) return OnNewStack([&] { return TransformRule(r, fn); });
  Rule out = r;
  bool changed = false;
  // The head's own reference names the rule (relative to the package): only
  // its keys are terms to rewrite.
  if (out.head.ref.size() > 1) {
    std::vector<Term> keys(r.head.ref.begin() + 1, r.head.ref.end());
    TARQO_ASSIGN_OR_RETURN(keys, TransformTerms(keys, fn, &changed));
    // The offset skips the rule's own name: for a head a.b[x], keys holds "b" and x, and they go
    // back to positions 1 and 2.
    for (size_t i = 0; i < keys.size(); i++) out.head.ref[i + 1] = keys[i];
  }
  TARQO_ASSIGN_OR_RETURN(out.head.args, TransformTerms(r.head.args, fn, &changed));
  if (r.head.key) {
    TARQO_ASSIGN_OR_RETURN(Term k, TransformTerm(*r.head.key, fn));
    out.head.key = k;
  }
  if (r.head.value) {
    TARQO_ASSIGN_OR_RETURN(Term v, TransformTerm(*r.head.value, fn));
    out.head.value = v;
  }
  TARQO_ASSIGN_OR_RETURN(out.body, TransformBody(r.body, fn));
  if (r.elseRule) {
    TARQO_ASSIGN_OR_RETURN(Rule e, TransformRule(*r.elseRule, fn));
    out.elseRule = std::make_shared<Rule>(std::move(e));
  }
  return out;
}

tarqo::Result<Module> TransformModule(const Module& m, const TermTransform& fn) {
  Module out = m;
  for (auto& r : out.rules) {
    TARQO_ASSIGN_OR_RETURN(r, TransformRule(r, fn));
  }
  return out;
}

namespace {

// The move for `ref`, if any; an error when the ref's constant prefix is
// too short to tell.
tarqo::Result<const RefMove*> FindMove(std::span<const Term> ref, const std::vector<RefMove>& moves) {
  // The first match wins, so order matters when sources overlap. A reference that an earlier move
  // cannot decide fails at once, even if a later move would match it.
  for (const auto& mv : moves) {
    // An empty source would match every reference, since the loop below would never run and match
    // would stay true.
    if (mv.from.empty()) continue;
    size_t i = 0;
    bool match = true;
    // Terms are compared from the front, so a differing constant settles the matter before a later
    // variable or the end of the reference can raise an error. Against data.stacks.x, input[x]
    // stops at position 0 and data.other at 1, while data.stacks runs out at 2 and fails.
    for (; i < mv.from.size(); i++) {
      if (i >= ref.size()) {
        // A constant ref that is a proper prefix of the source.
        return tarqo::Errorf("cannot move %s: reference is too short to decide whether it begins with %s",
                             RefString(ref), RefString(mv.from));
      }
      // Position 0 is exempt because a root such as data is itself a variable term; it is compared
      // by Equal like the rest.
      if (i > 0 && !ref[i].value.IsGround()) {
        return tarqo::Errorf("cannot move %s: reference is too short to decide whether it begins with %s",
                             RefString(ref), RefString(mv.from));
      }
      if (!ref[i].value.Equal(mv.from[i].value)) {
        match = false;
        break;
      }
    }
    // The pointer leads into the caller's vector and is good only while that vector lives
    // unchanged.
    if (match) return &mv;
  }
  // Null is a successful answer meaning that no move applies, so callers test for an error first
  // and for null second.
  return static_cast<const RefMove*>(nullptr);
}

std::vector<Term> Moved(std::span<const Term> ref, const RefMove& mv, const Location& loc) {
  std::vector<Term> out;
  for (const auto& t : mv.to) out.push_back(Term(t.value, loc));
  for (size_t i = mv.from.size(); i < ref.size(); i++) out.push_back(ref[i]);
  return out;
}

}  // namespace

tarqo::Result<Module> MoveRefs(Module&& m, const std::vector<RefMove>& moves) {
  bool affected = false;
  auto check = [&](std::span<const Term> ref) {
    auto mv = FindMove(ref, moves);
    // An undecided reference counts as affected too, so that the full rewrite runs and reports the
    // error.
    if (!mv.ok() || *mv) affected = true;
  };
  check(m.package.path);
  // Every term the rewrite below reaches is visited here.
  WalkTerms(m, [&](const Term& t) {
    if (!affected && t.value.Is(Kind::Ref)) check(t.value.Elems());
    return !affected;
  });
  if (!affected) return std::move(m);
  return MoveRefs(static_cast<const Module&>(m), moves);
}

tarqo::Result<Module> MoveRefs(const Module& m, const std::vector<RefMove>& moves) {
  // The lambda captures fn by reference in order to pass itself on to TransformTerm for nested
  // keys.
  TermTransform fn = [&](const Term& t) -> tarqo::Result<std::optional<Term>> {
    if (!t.value.Is(Kind::Ref)) return std::optional<Term>();
    auto ref = t.value.Elems();
    TARQO_ASSIGN_OR_RETURN(const RefMove* mv, FindMove(ref, moves));
    if (!mv) return std::optional<Term>();
    // Keys inside the moved ref may hold refs of their own.
    std::vector<Term> out = Moved(ref, *mv, t.loc);
    // Starts behind the destination, whose terms are already final. The moved reference as a whole
    // is not matched again, so moves do not chain, and moving data.a to data.a.b does not loop.
    for (size_t i = mv->to.size(); i < out.size(); i++) {
      TARQO_ASSIGN_OR_RETURN(out[i], TransformTerm(out[i], fn));
    }
    return std::optional<Term>(Term(Value::Ref(std::move(out)), t.loc));
  };
  TARQO_ASSIGN_OR_RETURN(Module out, TransformModule(m, fn));
  // The package path is data.<path>: moved like any other ref.
  {
    // A package path can be undecided as well: `package stacks` against data.stacks.x fails the
    // whole move.
    TARQO_ASSIGN_OR_RETURN(const RefMove* mv, FindMove(out.package.path, moves));
    if (mv) out.package.path = Moved(out.package.path, *mv, out.package.loc);
  }
  for (auto& imp : out.imports) {
    TARQO_ASSIGN_OR_RETURN(imp.path, TransformTerm(imp.path, fn));
  }
  return out;
}

tarqo::Result<std::vector<Term>> ParseRefPath(std::string_view text) {
  TARQO_ASSIGN_OR_RETURN(Term t, ParseRef(text));
  auto es = t.value.Elems();
  // The elements are copied into a vector of their own, so the result does not depend on t.
  return std::vector<Term>(es.begin(), es.end());
}

}  // namespace rego
