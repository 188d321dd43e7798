#include "rego/compiler/typecheck.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>

#include "rego/builtins/metadata.h"
#include "rego/value/stack.h"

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
  // A function is no value: not even any takes it.
  if (have.kind == Type::K::Function) return want.kind == Type::K::Function;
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

// True when a value could be of both types: where both fix the positions of
// an array or the keys of an object, they must agree on them. Arguments of
// functions are checked so against what their bodies make of them.
bool Unifies(const Type& a, const Type& b);

// The type of an array position or object member, null when there is none.
const Type* Member(const Type& t, size_t i) {
  if (i < t.staticElems.size()) return t.staticElems[i].get();
  return t.dynamic.get();
}
const Type* Member(const Type& t, const std::string& key) {
  for (const auto& [k, v] : t.staticProps)
    if (k == key) return v.get();
  return t.dynamic.get();
}

bool UnifiesSome(const Type* a, const Type* b) { return a && b && Unifies(*a, *b); }

// Every fixed position of the array `a` is one `b` can have, of a type both allow.
bool UnifiesFixed(const Type& a, const Type& b) {
  for (size_t i = 0; i < a.staticElems.size(); i++)
    if (!UnifiesSome(a.staticElems[i].get(), Member(b, i))) return false;
  return true;
}

std::vector<Value> StaticKeys(const Type& t);

// The fixed keys of `a` against `b`: a key both fix must agree; one only `a`
// fixes must fit what `b` holds under keys of its type, if `b` holds such
// keys; when neither holds other keys than it fixes, the keys are the same.
bool UnifiesProps(const Type& a, const Type& b) {
  std::vector<Value> ak = StaticKeys(a), bk = StaticKeys(b);
  for (size_t i = 0; i < ak.size(); i++) {
    const Type* other = nullptr;
    for (size_t j = 0; j < bk.size() && !other; j++)
      if (bk[j].Equal(ak[i])) other = b.staticProps[j].second.get();
    if (!other && b.dynamic && (!b.dynamicKey || Accepts(*b.dynamicKey, *types::Of(ak[i])))) other = b.dynamic.get();
    if (other) {
      if (a.staticProps[i].second && !Unifies(*a.staticProps[i].second, *other)) return false;
    } else if (!a.dynamic && !b.dynamic) {
      return false;
    }
  }
  return true;
}

bool Unifies(const Type& a, const Type& b) {
  if (StackLow()) return OnNewStack([&] { return Unifies(a, b); });
  if ((a.kind == Type::K::Function) != (b.kind == Type::K::Function)) return false;
  if (a.kind == Type::K::Any || b.kind == Type::K::Any) {
    const Type& u = a.kind == Type::K::Any ? a : b;
    const Type& other = a.kind == Type::K::Any ? b : a;
    if (u.of.empty()) return true;
    for (const auto& m : u.of)
      if (Unifies(*m, other)) return true;
    return false;
  }
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Type::K::Array:
      if (!UnifiesFixed(a, b) || !UnifiesFixed(b, a)) return false;
      return !a.dynamic || !b.dynamic || Unifies(*a.dynamic, *b.dynamic);
    case Type::K::Object:
      if (!UnifiesProps(a, b) || !UnifiesProps(b, a)) return false;
      return !a.dynamic || !b.dynamic || Unifies(*a.dynamic, *b.dynamic);
    case Type::K::Set: return !a.dynamic || !b.dynamic || Unifies(*a.dynamic, *b.dynamic);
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

// An object type against another, shortened to the members where they
// differ: those of the other type's kind shown in full, objects again so.
std::string ObjectDiff(const Type& t, const Type& other) {
  if (StackLow()) return OnNewStack([&] { return ObjectDiff(t, other); });
  std::string s;
  bool left = false;
  for (const auto& [k, v] : t.staticProps) {
    const Type* o = Member(other, k);
    if (o && v && Unifies(*v, *o)) {
      left = true;
      continue;
    }
    if (!s.empty()) s += ", ";
    s += k + ": ";
    if (!v) s += "???";
    else if (o && v->kind == Type::K::Object && o->kind == Type::K::Object) s += ObjectDiff(*v, *o);
    else s += v->String();
  }
  if (left) s += s.empty() ? "..." : ", ...";
  return "object<" + s + ">";
}

// One entry of a "have" or "want" list. `blameless`: a declared argument the
// call gave a fitting value for (or no value at all, for the result).
struct ArgText {
  ArgText(std::string n, TypeRef t, bool b, std::string e = "")
      : name(std::move(n)), type(std::move(t)), blameless(b), elided(std::move(e)) {}
  std::string name;
  TypeRef type;
  bool blameless = false;
  // Shown in place of the elided type, when set.
  std::string elided;
};

// An argument list as type errors print it: when the list is longer than 74
// characters, types longer than 32 are elided, and so are the unions and
// fixed-shape composites of blameless arguments, so that the culprit stands out.
std::string ArgList(const std::vector<ArgText>& args) {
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
      bool whole = !elide || (full.size() <= 32 && !(args[i].blameless && shaped));
      s += whole ? full : !args[i].elided.empty() ? args[i].elided : Elided(*t);
    }
    return s + ")";
  };
  std::string full = render(false);
  return full.size() > 74 ? render(true) : full;
}

// A union as the reference prints it: members flattened, in kind order and
// then by their text, without repeats; any member that is any makes it any.
TypeRef Join(const std::vector<TypeRef>& ts) {
  std::vector<TypeRef> flat;
  for (const auto& t : ts) {
    if (!t || (t->kind == Type::K::Any && t->of.empty())) return Any();
    if (t->kind == Type::K::Any) flat.insert(flat.end(), t->of.begin(), t->of.end());
    else flat.push_back(t);
  }
  if (flat.empty()) return Any();
  auto rank = [](Type::K k) {
    switch (k) {
      case Type::K::Set: return 7;
      case Type::K::Object: return 6;
      default: return static_cast<int>(k);
    }
  };
  std::vector<std::pair<std::string, TypeRef>> keyed;
  for (auto& t : flat) keyed.emplace_back(t->String(), t);
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    if (rank(a.second->kind) != rank(b.second->kind)) return rank(a.second->kind) < rank(b.second->kind);
    return a.first < b.first;
  });
  std::vector<TypeRef> out;
  for (size_t i = 0; i < keyed.size(); i++)
    if (i == 0 || keyed[i].first != keyed[i - 1].first) out.push_back(keyed[i].second);
  return out.size() == 1 ? out[0] : types::AnyOf(std::move(out));
}

bool DynamicOnly(const Type& t) { return t.kind == Type::K::Object && t.staticProps.empty() && t.dynamicKey; }

// Where the reference orders the objects of a union: by the kind of their
// keys (null, boolean, number, string, composites, then unions and any).
int KeyRank(const Type& key) {
  switch (key.kind) {
    case Type::K::Null: return 0;
    case Type::K::Boolean: return 1;
    case Type::K::Number: return 2;
    case Type::K::String: return 3;
    case Type::K::Array: return 4;
    case Type::K::Object: return 5;
    case Type::K::Set: return 6;
    default: return 7;
  }
}

