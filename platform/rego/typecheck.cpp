#include "rego/typecheck.h"

#include <functional>

namespace rego {

namespace {

using types::Any;

bool Accepts(const Type& want, const Type& have);

bool AcceptsElems(const TypeRef& want, const std::vector<TypeRef>& have) {
  for (const auto& h : have)
    if (h && !Accepts(want ? *want : *Any(), *h)) return false;
  return true;
}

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
      if (want.dynamicKey && !have.staticProps.empty() && !Accepts(*want.dynamicKey, *types::S())) return false;
      if (have.dynamic && want.dynamic && !Accepts(*want.dynamic, *have.dynamic)) return false;
      return true;
    }
    default: return true;
  }
}

// Printed types in argument errors: long unions are abbreviated.
std::string Short(const TypeRef& t) {
  if (!t) return "???";
  if (t->kind == Type::K::Any && t->of.size() >= 4) return "any<...>";
  return t->String();
}

struct Checker {
  std::vector<TypeRef> slots;
  std::vector<TypeIssue>* out;

  TypeRef Of(const PTerm& t) {
    switch (t.k) {
      case PTerm::K::Const: return types::Of(t.value);
      case PTerm::K::Var: return t.slot >= 0 && static_cast<size_t>(t.slot) < slots.size() ? slots[t.slot] : nullptr;
      case PTerm::K::Array: {
        std::vector<TypeRef> es;
        for (const auto& e : t.elems) {
          TypeRef x = Of(e);
          es.push_back(x ? x : Any());
        }
        return types::ArrOf(std::move(es));
      }
      case PTerm::K::Set: {
        std::vector<TypeRef> es;
        for (const auto& e : t.elems) {
          TypeRef x = Of(e);
          if (!x) return types::SetOf(Any());
          bool dup = false;
          for (const auto& y : es)
            if (y->String() == x->String()) dup = true;
          if (!dup) es.push_back(x);
        }
        if (es.size() == 1) return types::SetOf(es[0]);
        return types::SetOf(es.empty() ? Any() : types::AnyOf(std::move(es)));
      }
      case PTerm::K::Object: {
        std::vector<std::pair<std::string, TypeRef>> ps;
        for (size_t i = 0; i + 1 < t.elems.size(); i += 2) {
          const PTerm& k = t.elems[i];
          if (k.k != PTerm::K::Const || !k.value.Is(Kind::String)) return types::Obj(Any(), Any());
          TypeRef v = Of(t.elems[i + 1]);
          ps.emplace_back(k.value.Str(), v ? v : Any());
        }
        return types::ObjProps(std::move(ps));
      }
      case PTerm::K::ArrayCompr: return types::Arr(Any());
      case PTerm::K::SetCompr: return types::SetOf(Any());
      case PTerm::K::ObjectCompr: return types::Obj(Any(), Any());
      default: return nullptr;
    }
  }

  void Learn(const PTerm& pattern, const TypeRef& t) {
    if (pattern.k == PTerm::K::Var && t && static_cast<size_t>(pattern.slot) < slots.size() && !slots[pattern.slot])
      slots[pattern.slot] = t;
  }

  // Equal values need compatible types.
  void Match(const PExpr& e, const TypeRef& a, const TypeRef& b) {
    if (!a || !b || a->kind == Type::K::Any || b->kind == Type::K::Any) return;
    if (a->kind == b->kind) return;
    out->push_back({e.loc, "match error\n\tleft  : " + a->String() + "\n\tright : " + b->String()});
  }

  void Closures(const PTerm& t) {
    for (const auto& e : t.elems) Closures(e);
    if (t.body) Body(*t.body);
  }

  void Expr(const PExpr& e) {
    for (const auto& op : e.operands) Closures(op);
    switch (e.k) {
      case PExpr::K::Unify: {
        const PTerm& a = e.operands[e.swapped ? 1 : 0];
        const PTerm& b = e.operands[e.swapped ? 0 : 1];
        Match(e, Of(a), Of(b));
        Learn(b, Of(a));
        Learn(a, Of(b));
        break;
      }
      case PExpr::K::Builtin: {
        const Builtin& bi = *e.builtin;
        if (e.fastOp == 1 && e.nargs == 2) Match(e, Of(e.operands[0]), Of(e.operands[1]));
        if (!bi.decl) break;
        const auto& want = bi.decl->args;
        bool bad = false;
        for (int i = 0; i < e.nargs && static_cast<size_t>(i) < want.size(); i++) {
          TypeRef have = Of(e.operands[static_cast<size_t>(i)]);
          if (have && !Accepts(*want[static_cast<size_t>(i)], *have)) bad = true;
        }
        bool hasOut = static_cast<int>(e.operands.size()) > e.nargs;
        if (bad) {
          std::string h = "(";
          for (size_t i = 0; i < e.operands.size(); i++) {
            if (i) h += ", ";
            h += Short(Of(e.operands[i]));
          }
          h += ")";
          std::string w = "(";
          for (size_t i = 0; i < want.size(); i++) {
            if (i) w += ", ";
            if (!want[i]->name.empty()) w += want[i]->name + ": ";
            w += Short(want[i]);
          }
          if (bi.decl->result) {
            if (!want.empty()) w += ", ";
            if (!bi.decl->result->name.empty()) w += bi.decl->result->name + ": ";
            w += Short(bi.decl->result);
          }
          w += ")";
          out->push_back({e.loc, bi.name + ": invalid argument(s)\n\thave: " + h + "\n\twant: " + w});
        }
        if (hasOut && bi.decl->result && !bi.relation) Learn(e.operands.back(), bi.decl->result);
        break;
      }
      default: break;
    }
    if (e.body) Body(*e.body);
    for (const auto& w : e.withs) Closures(w.value);
  }

  void Body(const PBody& b) {
    for (const auto& e : b.exprs) Expr(e);
  }
};

}  // namespace

void CheckBodyTypes(const PBody& body, int nslots, std::vector<TypeIssue>* out) {
  Checker c{std::vector<TypeRef>(static_cast<size_t>(nslots)), out};
  c.Body(body);
}

}  // namespace rego
