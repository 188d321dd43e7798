/*
 * Infers types for the terms of compiled bodies and reports built-in arguments, given outputs and
 * equated values whose types cannot fit. Body walks expressions in order and Expr handles each
 * one: it visits nested closures, asks Of for operand types, tests them with Accepts or Match,
 * then records what a variable turned out to be through Learn. All nested bodies share one slot
 * table, so what an earlier expression teaches is visible to later ones. A null type means unknown
 * and is let through, so issues arise only where both sides are known.
 */
#include "rego/typecheck.h"

#include <functional>

namespace rego {

namespace {

using types::Any;

// Declared ahead because AcceptsElems and Accepts call each other.
bool Accepts(const Type& want, const Type& have);

// Unknown (null) elements pass, and a null `want` places no limit on the elements.
bool AcceptsElems(const TypeRef& want, const std::vector<TypeRef>& have) {
  for (const auto& h : have)
    if (h && !Accepts(want ? *want : *Any(), *h)) return false;
  return true;
}

// Asks whether a value of type `have` could fit `want`, not whether it must: one fitting member of
// a union is enough on either side. A have of number-or-string thus passes where a string is
// wanted, while a plain array does not.
bool Accepts(const Type& want, const Type& have) {
  if (want.kind == Type::K::Any) {
    if (want.of.empty()) return true;
    for (const auto& t : want.of)
      if (Accepts(*t, have)) return true;
    return have.kind == Type::K::Any && have.of.empty();
  }
  if (have.kind == Type::K::Any) {
    if (have.of.empty()) return true;
    for (const auto& t : have.of)
      if (Accepts(want, *t)) return true;
    return false;
  }
  if (want.kind != have.kind) return false;
  switch (want.kind) {
    // A wanted array with fixed elements takes any array, as its shape is not compared. Otherwise
    // both the fixed elements and the open element type of `have` must fit the wanted element
    // type.
    case Type::K::Array: {
      if (!want.staticElems.empty()) return true;
      if (!AcceptsElems(want.dynamic, have.staticElems)) return false;
      if (have.dynamic && want.dynamic && !Accepts(*want.dynamic, *have.dynamic)) return false;
      return true;
    }
    case Type::K::Set:
      if (have.dynamic && want.dynamic && !Accepts(*want.dynamic, *have.dynamic)) return false;
      return true;
    case Type::K::Object: {
      if (!want.staticProps.empty()) return true;
      for (const auto& [k, v] : have.staticProps)
        if (want.dynamic && v && !Accepts(*want.dynamic, *v)) return false;
      // The keys of fixed properties share one type, so a single test against the wanted key type
      // covers them all.
      if (want.dynamicKey && !have.staticProps.empty() && !Accepts(*want.dynamicKey, *types::S())) return false;
      if (have.dynamic && want.dynamic && !Accepts(*want.dynamic, *have.dynamic)) return false;
      return true;
    }
    default: return true;
  }
}

// A composite type with its parts elided, as long argument lists show it.
std::string Elided(const Type& t) {
  switch (t.kind) {
    case Type::K::Any: return t.of.empty() ? "any" : "any<...>";
    case Type::K::Array:
      if (!t.staticElems.empty()) return t.dynamic ? "array<...>[...]" : "array<...>";
      return t.dynamic ? "array[...]" : "array";
    case Type::K::Set: return t.dynamic ? "set[...]" : "set";
    case Type::K::Object: {
      std::string s = "object";
      if (!t.staticProps.empty()) s += "<...>";
      if (t.dynamicKey) s += "[...]";
      return s;
    }
    default: return t.String();
  }
}

// One entry of a "have" or "want" list. `blameless`: a declared argument the
// call gave a fitting value for (or no value at all, for the result).
struct ArgText {
  std::string name;
  TypeRef type;
  bool blameless = false;
};

// An argument list as type errors print it: when the list is longer than 74
// characters, types longer than 32 are elided, and so are the unions and
// fixed-shape composites of blameless arguments, so that the culprit stands out.
std::string ArgList(const std::vector<ArgText>& args) {
  // Rendered in full first, because the decision to elide depends on the length of the whole list:
  // 74 characters stay as they are, 75 trigger a second rendering.
  auto render = [&](bool elide) {
    std::string s = "(";
    for (size_t i = 0; i < args.size(); i++) {
      if (i) s += ", ";
      if (!args[i].name.empty()) s += args[i].name + ": ";
      const TypeRef& t = args[i].type;
      if (!t) {
        s += "???";
        continue;
      }
      std::string full = t->String();
      bool shaped = (t->kind == Type::K::Any && !t->of.empty()) ||
                    (t->kind == Type::K::Array && !t->staticElems.empty()) ||
                    (t->kind == Type::K::Object && !t->staticProps.empty());
      s += elide && (full.size() > 32 || (args[i].blameless && shaped)) ? Elided(*t) : full;
    }
    return s + ")";
  };
  std::string full = render(false);
  return full.size() > 74 ? render(true) : full;
}

struct Checker {
  // One type per variable slot, null until something is learned about it.
  std::vector<TypeRef> slots;
  std::vector<TypeIssue>* out;