// Two objects of dynamic keys side by side: keyed by both, of both values.
TypeRef Beside(const Type& a, const Type& b) {
  return types::Obj(Join({a.dynamicKey, b.dynamicKey}), Join({a.dynamic, b.dynamic}));
}

// Two documents at one path, as their values merge: objects keyed by types
// key by both, sets hold both; an object beside a union joins the union's
// first object (by the reference's order), keys and values side by side;
// other values are one or the other. In `moved`, the union's member that
// took the object and what it became.
TypeRef MergeDocuments(const TypeRef& a, const TypeRef& b, std::pair<const Type*, TypeRef>* moved = nullptr) {
  if (!a) return b;
  if (!b) return a;
  if (StackLow()) return OnNewStack([&] { return MergeDocuments(a, b, moved); });
  if (DynamicOnly(*a) && DynamicOnly(*b))
    return types::Obj(Join({a->dynamicKey, b->dynamicKey}), MergeDocuments(a->dynamic, b->dynamic, moved));
  if (a->kind == Type::K::Set && b->kind == Type::K::Set && a->dynamic && b->dynamic)
    return types::SetOf(Join({a->dynamic, b->dynamic}));
  bool unionFirst = a->kind == Type::K::Any && !a->of.empty();
  const Type& u = unionFirst ? *a : *b;
  const Type& o = unionFirst ? *b : *a;
  if (u.kind == Type::K::Any && !u.of.empty() && DynamicOnly(o)) {
    std::vector<TypeRef> members = u.of;
    size_t at = members.size();
    for (size_t i = 0; i < members.size(); i++)
      if (members[i] && DynamicOnly(*members[i]) &&
          (at == members.size() || KeyRank(*members[i]->dynamicKey) < KeyRank(*members[at]->dynamicKey)))
        at = i;
    if (at < members.size()) {
      TypeRef was = members[at];
      members[at] = Beside(*members[at], o);
      if (moved) *moved = {was.get(), members[at]};
      return Join(members);
    }
  }
  return Join({a, b});
}

// ---- references into values of known type --------------------------------

bool IsOpenAny(const TypeRef& t) { return !t || (t->kind == Type::K::Any && t->of.empty()); }

bool Indexable(const Type& t) {
  return t.kind == Type::K::Array || t.kind == Type::K::Object || t.kind == Type::K::Set;
}

// An array index as the reference takes one: an integer written without a
// fraction or exponent.
std::optional<int64_t> IntegerIndex(const Value& k) {
  if (!k.Is(Kind::Number)) return std::nullopt;
  const std::string& s = k.NumberText();
  size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t j = i; j < s.size(); j++)
    if (s[j] < '0' || s[j] > '9') return std::nullopt;
  return k.AsInt64();
}

// The keys of an object type as values.
std::vector<Value> StaticKeys(const Type& t) {
  std::vector<Value> out;
  for (size_t i = 0; i < t.staticProps.size(); i++)
    out.push_back(i < t.staticKeys.size() ? t.staticKeys[i] : Value::String(t.staticProps[i].first));
  return out;
}

// The type of an object's keys, of an array's (number) or of a set's
// elements; null for empty composites.
TypeRef KeyType(const Type& t) {
  switch (t.kind) {
    case Type::K::Array: return t.staticElems.empty() && !t.dynamic ? nullptr : types::N();
    case Type::K::Set: return t.dynamic;
    case Type::K::Object: {
      std::vector<TypeRef> ks;
      if (!t.staticProps.empty()) ks.push_back(t.staticKeyType ? t.staticKeyType : types::S());
      if (t.dynamicKey) ks.push_back(t.dynamicKey);
      if (ks.empty()) return nullptr;
      return ks.size() == 1 ? ks[0] : Join(ks);
    }
    default: return nullptr;
  }
}

// The type of any member of a composite.
TypeRef AnyMember(const Type& t) {
  std::vector<TypeRef> vs;
  switch (t.kind) {
    case Type::K::Array:
      vs = t.staticElems;
      if (t.dynamic) vs.push_back(t.dynamic);
      break;
    case Type::K::Set:
      if (t.dynamic) vs.push_back(t.dynamic);
      break;
    case Type::K::Object:
      for (const auto& [_, v] : t.staticProps) vs.push_back(v);
      if (t.dynamic) vs.push_back(t.dynamic);
      break;
    default: break;
  }
  if (vs.empty()) return nullptr;
  return vs.size() == 1 ? vs[0] : Join(vs);
}

// What one key does to one composite type: the member's type (null when
// unknown), or that no member has it.
struct Step {
  bool ok = true;
  TypeRef next;
};

Step IndexConst(const Type& t, const Value& k) {
  switch (t.kind) {
    case Type::K::Object: {
      for (size_t i = 0; i < t.staticProps.size(); i++) {
        bool match = i < t.staticKeys.size() ? t.staticKeys[i].Equal(k)
                                              : k.Is(Kind::String) && k.Str() == t.staticProps[i].first;
        if (match) return {true, t.staticProps[i].second};
      }
      if (t.dynamicKey && Accepts(*t.dynamicKey, *types::Of(k))) return {true, t.dynamic};
      return {false, nullptr};
    }
    case Type::K::Array: {
      auto idx = IntegerIndex(k);
      if (!idx || *idx < 0) return {false, nullptr};
      if (static_cast<size_t>(*idx) < t.staticElems.size()) return {true, t.staticElems[static_cast<size_t>(*idx)]};
      if (t.dynamic) return {true, t.dynamic};
      return {false, nullptr};
    }
    case Type::K::Set:
      if (t.dynamic && Accepts(*t.dynamic, *types::Of(k))) return {true, t.dynamic};
      return {false, nullptr};
    default: return {false, nullptr};
  }
}

Step IndexTyped(const Type& t, const TypeRef& keyType) {
  TypeRef want = KeyType(t);
  if (!want || !Accepts(*want, *keyType)) return {false, nullptr};
  return {true, AnyMember(t)};
}

// A planned term back as a value (constants, variables, refs, composites),
// for messages.
Value AsValue(const PTerm& t) {
  if (StackLow()) return OnNewStack([&] { return AsValue(t); });
  std::vector<Term> es;
  for (const auto& e : t.elems) es.emplace_back(AsValue(e));
  switch (t.k) {
    case PTerm::K::Const: return t.value;
    case PTerm::K::Var: return Value::Var(t.name.rfind("$", 0) == 0 ? "_" : t.name);
    case PTerm::K::Array: return Value::Array(std::move(es));
    case PTerm::K::Set: return Value::Set(std::move(es));
    case PTerm::K::Object: {
      std::vector<std::pair<Term, Term>> items;
      for (size_t i = 0; i + 1 < es.size(); i += 2) items.emplace_back(es[i], es[i + 1]);
      return Value::Object(std::move(items));
    }
    case PTerm::K::Ref: {
      const char* head = t.head == PTerm::Head::Data ? "data" : t.head == PTerm::Head::Input ? "input" : nullptr;
      es.insert(es.begin(), Term(Value::Var(head ? head : t.name)));
      return Value::Ref(std::move(es));
    }
    default: return Value::Var(t.name);
  }
}

