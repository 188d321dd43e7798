// Reference resolution: names of a package's rules and import aliases become
// full `data` (or `input`) references, as the module loader and static
// analysis expect to see them.
#include "rego/value/resolve.h"

#include "rego/value/stack.h"

#include <functional>
#include <unordered_set>

namespace rego {

namespace {

// Rewrites the terms of one rule clause at a time. Node identity is the change signal: an array,
// call, reference or object is rebuilt only if SameNode fails for one of its parts, and otherwise
// comes back as the node it was.
struct Resolver {
  const std::map<std::string, std::vector<Term>>* globals;
  // Has to be complete before the first term is resolved: a declared name missing here would be
  // replaced by the global of the same spelling.
  std::unordered_set<std::string> locals;
  std::set<std::string>* usedImports;

  // A local name wins over a global. A hit is recorded whether the name is a rule's or an
  // import's, and `out` gets its own copy of the terms, which callers may move from or extend.
  bool Global(const std::string& name, std::vector<Term>* out) {
    if (locals.count(name)) return false;
    auto it = globals->find(name);
    if (it == globals->end()) return false;
    *out = it->second;
    if (usedImports) usedImports->insert(name);
    return true;
  }

  // The replacement keeps the location of t, so a name that grew into a full reference still
  // carries the place of the original term.
  Term T(const Term& t) {
    Value v = V(t.value);
    if (v.SameNode(t.value)) return t;
    return Term(std::move(v), t.loc);
  }

  std::vector<Term> Ts(std::span<const Term> ts, bool* changed) {
    std::vector<Term> out;
    out.reserve(ts.size());
    for (const auto& t : ts) {
      out.push_back(T(t));
      if (!out.back().value.SameNode(t.value)) *changed = true;
    }
    return out;
  }

  Value V(const Value& v) {
    if (StackLow()) return OnNewStack([&] { return V(v); });
    switch (v.kind()) {
      case Kind::Var: {
        std::vector<Term> g;
        if (Global(v.Str(), &g)) return Value::Ref(std::move(g));
        return v;
      }
      case Kind::Ref: {
        auto es = v.Elems();
        bool changed = false;
        std::vector<Term> out;
        // A global at the head is spliced in, not nested: with `p` standing for `data.pkg.p`,
        // `p[i]` becomes the flat `data.pkg.p[i]`, four terms from two. Sending the head variable
        // through T would put a whole reference into the first position instead.
        if (es[0].value.Is(Kind::Var)) {
          std::vector<Term> g;
          if (Global(es[0].value.Str(), &g)) {
            out = std::move(g);
            changed = true;
          } else {
            out.push_back(es[0]);
          }
        } else {
          out.push_back(T(es[0]));
          if (!out.back().value.SameNode(es[0].value)) changed = true;
        }
        // Terms after the head are ordinary ones: in `xs[p]` the variable p may be a global too,
        // and becomes a reference nested in this one.
        for (size_t i = 1; i < es.size(); i++) {
          out.push_back(T(es[i]));
          if (!out.back().value.SameNode(es[i].value)) changed = true;
        }
        return changed ? Value::Ref(std::move(out)) : v;
      }
      case Kind::Array:
      case Kind::Set:
      case Kind::Call: {
        bool changed = false;
        auto out = Ts(v.Elems(), &changed);
        if (!changed) return v;
        if (v.Is(Kind::Array)) return Value::Array(std::move(out));
        if (v.Is(Kind::Set)) return Value::Set(std::move(out));
        return Value::Call(std::move(out));
      }
      case Kind::Object: {
        bool changed = false;
        std::vector<std::pair<Term, Term>> items;
        for (const auto& [k, x] : v.Items()) {
          Term nk = T(k), nx = T(x);
          if (!nk.value.SameNode(k.value) || !nx.value.SameNode(x.value)) changed = true;
          items.emplace_back(std::move(nk), std::move(nx));
        }
        return changed ? Value::Object(std::move(items)) : v;
      }
      // Comprehensions are rebuilt without a check for change, because B returns a fresh body and
      // no sign of whether anything in it resolved.
      case Kind::ArrayComprehension: return Value::ArrayComprehension(T(v.ComprTerm()), B(v.ComprBody()));
      case Kind::SetComprehension: return Value::SetComprehension(T(v.ComprTerm()), B(v.ComprBody()));
      case Kind::ObjectComprehension:
        return Value::ObjectComprehension(T(v.ComprTerm()), T(v.ComprValue()), B(v.ComprBody()));
      default: return v;
    }
  }