  // Infers a term's type from constants and the slots learned so far, returning null when nothing
  // is known. Input refs give Any instead, so their operands are not followed.
  TypeRef Of(const PTerm& t) {
    switch (t.k) {
      case PTerm::K::Const: return types::Of(t.value);
      case PTerm::K::Var: return t.slot >= 0 && static_cast<size_t>(t.slot) < slots.size() ? slots[t.slot] : nullptr;
      case PTerm::K::Ref: {
        if (t.head == PTerm::Head::Input) return Any();
        // A local ref: the head variable's slot, then the operands.
        if (t.head != PTerm::Head::Local || t.slot < 0 || static_cast<size_t>(t.slot) >= slots.size()) return nullptr;
        TypeRef cur = slots[static_cast<size_t>(t.slot)];
        for (size_t i = 0; i < t.elems.size() && cur; i++) cur = Member(*cur, t.elems[i]);
        return cur;
      }
      case PTerm::K::Array: {
        std::vector<TypeRef> es;
        for (const auto& e : t.elems) {
          TypeRef x = Of(e);
          // An unknown element becomes Any, which keeps the array's length and the types of its
          // other elements.
          es.push_back(x ? x : Any());
        }
        return types::ArrOf(std::move(es));
      }
      case PTerm::K::Set: {
        std::vector<TypeRef> es;
        for (const auto& e : t.elems) {
          TypeRef x = Of(e);
          // One unknown element makes the element type of the whole set Any, since a set has no
          // positions to keep the others apart.
          if (!x) return types::SetOf(Any());
          bool dup = false;
          for (const auto& y : es)
            if (y->String() == x->String()) dup = true;
          if (!dup) es.push_back(x);
        }
        if (es.size() == 1) return types::SetOf(es[0]);
        return types::SetOf(es.empty() ? nullptr : types::AnyOf(types::SortedUnion(std::move(es))));
      }
      case PTerm::K::Object: {
        std::vector<std::pair<std::string, TypeRef>> ps;
        // Elements alternate key and value, so four of them are read as pairs at 0 and 2. A key
        // that is not a constant string ends the inference with an object of Any to Any.
        for (size_t i = 0; i + 1 < t.elems.size(); i += 2) {
          const PTerm& k = t.elems[i];
          if (k.k != PTerm::K::Const || !k.value.Is(Kind::String)) return types::Obj(Any(), Any());
          TypeRef v = Of(t.elems[i + 1]);
          ps.emplace_back(k.value.Str(), v ? v : Any());
        }
        return types::ObjProps(std::move(ps));
      }
      // Comprehension bodies are checked first (Closures), so their terms' types are known.
      case PTerm::K::ArrayCompr: return types::Arr(OrAny(Of(t.elems[0])));
      case PTerm::K::SetCompr: return types::SetOf(OrAny(Of(t.elems[0])));
      case PTerm::K::ObjectCompr: return types::Obj(OrAny(Of(t.elems[0])), OrAny(Of(t.elems[1])));
      default: return nullptr;
    }
  }

  static TypeRef OrAny(TypeRef t) { return t ? t : Any(); }

  // The type of base[key]; null when unknown.
  TypeRef Member(const Type& base, const PTerm& key) {
    const Value* k = key.k == PTerm::K::Const ? &key.value : nullptr;
    switch (base.kind) {
      case Type::K::Array: {
        if (base.staticElems.empty()) return base.dynamic;
        // A constant index picks its own element: for ["a", 1], index 1 gives the type of 1, while
        // 2, -1 or a non-integer gives null.
        if (k) {
          auto i = k->AsInt64();
          if (!i || *i < 0 || static_cast<size_t>(*i) >= base.staticElems.size()) return nullptr;
          return base.staticElems[static_cast<size_t>(*i)];
        }
        // With a variable index any fixed element may be meant, hence the union. An open tail as
        // well leaves the result unknown.
        if (base.dynamic) return nullptr;
        return base.staticElems.size() == 1 ? base.staticElems[0]
                                            : types::AnyOf(types::SortedUnion(base.staticElems));
      }
      case Type::K::Set: return base.dynamic;
      case Type::K::Object: {
        if (base.staticProps.empty()) return base.dynamic;
        if (k) {
          if (!k->Is(Kind::String)) return nullptr;
          for (const auto& [name, v] : base.staticProps)
            if (name == k->Str()) return v;
          return nullptr;
        }
        if (base.dynamicKey) return nullptr;
        std::vector<TypeRef> vs;
        for (const auto& [name, v] : base.staticProps) vs.push_back(v);
        vs = types::SortedUnion(std::move(vs));
        return vs.size() == 1 ? vs[0] : types::AnyOf(std::move(vs));
      }
      default: return nullptr;
    }
  }