// A dotted name as a ref ("json.unmarshal", "data.t.f").
Value NameRef(std::string_view name) {
  std::vector<Term> ts;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string part(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    ts.emplace_back(ts.empty() ? Value::Var(part) : Value::String(part));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return Value::Ref(std::move(ts));
}

struct Checker {
  std::vector<TypeRef> slots;
  std::vector<TypeIssue>* out;
  RuleTypes* rules = nullptr;
  // Function argument variables: untyped until a built-in call declares them.
  std::vector<bool> open;
  // Temporaries holding a ref's composite or call head, by slot: the head as written.
  std::map<int, Value> heads;
  // A query's body: its comparisons are values, never a type error.
  bool query = false;
  // Comprehensions whose bodies have type errors.
  std::set<const PTerm*> failed;
  // Documents replaced by `with` around the expression checked, and the
  // types of their replacements.
  std::vector<std::pair<std::vector<Value>, TypeRef>> replaced;

  // The type a ref whose head is data reaches, and in `used` how many of its
  // operands that took (see RuleTypes::OfRef). Below a replaced document of
  // the rule tree it is that of the rules there or of the replacement (the
  // longest replaced path that the ref's constant keys begin with).
  TypeRef OfData(const PTerm& ref, size_t* used, bool intoChildren) {
    if (!rules) return nullptr;
    const std::pair<std::vector<Value>, TypeRef>* at = nullptr;
    for (const auto& r : replaced) {
      if (r.first.empty() || r.first.size() > ref.elems.size() || (at && at->first.size() > r.first.size())) continue;
      bool below = true;
      for (size_t i = 0; i < r.first.size() && below; i++)
        below = ref.elems[i].k == PTerm::K::Const && ref.elems[i].value.Equal(r.first[i]);
      if (below) at = &r;
    }
    if (at) {
      PTerm path;
      path.k = PTerm::K::Ref;
      path.head = PTerm::Head::Data;
      path.elems.assign(ref.elems.begin(), ref.elems.begin() + static_cast<std::ptrdiff_t>(at->first.size()));
      size_t n = 0;
      TypeRef t = rules->OfRef(path, &n, intoChildren);
      // Documents that are no rule's keep no type from the rule tree.
      if (t && n == path.elems.size() && t->kind != Type::K::Function) {
        *used = n;
        return Join({t, at->second});
      }
    }
    return rules->OfRef(ref, used, intoChildren);
  }

  // The replacements of documents by the modifiers of a `with` expression.
  void Replace(const PExpr& e) {
    if (e.k != PExpr::K::With) return;
    for (const auto& w : e.withs)
      if (w.target == PWith::Target::Data)
        replaced.emplace_back(w.path, w.valueFunc || w.valueBuiltin ? nullptr : Of(w.value));
  }

  static bool Temporary(const PTerm& t) { return t.k == PTerm::K::Var && t.name.rfind("__local", 0) == 0; }

  void OpenArgs(const PTerm& t) {
    if (StackLow()) return OnNewStack([&] { OpenArgs(t); });
    if (t.k == PTerm::K::Var && t.slot >= 0 && static_cast<size_t>(t.slot) < slots.size()) {
      open.resize(slots.size());
      open[static_cast<size_t>(t.slot)] = true;
    }
    for (const auto& e : t.elems) OpenArgs(e);
  }

  // Types stop at kMaxTypeDepth as the types of values do.
  TypeRef Of(const PTerm& t, int depth = 0) {
    if (depth >= types::kMaxTypeDepth) return Any();
    switch (t.k) {
      case PTerm::K::Const: return types::Of(t.value);
      case PTerm::K::Var: return t.slot >= 0 && static_cast<size_t>(t.slot) < slots.size() ? slots[t.slot] : nullptr;
      case PTerm::K::Ref: {
        if (t.head == PTerm::Head::Input) return Any();
        if (t.head == PTerm::Head::Data) {
          size_t used = 0;
          TypeRef cur = OfData(t, &used, true);
          return Operands(cur, t, used);
        }
        // A local ref: the head variable's slot, then the operands.
        if (t.head != PTerm::Head::Local || t.slot < 0 || static_cast<size_t>(t.slot) >= slots.size()) return nullptr;
        return Operands(slots[static_cast<size_t>(t.slot)], t, 0);
      }
      case PTerm::K::Array: {
        std::vector<TypeRef> es;
        for (const auto& e : t.elems) {
          TypeRef x = Of(e, depth + 1);
          es.push_back(x ? x : Any());
        }
        return types::ArrOf(std::move(es));
      }
      case PTerm::K::Set: {
        std::vector<TypeRef> es;
        for (const auto& e : t.elems) {
          TypeRef x = Of(e, depth + 1);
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
        std::vector<std::pair<Value, TypeRef>> ps;
        for (size_t i = 0; i + 1 < t.elems.size(); i += 2) {
          const PTerm& k = t.elems[i];
          if (k.k != PTerm::K::Const) return types::Obj(Any(), Any());
          TypeRef v = Of(t.elems[i + 1], depth + 1);
          ps.emplace_back(k.value, v ? v : Any());
        }
        return types::ObjPropsKeyed(std::move(ps));
      }
      // Comprehension bodies are checked first (Closures), so their terms'
      // types are known; one whose body has a type error has none.
      case PTerm::K::ArrayCompr:
        if (failed.count(&t)) return nullptr;
        return types::Arr(OrAny(Of(t.elems[0], depth + 1)));
      case PTerm::K::SetCompr:
        if (failed.count(&t)) return nullptr;
        return types::SetOf(OrAny(Of(t.elems[0], depth + 1)));
      case PTerm::K::ObjectCompr:
        if (failed.count(&t)) return nullptr;
        return types::Obj(OrAny(Of(t.elems[0], depth + 1)), OrAny(Of(t.elems[1], depth + 1)));
      default: return nullptr;
    }
  }


  // Refs into values of known type must reach something: a key the object
  // has, an index the array has, an element type the set holds; and what
  // is indexed must be a composite. One error per ref, at the ref.
  void CheckRefs(const PTerm& t) {
    if (StackLow()) return OnNewStack([&] { CheckRefs(t); });
    // Comprehensions are checked with their bodies (Closures).
    if (t.k == PTerm::K::ArrayCompr || t.k == PTerm::K::SetCompr || t.k == PTerm::K::ObjectCompr) return;
    if (t.k == PTerm::K::Ref) CheckRef(t);
    for (const auto& e : t.elems) CheckRefs(e);
  }

  void CheckRef(const PTerm& ref) {
    TypeRef cur;
    size_t from = 0;
    switch (ref.head) {
      case PTerm::Head::Input: return;
      case PTerm::Head::Local:
        if (ref.slot < 0 || static_cast<size_t>(ref.slot) >= slots.size()) return;
        cur = slots[static_cast<size_t>(ref.slot)];
        break;
      case PTerm::Head::Data:
        if (!rules) return;
        cur = OfData(ref, &from, false);
        break;
    }
    // A temporary standing for a reference was checked where it was bound.
    bool temporary = false;
    if (ref.head == PTerm::Head::Local && ref.name.rfind("__local", 0) == 0) {
      auto it = heads.find(ref.slot);
      temporary = it == heads.end() || it->second.Is(Kind::Ref);
    }
    for (size_t i = from; i < ref.elems.size(); i++) {
      if (IsOpenAny(cur)) return;
      if (cur->kind == Type::K::Function) {
        if (!temporary) ReportUnsupported(ref, i, cur, "function ", " used as reference, not called");
        return;
      }
      std::vector<TypeRef> members = cur->kind == Type::K::Any ? cur->of : std::vector<TypeRef>{cur};
      std::vector<const Type*> composites;
      for (const auto& m : members)
        if (m && Indexable(*m)) composites.push_back(m.get());
      if (composites.empty()) {
        ReportUnsupported(ref, i, cur);
        return;
      }
      const PTerm& key = ref.elems[i];
      TypeRef keyType;
      if (key.k == PTerm::K::Var && key.slot >= 0 && static_cast<size_t>(key.slot) < slots.size())
        keyType = slots[static_cast<size_t>(key.slot)];
      bool known = key.k == PTerm::K::Const || (key.k == PTerm::K::Var && keyType);
      if (!known) {
        // In a union, an empty object or set has no member to give (an
        // array still has its number keys).
        if (cur->kind == Type::K::Any &&
            std::none_of(composites.begin(), composites.end(),
                         [](const Type* c) { return c->kind == Type::K::Array || AnyMember(*c); })) {
          ReportUnsupported(ref, i, cur);
          return;
        }
        std::vector<TypeRef> vs;
        for (const Type* c : composites) vs.push_back(AnyMember(*c));
        cur = Join(vs);
        continue;
      }
      // A composite key is taken by its type, as a typed variable is.
      bool composite = key.k == PTerm::K::Const &&
                       (key.value.Is(Kind::Array) || key.value.Is(Kind::Object) || key.value.Is(Kind::Set));
      if (composite) keyType = types::Of(key.value);
      std::vector<TypeRef> next;
      bool any = false;
      for (const Type* c : composites) {
        Step st = key.k == PTerm::K::Const && !composite ? IndexConst(*c, key.value) : IndexTyped(*c, keyType);
        if (st.ok) {
          any = true;
          next.push_back(st.next);
        }
      }
      if (!any) {
        ReportInvalid(ref, i, composites, key.k == PTerm::K::Var || composite ? keyType : nullptr, !composite);
        return;
      }
      cur = Join(next);
    }
    if (cur && cur->kind == Type::K::Function && !temporary)
      ReportUnsupported(ref, ref.elems.size(), cur, "function ", " used as reference, not called");
  }

  // The ref as written (`_` for wildcards).
  std::vector<Term> RefTerms(const PTerm& ref) const {
    Value v = AsValue(ref);
    std::vector<Term> ts(v.Elems().begin(), v.Elems().end());
    if (ref.head == PTerm::Head::Local)
      if (auto it = heads.find(ref.slot); it != heads.end()) ts[0] = Term(it->second);
    return ts;
  }
  // The same as the details list it: wildcards by their names.
  Value RefValue(const PTerm& ref) const {
    std::vector<Term> ts = RefTerms(ref);
    std::vector<Term> es;
    for (size_t i = 0; i < ts.size(); i++) {
      const PTerm* e = i ? &ref.elems[i - 1] : nullptr;
      es.emplace_back(e && e->k == PTerm::K::Var ? TermJSONValue(Term(Value::Var(e->name))) : TermJSONValue(ts[i]));
    }
    return Value::Array(std::move(es));
  }

  // Key i of the ref's operands (term i + 1 of the ref) is not in any of the composites.
  void ReportInvalid(const PTerm& ref, size_t i, const std::vector<const Type*>& composites, const TypeRef& have,
                     bool listKeys) {
    std::vector<TypeRef> wants;
    std::vector<Value> oneOf;
    bool objects = false;
    for (const Type* c : composites) {
      if (TypeRef k = KeyType(*c)) wants.push_back(k);
      if (listKeys && c->kind == Type::K::Object && !c->staticProps.empty()) {
        objects = true;
        for (auto& k : StaticKeys(*c)) oneOf.push_back(std::move(k));
      }
    }
    std::sort(oneOf.begin(), oneOf.end());
    oneOf.erase(std::unique(oneOf.begin(), oneOf.end(), [](const Value& a, const Value& b) { return a.Equal(b); }),
                oneOf.end());
    TypeRef want = wants.empty() ? nullptr : wants.size() == 1 ? wants[0] : Join(wants);
    std::vector<Term> ts = RefTerms(ref);
    size_t pos = i + 1;
    std::string text = RefString(ts);
    std::string pad(RefString(std::span<const Term>(ts).first(pos)).size() + 1, ' ');
    std::string msg = "undefined ref: " + text + "\n\t" + text + "\n\t" + pad + "^\n\t" + pad;
    if (have) msg += "have (type): " + have->String();
    else msg += "have: " + ts[pos].value.String();
    if (objects || !want) {
      std::string list;
      for (const auto& k : oneOf) list += (list.empty() ? "" : " ") + k.String();
      msg += "\n\t" + pad + "want (one of): [" + list + "]";
    } else {
      msg += "\n\t" + pad + "want (type): " + want->String();
    }
    std::vector<std::pair<Term, Term>> d{{Term(Value::String("ref")), Term(RefValue(ref))},
                                         {Term(Value::String("pos")), Term(Value::Int(static_cast<int64_t>(pos)))}};
    if (have) d.emplace_back(Term(Value::String("have")), Term(TypeValue(have)));
    d.emplace_back(Term(Value::String("want")), Term(want ? TypeValue(want) : Value::Null()));
    std::vector<Term> ks;
    for (auto& k : oneOf) ks.emplace_back(std::move(k));
    d.emplace_back(Term(Value::String("oneOf")), Term(objects ? Value::Array(std::move(ks)) : Value::Null()));
    out->push_back({ref.loc, std::move(msg), Value::Object(std::move(d))});
  }

  // What the ref indexes before key i is no composite (or is a function,
  // with the words given).
  void ReportUnsupported(const PTerm& ref, size_t i, const TypeRef& have, const char* before = "undefined ref: ",
                         const char* after = "") {
    std::vector<Term> ts = RefTerms(ref);
    std::string text = RefString(ts);
    std::string carets(RefString(std::span<const Term>(ts).first(i + 1)).size(), '^');
    std::string msg = before + text + after + "\n\t" + text + "\n\t" + carets + "\n\thave: " + have->String();
    Value d = Value::Object({{Term(Value::String("ref")), Term(RefValue(ref))},
                             {Term(Value::String("pos")), Term(Value::Int(static_cast<int64_t>(i)))},
                             {Term(Value::String("have")), Term(TypeValue(have))}});
    out->push_back({ref.loc, std::move(msg), std::move(d)});
  }

  static TypeRef OrAny(TypeRef t) { return t ? t : Any(); }

  void RecordCall(const PExpr& e, Value op) {
    if (!Temporary(e.operands.back())) return;
    std::vector<Term> ts{Term(std::move(op))};
    for (int i = 0; i < e.nargs; i++) ts.emplace_back(AsValue(e.operands[static_cast<size_t>(i)]));
    heads[e.operands.back().slot] = Value::Call(std::move(ts));
  }

  // The type of cur[ref.elems[from]][...]; null when unknown.
  TypeRef Operands(TypeRef cur, const PTerm& ref, size_t from) {
    for (size_t i = from; i < ref.elems.size() && cur; i++) {
      Learn(ref.elems[i], KeyOf(*cur));  // x[k] binds k to a key of x
      cur = Member(*cur, ref.elems[i]);
    }
    return cur;
  }

  // The type of the keys of base; null when unknown.
  static TypeRef KeyOf(const Type& base) {
    switch (base.kind) {
      case Type::K::Array: return types::N();
      case Type::K::Set: return base.dynamic;
      case Type::K::Object:
        if (base.staticProps.empty()) return base.dynamicKey;
        {
          TypeRef fixed = base.staticKeyType ? base.staticKeyType : types::S();
          return base.dynamicKey ? Join({fixed, base.dynamicKey}) : fixed;
        }
      default: return nullptr;
    }
  }

  // The type of base[key]; null when unknown.
  TypeRef Member(const Type& base, const PTerm& key) {
    const Value* k = key.k == PTerm::K::Const ? &key.value : nullptr;
    switch (base.kind) {
      case Type::K::Array: {
        if (base.staticElems.empty()) return base.dynamic;
        if (k) {
          auto i = k->AsInt64();
          if (!i || *i < 0 || static_cast<size_t>(*i) >= base.staticElems.size()) return nullptr;
          return base.staticElems[static_cast<size_t>(*i)];
        }
        if (base.dynamic) return nullptr;
        auto u = types::SortedUnion(base.staticElems);
        return u.size() == 1 ? u[0] : types::AnyOf(std::move(u));
      }
      case Type::K::Set:
        if (k && base.dynamic && !Accepts(*base.dynamic, *types::Of(*k))) return nullptr;
        return base.dynamic;
      case Type::K::Object: {
        if (base.staticProps.empty()) {
          // A constant of another type than the keys has no member.
          if (k && base.dynamicKey && !Accepts(*base.dynamicKey, *types::Of(*k))) return nullptr;
          return base.dynamic;
        }
        if (k) {
          std::vector<Value> keys = StaticKeys(base);
          for (size_t i = 0; i < keys.size(); i++)
            if (keys[i].Equal(*k)) return base.staticProps[i].second;
          if (base.dynamicKey && Accepts(*base.dynamicKey, *types::Of(*k))) return base.dynamic;
          return nullptr;
        }
        if (base.dynamicKey) return nullptr;
        std::vector<TypeRef> vs;
        for (const auto& [name, v] : base.staticProps) vs.push_back(v);
        vs = types::SortedUnion(std::move(vs));
        return vs.size() == 1 ? vs[0] : types::AnyOf(std::move(vs));
      }
      case Type::K::Any: {
        // The members of a union that have one, of any of their types.
        if (base.of.empty()) return nullptr;
        std::vector<TypeRef> vs;
        for (const auto& m : base.of) {
          if (!m || (m->kind == Type::K::Any && m->of.empty())) return nullptr;
          if (TypeRef v = Member(*m, key)) vs.push_back(v);
        }
        if (vs.empty()) return nullptr;
        return vs.size() == 1 ? vs[0] : Join(vs);
      }
      default: return nullptr;
    }
  }

  void Learn(const PTerm& pattern, const TypeRef& t) {
    if (!t) return;
    if (pattern.k == PTerm::K::Var && static_cast<size_t>(pattern.slot) < slots.size() && !slots[pattern.slot])
      slots[pattern.slot] = t;
    // [a, b] = x: the elements by position.
    if (pattern.k == PTerm::K::Array && t->kind == Type::K::Array)
      for (size_t i = 0; i < pattern.elems.size(); i++)
        Learn(pattern.elems[i], i < t->staticElems.size() ? t->staticElems[i] : t->dynamic);
  }

  // Equal values need compatible types.
  void Match(const PExpr& e, const TypeRef& a, const TypeRef& b) {
    if (!a || !b || Unifies(*a, *b)) return;
    ReportMatch(e, a, b);
  }

  void ReportMatch(const PExpr& e, const TypeRef& a, const TypeRef& b) {
    auto text = [](const TypeRef& t) { return t ? t->String() : std::string("???"); };
    out->push_back({e.loc, "match error\n\tleft  : " + text(a) + "\n\tright : " + text(b),
                    Value::Object({{Term(Value::String("a")), Term(TypeOrNull(a))},
                                   {Term(Value::String("b")), Term(TypeOrNull(b))}})});
  }
  static Value TypeOrNull(const TypeRef& t) { return t ? TypeValue(t) : Value::Null(); }

  // A ref whose value is of no type, which equals nothing: a key into a
  // union none of whose members has any (an empty array beside a string);
  // or a ref into data that passes the check against the document of rules
  // keyed by variables but, followed into the rule its constant keys name,
  // asks that rule's object for a key it lacks.
  bool NoMember(const PTerm& t) {
    if (t.k != PTerm::K::Ref) return false;
    size_t from = 0, outer = 0;
    TypeRef cur;
    bool past = false;
    if (t.head == PTerm::Head::Data && rules) {
      cur = OfData(t, &from, true);
      OfData(t, &outer, false);
      past = from > outer;
    } else if (t.head == PTerm::Head::Local && t.slot >= 0 && static_cast<size_t>(t.slot) < slots.size()) {
      cur = slots[static_cast<size_t>(t.slot)];
    }
    for (size_t i = from; i < t.elems.size() && cur; i++) {
      const PTerm& k = t.elems[i];
      if (cur->kind == Type::K::Any && !cur->of.empty() &&
          std::all_of(cur->of.begin(), cur->of.end(), [&](const TypeRef& m) { return !IsOpenAny(m) && !Member(*m, k); }))
        return true;
      if (past && cur->kind == Type::K::Object && k.k == PTerm::K::Const && !cur->staticProps.empty()) {
        bool found = false;
        for (const auto& key : StaticKeys(*cur)) found = found || key.Equal(k.value);
        if (!found && !cur->dynamicKey) return true;
      }
      cur = Member(*cur, k);
    }
    return false;
  }

  // a = b or a == b: of compatible types; a value of no type matches
  // nothing but a variable still unbound.
  void MatchOperands(const PExpr& e, const PTerm& a, const PTerm& b, size_t issues) {
    bool noA = out->size() == issues && NoMember(a), noB = out->size() == issues && NoMember(b);
    TypeRef ta = noA ? nullptr : Of(a), tb = noB ? nullptr : Of(b);
    if ((noA || noB) && (noA || ta) && (noB || tb)) return ReportMatch(e, ta, tb);
    Match(e, ta, tb);
  }

  // The arguments of a call of a user function must unify with the types
  // its bodies give its parameters.
  void CheckCallArgs(const PExpr& e, const Type& fn) {
    std::vector<TypeRef> haves;
    for (const auto& op : e.operands) haves.push_back(Of(op));
    bool bad = false;
    for (size_t i = 0; i < static_cast<size_t>(e.nargs) && i < fn.args.size(); i++)
      if (haves[i] && fn.args[i] && !Unifies(*fn.args[i], *haves[i])) bad = true;
    if (!bad) {
      // A parameter of the function being checked, passed on, takes the type
      // the called function wants.
      for (size_t i = 0; i < static_cast<size_t>(e.nargs) && i < fn.args.size(); i++) {
        const PTerm& op = e.operands[i];
        if (op.k == PTerm::K::Var && static_cast<size_t>(op.slot) < open.size() && open[op.slot])
          Learn(op, fn.args[i]);
      }
      return;
    }
    std::vector<ArgText> h, w;
    for (const auto& t : haves) h.push_back({"", t, false});
    // A query captures a call's value in a variable of its own, still unbound here.
    if (static_cast<int>(e.operands.size()) == e.nargs && e.resultSlot >= 0) h.push_back({"", nullptr, false});
    for (const auto& t : fn.args) w.push_back({"", t, false});
    w.push_back({"", fn.result, false});
    // Objects that differ show, shortened, where they do.
    for (size_t i = 0; i < static_cast<size_t>(e.nargs) && i < fn.args.size(); i++) {
      const TypeRef& a = haves[i];
      const TypeRef& b = fn.args[i];
      if (a && b && a->kind == Type::K::Object && b->kind == Type::K::Object && !Unifies(*b, *a)) {
        h[i].elided = ObjectDiff(*a, *b);
        w[i].elided = ObjectDiff(*b, *a);
      }
    }
    InvalidArgs(e.loc, e.funcNode->pathText, h, w, TypeValue);
  }

  // "<name>: invalid argument(s)" with the lists of what a call has and
  // what it wants, the wanted types written in the details by wantValue.
  void InvalidArgs(const Location& loc, const std::string& name, const std::vector<ArgText>& h,
                   const std::vector<ArgText>& w, Value (*wantValue)(const TypeRef&)) {
    std::vector<Term> hv, wv;
    for (const auto& a : h) hv.emplace_back(TypeValue(a.type));
    for (const auto& a : w) wv.emplace_back(wantValue(a.type));
    Value details = Value::Object(
        {{Term(Value::String("have")), Term(Value::Array(std::move(hv)))},
         {Term(Value::String("want")),
          Term(Value::Object({{Term(Value::String("args")), Term(Value::Array(std::move(wv)))}}))}});
    out->push_back({loc, name + ": invalid argument(s)\n\thave: " + ArgList(h) + "\n\twant: " + ArgList(w),
                    std::move(details)});
  }

  void Closures(const PTerm& t) {
    if (StackLow()) return OnNewStack([&] { Closures(t); });
    for (const auto& e : t.elems) Closures(e);
    if (t.body) {
      size_t before = out->size();
      Body(*t.body);
      for (const auto& h : t.elems) CheckRefs(h);
      if (out->size() > before) failed.insert(&t);
    }
  }

  // A function named as the replacement of a document stands for itself,
  // as it does in place of a function.
  void CheckWithValue(const PWith& w) {
    if (w.target == PWith::Target::Data && w.value.k == PTerm::K::Ref && w.value.head == PTerm::Head::Data) {
      TypeRef t = Of(w.value);
      if (t && t->kind == Type::K::Function) return;
    }
    CheckRefs(w.value);
  }

  // `x in xs`, `k, x in xs`: the element (and key) must be of the kind the
  // collection holds; they are not arguments checked against a declaration.
  bool Membership(const PExpr& e) {
    const std::string& name = e.builtin->name;
    size_t n = name == "internal.member_2" ? 1 : name == "internal.member_3" ? 2 : 0;
    if (n == 0 || e.nargs != static_cast<int>(n) + 1) return false;
    TypeRef coll = Of(e.operands[n]);
    if (coll && coll->kind != Type::K::Any) {
      if (n == 2) Match(e, Of(e.operands[0]), coll->kind == Type::K::Set ? AnyMember(*coll) : KeyType(*coll));
      Match(e, Of(e.operands[n - 1]), AnyMember(*coll));
    }
    return true;
  }

  void Expr(const PExpr& e) {
    for (const auto& op : e.operands) Closures(op);
    const size_t issues = out->size();
    for (const auto& op : e.operands) CheckRefs(op);
    for (const auto& w : e.withs) CheckWithValue(w);
    switch (e.k) {
      case PExpr::K::Unify: {
        const PTerm& a = e.operands[e.swapped ? 1 : 0];
        const PTerm& b = e.operands[e.swapped ? 0 : 1];
        // Two variables of no known type: both of any type from here on.
        if (a.k == PTerm::K::Var && b.k == PTerm::K::Var && !Of(a) && !Of(b)) {
          Learn(a, Any());
          Learn(b, Any());
        }
        auto head = [&](const PTerm& tmp, const PTerm& v) {
          if (!Temporary(tmp)) return;
          auto it = v.k == PTerm::K::Var ? heads.find(v.slot) : heads.end();
          if (it != heads.end()) heads[tmp.slot] = it->second;
          else if (v.k != PTerm::K::Var) heads[tmp.slot] = AsValue(v);
        };
        head(a, b);
        head(b, a);
        MatchOperands(e, a, b, issues);
        Learn(b, Of(a));
        Learn(a, Of(b));
        break;
      }
      case PExpr::K::Builtin: {
        const Builtin& bi = *e.builtin;
        // Values of other types are never equal: an error where the
        // comparison is a rule body's own expression, false where its value
        // is taken.
        // Those and memberships are unifications, not calls checked
        // against a declaration.
        bool unifies = e.fastOp == 1 && e.nargs == 2 && e.operands.size() == 2 && !query;
        if (unifies) MatchOperands(e, e.operands[0], e.operands[1], issues);
        const size_t matched = unifies ? 2 : Membership(e) ? static_cast<size_t>(e.nargs) - 1 : 0;
        // `a == b` standing alone in a body unifies, as `a = b` does.
        if (e.fastOp == 1 && e.operands.size() == 2 && e.resultSlot < 0) {
          TypeRef a = Of(e.operands[0]), b = Of(e.operands[1]);
          Learn(e.operands[0], b);
          Learn(e.operands[1], a);
        }
        if (!bi.decl) break;
        const auto& want = bi.decl->args;
        std::vector<TypeRef> haves;
        haves.reserve(e.operands.size());
        bool bad = false;
        for (const auto& op : e.operands) haves.push_back(Of(op));
        std::vector<bool> fits(want.size(), true);
        for (size_t i = 0; i < static_cast<size_t>(e.nargs) && i < want.size(); i++) {
          fits[i] = i < matched || !haves[i] || Accepts(*want[i], *haves[i]);
          if (!fits[i]) bad = true;
        }
        bool hasOut = static_cast<int>(e.operands.size()) > e.nargs;
        // A given output must fit the result too (f(x, 1) with an array result).
        bool outFits = !hasOut || bi.relation || !bi.decl->result || !haves[static_cast<size_t>(e.nargs)] ||
                       Accepts(*bi.decl->result, *haves[static_cast<size_t>(e.nargs)]);
        if (!outFits) bad = true;
        if (bad) {
          std::vector<ArgText> h, w;
          for (const auto& t : haves) h.push_back({"", t, false});
          // A query captures a call's value in a variable of its own, still unbound here.
          if (!hasOut && e.resultSlot >= 0) h.push_back({"", nullptr, false});
          for (size_t i = 0; i < want.size(); i++)
            w.push_back({want[i]->name, want[i], i < haves.size() && haves[i] && fits[i]});
          if (bi.decl->result) {
            TypeRef got = hasOut ? haves[static_cast<size_t>(e.nargs)] : nullptr;
            w.push_back({bi.decl->result->name, bi.decl->result, !hasOut || (got && Accepts(*bi.decl->result, *got))});
          }
          InvalidArgs(e.loc, bi.name, h, w, NamedTypeValue);
        }
        if (hasOut) RecordCall(e, NameRef(bi.name));
        // A call in error gives nothing its result type.
        if (hasOut && bi.decl->result && !bad) Learn(e.operands.back(), bi.decl->result);
        for (size_t i = 0; i < static_cast<size_t>(e.nargs) && i < want.size(); i++) {
          const PTerm& op = e.operands[i];
          if (op.k == PTerm::K::Var && static_cast<size_t>(op.slot) < open.size() && open[op.slot]) Learn(op, want[i]);
        }
        break;
      }
      case PExpr::K::Term:
        Of(e.operands[0]);  // data.p[k] binds k
        break;
      case PExpr::K::Func: {
        // The result of a user function call: its rules' value types.
        if (!rules || !e.funcNode) break;
        TypeRef fn = rules->OfNode(e.funcNode);
        if (fn && fn->kind == Type::K::Function) CheckCallArgs(e, *fn);
        if (static_cast<int>(e.operands.size()) <= e.nargs) break;
        RecordCall(e, NameRef(e.funcNode->pathText));
        if (fn && fn->kind == Type::K::Function) Learn(e.operands.back(), fn->result);
        break;
      }
      default: break;
    }
    if (e.body) {
      size_t outer = replaced.size();
      Replace(e);
      // What a failed replacement modifies is not type checked either.
      if (e.k == PExpr::K::Every || (e.k == PExpr::K::With && !CheckWiths(e))) Unchecked(*e.body);
      else Body(*e.body);
      replaced.resize(outer);
    }
    for (const auto& w : e.withs) Closures(w.value);
  }

  void Body(const PBody& b) {
    if (StackLow()) return OnNewStack([&] { Body(b); });
    for (const auto& e : b.exprs) Expr(e);
  }

  // A body that is not type checked, as that of `every`, and what it binds
  // stays of no known type: only its references into values of known type
  // (those the body around it bound) and its comprehensions are checked.
  void Unchecked(const PBody& b) {
    if (StackLow()) return OnNewStack([&] { Unchecked(b); });
    for (const auto& e : b.exprs) {
      for (const auto& op : e.operands) Closures(op);
      for (const auto& op : e.operands) CheckRefs(op);
      for (const auto& w : e.withs) {
        CheckWithValue(w);
        Closures(w.value);
      }
      if (e.body) {
        size_t outer = replaced.size();
        Replace(e);
        Unchecked(*e.body);
        replaced.resize(outer);
      }
    }
  }

  // The signature of a function or built-in; null when unknown.
  TypeRef Signature(const RuleNode* fn, const std::shared_ptr<const Builtin>& bi) {
    if (bi) return bi->decl;
    if (!fn || !rules) return nullptr;
    TypeRef t = rules->OfNode(fn);
    return t && t->kind == Type::K::Function ? t : nullptr;
  }

  // A function or built-in replaced by another takes as many arguments,
  // each of a type both allow. The first replacement that does not is
  // reported, once for each copy of the expression; false then.
  bool CheckWiths(const PExpr& e) {
    for (const auto& w : e.withs) {
      TypeRef target = Signature(w.func, w.builtin);
      TypeRef value = Signature(w.valueFunc, w.valueBuiltin);
      if (!target || !value) continue;
      bool fits = target->args.size() == value->args.size();
      for (size_t i = 0; fits && i < target->args.size(); i++)
        fits = !target->args[i] || !value->args[i] || Unifies(*target->args[i], *value->args[i]);
      if (fits) continue;
      std::vector<Term> have, want;
      for (const auto& a : value->args) have.emplace_back(TypeValue(a));
      // A built-in's arguments are listed with their names.
      for (const auto& a : target->args) want.emplace_back(w.builtin ? NamedTypeValue(a) : TypeValue(a));
      std::vector<std::pair<Term, Term>> wanted;
      if (!want.empty()) wanted.emplace_back(Term(Value::String("args")), Term(Value::Array(std::move(want))));
      Value details = Value::Object({{Term(Value::String("have")), Term(Value::Array(std::move(have)))},
                                     {Term(Value::String("want")), Term(Value::Object(std::move(wanted)))}});
      const std::string name = w.builtin ? w.builtin->name : w.func->pathText;
      for (int i = 0; i < e.withCopies; i++) out->push_back({w.loc, name + ": arity mismatch", details});
      return false;
    }
    return true;
  }
};

}  // namespace

void CheckBodyTypes(const PBody& body, int nslots, std::vector<TypeIssue>* out, RuleTypes* rules,
                    const std::vector<PTerm>* args, const PRule* rule) {
  Checker c{std::vector<TypeRef>(static_cast<size_t>(nslots)), out, rules, {}, {}, false, {}, {}};
  c.query = !rule;
  if (args)
    for (const auto& a : *args) c.OpenArgs(a);
  c.Body(body);
  if (!rule) return;
  // The head, with what the body bound.
  auto head = [&](const PTerm& t) {
    c.Closures(t);
    c.CheckRefs(t);
  };
  for (const auto& t : rule->suffix) head(t);
  if (rule->multi) head(rule->key);
  else head(rule->value);
}

TypeRef RuleTypes::OfRef(const PTerm& ref, size_t* used, bool intoChildren) {
  const RuleNode* n = root_;
  size_t i = 0;
  std::vector<const RuleNode*> past;
  // Down the rule tree by constant keys: past rules only into the nodes
  // below them, and only with `intoChildren`.
  for (; i < ref.elems.size(); i++) {
    const PTerm& k = ref.elems[i];
    bool rules = !n->rules.empty() || n->defaultRule;
    if (k.k != PTerm::K::Const || (rules && !intoChildren)) break;
    if (rules && n->hasDynamic) past.push_back(n);
    auto it = n->children.find(k.value);
    if (it == n->children.end() || !it->second->hasRulesBelow || (rules && !RulesBelow(it->second.get()))) {
      if (rules) break;
      // Not a rule: base documents are of unknown type.
      return nullptr;
    }
    n = it->second.get();
  }
  if (n == root_) return nullptr;
  *used = i;
  // A function named, not called: its signature (what follows it is unknown).
  if (n->isFunction) return OfNode(n);
  // A node below rules keyed by variables: typed after them, as merging
  // them can change its type.
  for (const RuleNode* a : past) OfNode(a);
  // Rules keyed by variables with rules below them: one object of them all.
  if ((!n->rules.empty() || n->defaultRule) && n->hasDynamic)
    for (const auto& [_, ch] : n->children)
      if (RulesBelow(ch.get())) return OfDocument(n);
  return OfNode(n);
}

bool RuleTypes::RulesBelow(const RuleNode* n) {
  if (StackLow()) return OnNewStack([&] { return RulesBelow(n); });
  if (!n->rules.empty() || n->defaultRule) return true;
  for (const auto& [_, ch] : n->children)
    if (ch->hasRulesBelow && RulesBelow(ch.get())) return true;
  return false;
}

std::vector<RuleTypes::Below> RuleTypes::DocumentsBelow(const RuleNode* n) {
  // Packages without rules add nothing.
  std::vector<Below> out;
  std::vector<const RuleNode*> work;
  for (const auto& [_, ch] : n->children) work.push_back(ch.get());
  while (!work.empty()) {
    const RuleNode* d = work.back();
    work.pop_back();
    if (d->isFunction || !d->hasRulesBelow) continue;
    for (const auto& [_, ch] : d->children) work.push_back(ch.get());
    if (d->rules.empty() && !d->defaultRule) continue;
    int first = d->defaultRule ? d->defaultRule->index : std::numeric_limits<int>::max();
    for (const auto& r : d->rules) first = std::min(first, r->index);
    TypeRef v = OfNode(d);
    for (size_t i = d->path.size() - 1; i > n->path.size(); i--) v = types::Obj(types::Of(d->path[i]), v);
    out.push_back({first, types::Of(d->path[n->path.size()]), std::move(v), d});
  }
  return out;
}

TypeRef RuleTypes::WithBelow(const TypeRef& own, const std::vector<Below>& below, int before) {
  if (!own || !DynamicOnly(*own)) return nullptr;
  std::vector<TypeRef> keys{own->dynamicKey}, values{Checker::OrAny(own->dynamic)};
  for (const auto& d : below)
    if (d.first < before) {
      keys.push_back(d.key);
      values.push_back(d.value);
    }
  return types::Obj(Join(keys), Join(values));
}

TypeRef RuleTypes::OfDocument(const RuleNode* n) {
  TypeRef t = WithBelow(OfNode(n), DocumentsBelow(n), std::numeric_limits<int>::max());
  return t ? t : Any();
}

TypeRef RuleTypes::OfNode(const RuleNode* n) {
  auto it = done_.find(n);
  if (it != done_.end()) return it->second;
  // Rules that read rules that read rules...: as deep as the chain.
  if (StackLow()) return OnNewStack([&] { return OfNode(n); });
  // A rule depending on itself is refused elsewhere.
  if (!busy_.insert(n).second) return Any();
  TypeRef t = Infer(n);
  busy_.erase(n);
  done_[n] = t;
  return t;
}

TypeRef RuleTypes::RuleValue(const PRule& r, std::vector<TypeRef>* keys, std::vector<TypeRef>* args) {
  std::vector<TypeIssue> issues;
  Checker c{std::vector<TypeRef>(static_cast<size_t>(r.nslots)), &issues, this, {}, {}, false, {}, {}};
  for (const auto& a : r.args) c.OpenArgs(a);
  c.Body(r.body);
  for (const auto& a : r.args) args->push_back(Checker::OrAny(c.Of(a)));
  // The head is checked too: a rule whose head has a type error (a
  // function named as its value) is of no known type either.
  auto head = [&](const PTerm& t) {
    c.Closures(t);
    c.CheckRefs(t);
  };
  for (const auto& t : r.suffix) head(t);
  head(r.multi ? r.key : r.value);
  if (keys)
    for (const auto& s : r.suffix) keys->push_back(Checker::OrAny(c.Of(s)));
  if (!issues.empty()) return nullptr;
  return Checker::OrAny(c.Of(r.multi ? r.key : r.value));
}

TypeRef RuleTypes::Infer(const RuleNode* n) {
  if (n->rules.empty() && !n->defaultRule) {
    // A package or a prefix of rule heads: an object of what is below (what
    // is below a null key is left to its dynamic members, as the reference
    // leaves it).
    std::vector<std::pair<Value, TypeRef>> props;
    for (const auto& [key, ch] : n->children)
      if (ch->hasRulesBelow && !key.Is(Kind::Null)) props.emplace_back(key, OfNode(ch.get()));
    TypeRef o = types::ObjPropsKeyed(std::move(props));
    auto t = std::make_shared<Type>(*o);
    t->dynamicKey = types::S();
    t->dynamic = Any();
    return t;
  }
  std::vector<const PRule*> all;
  std::vector<int> at;  // the place of each (of its else chain's first rule)
  for (const auto& r : n->rules)
    for (const PRule* x = r.get(); x; x = x->elseRule.get()) {
      all.push_back(x);
      at.push_back(r->index);
    }
  if (n->defaultRule) {
    all.push_back(n->defaultRule.get());
    at.push_back(n->defaultRule->index);
  }
  std::vector<TypeRef> values;
  std::vector<std::vector<TypeRef>> args(static_cast<size_t>(n->arity));
  for (const PRule* r : all) {
    std::vector<TypeRef> ks, as;
    TypeRef v = RuleValue(*r, n->hasDynamic ? &ks : nullptr, &as);
    // A type error in a function or a partial set makes all of it any; in a
    // partial object, its values.
    if (!v && (n->isFunction || n->isMulti)) return Any();
    if (!v) v = Any();
    for (size_t i = 0; i < as.size() && i < args.size(); i++) args[i].push_back(as[i]);
    if (n->hasDynamic) {
      // p[a][b] := v: objects nested by the keys below the rule's path; a
      // set's elements at the end of them.
      if (n->isMulti) v = types::SetOf(v);
      for (size_t i = ks.size(); i > 0; i--) v = types::Obj(ks[i - 1], v);
    }
    values.push_back(v);
  }
  if (n->isFunction) {
    std::vector<TypeRef> as;
    for (const auto& a : args) as.push_back(Join(a));
    return types::Fn(std::move(as), Join(values));
  }
  if (n->hasDynamic) {
    // The values of all rules merge into one object, as their documents do:
    // each rule after the first into what the rules before it make, with
    // the rules below the node written before it.
    std::vector<Below> below;
    if (values.size() > 1 && RulesBelow(n)) below = DocumentsBelow(n);
    TypeRef t;
    for (size_t i = 0; i < values.size(); i++) {
      if (TypeRef with = t && !below.empty() ? WithBelow(t, below, at[i]) : nullptr) t = with;
      std::pair<const Type*, TypeRef> moved{};
      t = MergeDocuments(t, values[i], &moved);
      // The reference merges into the union's member in place: when that
      // is the value of a rule node just below, that node's type becomes
      // the merged one, for every ref after.
      for (auto& d : below)
        if (moved.first && d.value.get() == moved.first && d.node->path.size() == n->path.size() + 1) {
          d.value = moved.second;
          done_[d.node] = moved.second;
        }
    }
    return t;
  }
  if (n->isMulti) return types::SetOf(Join(values));
  return Join(values);
}

}  // namespace rego