  // Copying e shares its some, every, notExpr and logical parts with the input, so each is cloned
  // before it is changed; writing through the shared pointer would alter the caller's expression.
  Expr E(const Expr& e) {
    Expr out = e;
    bool changed = false;
    out.terms = Ts(e.terms, &changed);
    if (e.some) {
      auto s = std::make_shared<SomeDecl>(*e.some);
      // Bare variables are declarations and stay as written. In `some x in xs` the symbol is a
      // call, whose collection may be a global; x itself is held back by `locals`.
      for (auto& t : s->symbols)
        if (!t.value.Is(Kind::Var)) t = T(t);
      out.some = s;
    }
    if (e.every) {
      auto ev = std::make_shared<Every>(*e.every);
      // The key and value of `every` are binders, so only the domain and the body are resolved.
      ev->domain = T(ev->domain);
      ev->body = B(ev->body);
      out.every = ev;
    }
    if (e.notExpr) {
      auto n = std::make_shared<NotExpr>(*e.notExpr);
      n->body = B(n->body);
      out.notExpr = n;
    }
    if (e.logical) {
      auto l = std::make_shared<LogicalExpr>(*e.logical);
      l->lhs = B(l->lhs);
      l->rhs = B(l->rhs);
      out.logical = l;
    }
    for (auto& w : out.with) {
      w.target = T(w.target);
      w.value = T(w.value);
    }
    return out;
  }