  // Fills a slot only while it is empty, so the first type learned stays. The cast turns a
  // negative slot into a huge index, which the bounds test rejects. Only plain variables learn:
  // [x] = [1] teaches nothing about x.
  void Learn(const PTerm& pattern, const TypeRef& t) {
    if (pattern.k == PTerm::K::Var && t && static_cast<size_t>(pattern.slot) < slots.size() && !slots[pattern.slot])
      slots[pattern.slot] = t;
  }

  // Equal values need compatible types.
  void Match(const PExpr& e, const TypeRef& a, const TypeRef& b) {
    // Unions have kind Any too, so they are skipped along with unknown types. Beyond that only the
    // kinds are compared: an array of strings matches an array of numbers.
    if (!a || !b || a->kind == Type::K::Any || b->kind == Type::K::Any) return;
    if (a->kind == b->kind) return;
    out->push_back({e.loc, "match error\n\tleft  : " + a->String() + "\n\tright : " + b->String()});
  }

  // Walks the subterms, then the term's own body, filling the slots that Of reads afterwards for a
  // comprehension's head terms.
  void Closures(const PTerm& t) {
    for (const auto& e : t.elems) Closures(e);
    if (t.body) Body(*t.body);
  }

  void Expr(const PExpr& e) {
    for (const auto& op : e.operands) Closures(op);
    switch (e.k) {
      case PExpr::K::Unify: {
        // `swapped` restores the operand order for the left and right lines of the message.
        const PTerm& a = e.operands[e.swapped ? 1 : 0];
        const PTerm& b = e.operands[e.swapped ? 0 : 1];
        Match(e, Of(a), Of(b));
        // Learning runs both ways because either side may be the unbound variable. After x = 1, a
        // later x = "a" is reported as a match error.
        Learn(b, Of(a));
        Learn(a, Of(b));
        break;
      }
      case PExpr::K::Builtin: {
        const Builtin& bi = *e.builtin;
        if (e.fastOp == 1 && e.nargs == 2) Match(e, Of(e.operands[0]), Of(e.operands[1]));
        // Without a declaration there is nothing to check or learn, but the expression's body and
        // `with` values below are still visited.
        if (!bi.decl) break;
        const auto& want = bi.decl->args;
        std::vector<TypeRef> haves;
        bool bad = false;
        for (const auto& op : e.operands) haves.push_back(Of(op));
        std::vector<bool> fits(want.size(), true);
        for (size_t i = 0; i < static_cast<size_t>(e.nargs) && i < want.size(); i++) {
          // An unknown operand counts as fitting; wanted arguments beyond `nargs` keep their
          // initial true.
          fits[i] = !haves[i] || Accepts(*want[i], *haves[i]);
          if (!fits[i]) bad = true;
        }
        // An operand past the `nargs` inputs is the call's output, found at index `nargs` in
        // `haves`.
        bool hasOut = static_cast<int>(e.operands.size()) > e.nargs;
        // A given output must fit the result too (f(x, 1) with an array result).
        bool outFits = !hasOut || bi.relation || !bi.decl->result || !haves[static_cast<size_t>(e.nargs)] ||
                       Accepts(*bi.decl->result, *haves[static_cast<size_t>(e.nargs)]);
        if (!outFits) bad = true;
        if (bad) {
          std::vector<ArgText> h, w;
          for (const auto& t : haves) h.push_back({"", t, false});
          // An argument of unknown type is not blameless, so its wanted type is elided only when
          // it is long.
          for (size_t i = 0; i < want.size(); i++)
            w.push_back({want[i]->name, want[i], i < haves.size() && haves[i] && fits[i]});
          if (bi.decl->result) {
            TypeRef got = hasOut ? haves[static_cast<size_t>(e.nargs)] : nullptr;
            w.push_back({bi.decl->result->name, bi.decl->result, !hasOut || (got && Accepts(*bi.decl->result, *got))});
          }
          out->push_back({e.loc, bi.name + ": invalid argument(s)\n\thave: " + ArgList(h) + "\n\twant: " + ArgList(w)});
        }
        // The output variable takes the declared result type even when the call was reported. One
        // bound earlier keeps its type, which is what the output test above compares.
        if (hasOut && bi.decl->result && !bi.relation) Learn(e.operands.back(), bi.decl->result);
        break;
      }
      default: break;
    }
    if (e.body) Body(*e.body);
    for (const auto& w : e.withs) Closures(w.value);
  }

  // Order matters: a use that comes before the expression binding its variable sees an unknown
  // type and passes.
  void Body(const PBody& b) {
    for (const auto& e : b.exprs) Expr(e);
  }
};

}  // namespace

// `nslots` must not be negative. Every slot starts unknown, and issues are appended to `out`
// without clearing it.
void CheckBodyTypes(const PBody& body, int nslots, std::vector<TypeIssue>* out) {
  Checker c{std::vector<TypeRef>(static_cast<size_t>(nslots)), out};
  c.Body(body);
}

}  // namespace rego