  Body B(const Body& b) {
    if (StackLow()) return OnNewStack([&] { return B(b); });
    Body out;
    out.reserve(b.size());
    for (const auto& e : b) out.push_back(E(e));
    return out;
  }
};

// Names a rule declares locally (arguments, `:=`, `some`, `every`): they shadow globals.
void DeclaredNames(const Body& b, std::unordered_set<std::string>* out);
// Goes down through collections, calls and references to find comprehension bodies, whose
// declarations count among the rule's local names. DeclaredNames calls back here for the terms of
// each expression.
void DeclaredInValue(const Value& v, std::unordered_set<std::string>* out) {
  if (StackLow()) return OnNewStack([&] { DeclaredInValue(v, out); });
  switch (v.kind()) {
    case Kind::ArrayComprehension:
    case Kind::SetComprehension:
    case Kind::ObjectComprehension: DeclaredNames(v.ComprBody(), out); return;
    case Kind::Array:
    case Kind::Set:
    case Kind::Call:
    case Kind::Ref:
      for (const auto& t : v.Elems()) DeclaredInValue(t.value, out);
      return;
    case Kind::Object:
      for (const auto& [k, x] : v.Items()) {
        DeclaredInValue(k.value, out);
        DeclaredInValue(x.value, out);
      }
      return;
    default: return;
  }
}
// Collects the variables a pattern binds: `[a, {"k": b}]` gives a and b. Object keys are looked
// up, not bound, and references or calls in a pattern bind nothing, so they are passed over.
void VarsOf(const Value& v, std::unordered_set<std::string>* out) {
  if (StackLow()) return OnNewStack([&] { VarsOf(v, out); });
  if (v.Is(Kind::Var)) {
    out->insert(v.Str());
    return;
  }
  if (v.Is(Kind::Array) || v.Is(Kind::Set)) {
    for (const auto& t : v.Elems()) VarsOf(t.value, out);
  } else if (v.Is(Kind::Object)) {
    for (const auto& [k, x] : v.Items()) VarsOf(x.value, out);
  }
}
void DeclaredNames(const Body& b, std::unordered_set<std::string>* out) {
  if (StackLow()) return OnNewStack([&] { DeclaredNames(b, out); });
  for (const auto& e : b) {
    // Term 0 is the operator and term 1 the left side, the pattern that gets bound.
    if (e.IsAssignment()) VarsOf(e.terms[1].value, out);
    if (e.some) {
      for (const auto& s : e.some->symbols) {
        if (s.value.Is(Kind::Var)) {
          out->insert(s.value.Str());
        } else if (s.value.Is(Kind::Call)) {
          auto es = s.value.Elems();
          // The elements are the operator, the bound names and last the collection: `some k, v in
          // xs` has four, and i takes 1 and 2. With i + 1 on the left an empty list cannot wrap
          // around, as size() - 1 would.
          for (size_t i = 1; i + 1 < es.size(); i++) VarsOf(es[i].value, out);
        }
      }
    }
    if (e.every) {
      if (e.every->key) VarsOf(e.every->key->value, out);
      VarsOf(e.every->value.value, out);
      DeclaredNames(e.every->body, out);
    }
    if (e.notExpr) DeclaredNames(e.notExpr->body, out);
    if (e.logical) {
      DeclaredNames(e.logical->lhs, out);
      DeclaredNames(e.logical->rhs, out);
    }
    // Runs for assignments too, since their right side can hold a comprehension with declarations
    // of its own.
    for (const auto& t : e.terms) DeclaredInValue(t.value, out);
  }
}

}  // namespace

// In package `data.a.b` a rule p maps to `data.a.b.p`. Imports are entered after the rules, so an
// alias equal to a rule name replaces that rule's entry.
std::map<std::string, std::vector<Term>> ModuleGlobals(const Module& m, const std::set<std::string>& ruleNames) {
  std::map<std::string, std::vector<Term>> g;
  std::vector<Term> pkg(m.package.path.begin(), m.package.path.end());
  // Keeps ref[0] below valid when the package has no path; a rule p then becomes `data.p`.
  if (pkg.empty()) pkg.push_back(VarTerm("data"));
  for (const auto& n : ruleNames) {
    std::vector<Term> ref = pkg;
    ref[0] = VarTerm("data");
    ref.push_back(StringTerm(n));
    g[n] = std::move(ref);
  }
  for (const auto& imp : m.imports) {
    std::vector<Term> ref;
    if (imp.path.value.Is(Kind::Var)) {
      ref.push_back(imp.path);
    } else {
      auto es = imp.path.value.Elems();
      ref.assign(es.begin(), es.end());
    }
    std::string head = ref[0].value.Is(Kind::Var) ? ref[0].value.Str() : "";
    if (head != "data" && head != "input") continue;
    std::string alias = imp.alias;
    // Without an alias the last path element names the import: `import data.lib.f` gives f, and
    // `import input` gives input. An element that is neither a string nor a variable gives no
    // name, and the import is skipped.
    if (alias.empty()) {
      const Term& last = ref.back();
      alias = last.value.Is(Kind::String) ? last.value.Str() : last.value.Is(Kind::Var) ? last.value.Str() : "";
    }
    if (!alias.empty()) g[alias] = std::move(ref);
  }
  return g;
}

Module ResolveModule(Module m, const std::set<std::string>& ruleNames, std::set<std::string>* usedImports) {
  // Has to run before m is moved from below.
  auto globals = ModuleGlobals(m, ruleNames);
  std::set<std::string> importAliases;
  for (const auto& imp : m.imports) {
    if (!imp.alias.empty()) importAliases.insert(imp.alias);
  }
  Module out = std::move(m);
  std::set<std::string> used;
  for (auto& r : out.rules) {
    auto one = [&](Rule& rule) {
      // Made anew for each clause, so names declared in one rule or else branch don't shadow
      // globals in another.
      Resolver res{&globals, {}, &used};
      // All declarations are gathered before anything is rewritten, as a name can be used ahead of
      // the expression that declares it.
      for (const auto& a : rule.head.args) VarsOf(a.value, &res.locals);
      DeclaredNames(rule.body, &res.locals);
      // Comprehensions in the head declare names too.
      for (size_t i = 1; i < rule.head.ref.size(); i++) DeclaredInValue(rule.head.ref[i].value, &res.locals);
      if (rule.head.key) DeclaredInValue(rule.head.key->value, &res.locals);
      if (rule.head.value) DeclaredInValue(rule.head.value->value, &res.locals);
      // Head terms after the name.
      for (size_t i = 1; i < rule.head.ref.size(); i++) rule.head.ref[i] = res.T(rule.head.ref[i]);
      if (rule.head.key) rule.head.key = res.T(*rule.head.key);
      if (rule.head.value) rule.head.value = res.T(*rule.head.value);
      rule.body = res.B(rule.body);
    };
    one(r);
    // Else clauses are copies of their own: the module's may be shared.
    for (Rule* cur = &r; cur->elseRule; cur = cur->elseRule.get()) {
      auto e = std::make_shared<Rule>(*cur->elseRule);
      one(*e);
      cur->elseRule = std::move(e);
    }
  }
  // Names are added to what the set already holds, so one set can gather the uses of several
  // modules.
  if (usedImports) {
    for (const auto& u : used) usedImports->insert(u);
  }
  return out;
}

}  // namespace rego
