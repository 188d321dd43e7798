/*
 * Builds trees of shared type nodes, either through the constructors in `types` or from a value
 * through Of, and prints them, compares them and turns them into values. SortedUnion merges the
 * member types of sets and mixed object keys by the text that Type::String gives, so a change to
 * that text also changes which types count as equal. Of cuts off at kMaxTypeDepth with plain any,
 * which bounds the trees it makes. TypeAccepts looks at kinds and union members but not at element
 * types. TypeValue leaves out names and descriptions, which NamedTypeValue adds for the outermost
 * type.
 */
#include "rego/value/types.h"

#include <algorithm>

#include "rego/value/stack.h"

namespace rego {

// Type trees reach kMaxTypeDepth levels; freed by recursion that takes more
// than a small thread stack where each level costs several calls. Children
// owned by nobody else are emptied into a list first, so that each node freed
// has no children left.
Type::~Type() {
  std::vector<TypeRef> doomed;
  // Without room for the list a child is left where it is, freed by recursion.
  auto keep = [&doomed](TypeRef& r) {
    if (!r) return;
    try {
      // push_back takes r over only once it has room, so a failed allocation leaves the child in
      // place. The exception must not leave the destructor, as that would end the process.
      doomed.push_back(std::move(r));
    } catch (...) {
    }
  };
  // Has to cover each field that owns types: one left out would be freed by nested destructor
  // calls again.
  auto take = [&keep](Type& t) {
    for (TypeRef* r : {&t.dynamic, &t.dynamicKey, &t.staticKeyType, &t.result, &t.variadic}) keep(*r);
    for (std::vector<TypeRef>* v : {&t.of, &t.staticElems, &t.args})
      for (TypeRef& r : *v) keep(r);
    for (auto& [name, r] : t.staticProps) keep(r);
  };
  take(*this);
  while (!doomed.empty()) {
    // Moved out before take runs, since take may grow `doomed` and invalidate a reference to its
    // last element. For a long chain of nested arrays the list holds one entry at a time: each
    // pass removes a node and adds its only child.
    TypeRef t = std::move(doomed.back());
    doomed.pop_back();
    // The last owner: nothing else can reach the node, which goes when t does.
    if (t.use_count() == 1) take(const_cast<Type&>(*t));
  }
}

namespace types {
namespace {
TypeRef Make(Type::K k) {
  auto t = std::make_shared<Type>();
  t->kind = k;
  return t;
}
}  // namespace

// The static node is shared by all callers, as are those of the scalar types below. It must not be
// altered after it is made, which is why Named works on a copy.
TypeRef Any() {
  static const TypeRef t = Make(Type::K::Any);
  return t;
}
// A union is told from plain any by a non-empty `of`: String and TypeAccepts treat a node of kind
// Any without members as any.
TypeRef AnyOf(std::vector<TypeRef> of) {
  auto t = std::make_shared<Type>();
  t->of = std::move(of);
  return t;
}
TypeRef Null() {
  static const TypeRef t = Make(Type::K::Null);
  return t;
}
TypeRef B() {
  static const TypeRef t = Make(Type::K::Boolean);
  return t;
}
TypeRef N() {
  static const TypeRef t = Make(Type::K::Number);
  return t;
}
TypeRef S() {
  static const TypeRef t = Make(Type::K::String);
  return t;
}
TypeRef Arr(TypeRef elem) {
  auto t = std::make_shared<Type>();
  t->kind = Type::K::Array;
  t->dynamic = std::move(elem);
  return t;
}
// Holds one type per position. An empty list leaves neither static nor dynamic part, which prints
// as `array`.
TypeRef ArrOf(std::vector<TypeRef> elems) {
  auto t = std::make_shared<Type>();
  t->kind = Type::K::Array;
  t->staticElems = std::move(elems);
  return t;
}
TypeRef SetOf(TypeRef elem) {
  auto t = std::make_shared<Type>();
  t->kind = Type::K::Set;
  t->dynamic = std::move(elem);
  return t;
}
TypeRef Obj(TypeRef key, TypeRef value) {
  auto t = std::make_shared<Type>();
  t->kind = Type::K::Object;
  t->dynamicKey = std::move(key);
  t->dynamic = std::move(value);
  return t;
}
// For string keys only: staticKeys stays empty, and TypeValue then makes the keys from the names.
TypeRef ObjProps(std::vector<std::pair<std::string, TypeRef>> props) {
  auto t = std::make_shared<Type>();
  t->kind = Type::K::Object;
  // Fixed keys print in order, whatever order the object was written in.
  std::stable_sort(props.begin(), props.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  t->staticProps = std::move(props);
  return t;
}
namespace {
TypeRef OfAt(const Value& v, int depth);
// Keys are values too: their types count towards the depth.
TypeRef ObjPropsKeyedAt(std::vector<std::pair<Value, TypeRef>> props, int depth) {
  // Sorted by the key values, not their text, before the loop fills staticKeys and staticProps
  // side by side; TypeValue pairs the two by index.
  std::stable_sort(props.begin(), props.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto t = std::make_shared<Type>();
  t->kind = Type::K::Object;
  std::vector<TypeRef> keys;
  bool allStr = true;
  for (auto& [k, v] : props) {
    allStr = allStr && k.Is(Kind::String);
    keys.push_back(OfAt(k, depth));
    t->staticKeys.push_back(k);
    // A key that is no string goes in as its printed text, for String to show; the value itself is
    // kept in staticKeys.
    t->staticProps.emplace_back(k.Is(Kind::String) ? k.Str() : k.String(), std::move(v));
  }
  // With string keys alone the names say everything, so the values are dropped. One other key is
  // enough to keep them all: keys 1 and "b" leave two staticKeys and a staticKeyType that is a
  // union of number and string.
  if (allStr) t->staticKeys.clear();
  if (!allStr) {
    keys = SortedUnion(std::move(keys));
    t->staticKeyType = keys.size() == 1 ? keys[0] : AnyOf(std::move(keys));
  }
  return t;
}
}  // namespace

TypeRef ObjPropsKeyed(std::vector<std::pair<Value, TypeRef>> props) { return ObjPropsKeyedAt(std::move(props), 0); }
// Copies the top node, since t may be one of the shared static ones and naming it in place would
// name each use of it. Children stay shared. t must not be null.
TypeRef Named(TypeRef t, std::string name, std::string description) {
  auto c = std::make_shared<Type>(*t);
  c->name = std::move(name);
  c->description = std::move(description);
  return c;
}
TypeRef Fn(std::vector<TypeRef> args, TypeRef result) {
  auto t = std::make_shared<Type>();
  t->kind = Type::K::Function;
  t->args = std::move(args);
  t->result = std::move(result);
  return t;
}
// `args` are the fixed leading arguments, and `variadic` is the type of the repeated ones after
// them.
TypeRef FnVariadic(std::vector<TypeRef> args, TypeRef variadic, TypeRef result) {
  auto t = std::make_shared<Type>();
  t->kind = Type::K::Function;
  t->args = std::move(args);
  t->variadic = std::move(variadic);
  t->result = std::move(result);
  return t;
}

// Orders members by kind, keeping the given order within a kind, and drops those that print alike,
// so string, number, string leaves two. Names and descriptions are not printed, so types that
// differ only there merge and the first one stays. Members must not be null.
std::vector<TypeRef> SortedUnion(std::vector<TypeRef> members) {
  // Puts sets after objects; the other kinds rank by their enum value.
  auto rank = [](Type::K k) {
    switch (k) {
      case Type::K::Set: return 7;
      case Type::K::Object: return 6;
      default: return static_cast<int>(k);
    }
  };
  std::stable_sort(members.begin(), members.end(),
                   [&](const TypeRef& a, const TypeRef& b) { return rank(a->kind) < rank(b->kind); });
  std::vector<TypeRef> out;
  for (auto& m : members) {
    bool dup = false;
    for (const auto& o : out) dup = dup || o->String() == m->String();
    if (!dup) out.push_back(std::move(m));
  }
  return out;
}

namespace {
TypeRef OfAt(const Value& v, int depth) {
  // Nesting at the limit becomes plain any, whatever the value holds there. This bounds the
  // recursion here and the depth of the resulting tree.
  if (depth >= kMaxTypeDepth) return Any();
  if (StackLow()) return OnNewStack([&] { return OfAt(v, depth); });
  switch (v.kind()) {
    case Kind::Null: return Null();
    case Kind::Boolean: return B();
    case Kind::Number: return N();
    case Kind::String: return S();
    case Kind::Array: {
      std::vector<TypeRef> es;
      // Arrays keep a type for each position, without merging: `[1, 2]` gives `array<number,
      // number>`, where the set `{1, 2}` gives `set[number]`.
      for (const auto& e : v.Elems()) es.push_back(OfAt(e.value, depth + 1));
      return ArrOf(std::move(es));
    }
    case Kind::Set: {
      std::vector<TypeRef> es;
      for (const auto& e : v.Elems()) es.push_back(OfAt(e.value, depth + 1));
      // An empty set has no element type; a union of no members would read as any instead.
      if (es.empty()) return SetOf(nullptr);
      es = SortedUnion(std::move(es));
      // A single remaining type is used directly, so a union has at least two members here.
      return SetOf(es.size() == 1 ? es[0] : AnyOf(std::move(es)));
    }
    case Kind::Object: {
      std::vector<std::pair<Value, TypeRef>> ps;
      for (const auto& [k, val] : v.Items()) ps.emplace_back(k.value, OfAt(val.value, depth + 1));
      // Keys are typed one level down, like the values, so nesting inside a key meets the same
      // limit.
      return ObjPropsKeyedAt(std::move(ps), depth + 1);
    }
    // Variables, references, calls and comprehensions have no type that can be read off the value.
    default: return Any();
  }
}
}  // namespace

TypeRef Of(const Value& v) { return OfAt(v, 0); }
}  // namespace types

namespace {
std::string KindText(Type::K k) {
  switch (k) {
    case Type::K::Any: return "any";
    case Type::K::Null: return "null";
    case Type::K::Boolean: return "boolean";
    case Type::K::Number: return "number";
    case Type::K::String: return "string";
    case Type::K::Array: return "array";
    case Type::K::Set: return "set";
    case Type::K::Object: return "object";
    case Type::K::Function: return "function";
  }
  return "any";
}
}  // namespace

std::string Type::String() const {
  switch (kind) {
    case K::Any: {
      if (of.empty()) return "any";
      std::string s = "any<";
      for (size_t i = 0; i < of.size(); i++) {
        if (i) s += ", ";
        s += of[i]->String();
      }
      return s + ">";
    }
    case K::Array: {
      if (!staticElems.empty()) {
        std::string s = "array<";
        for (size_t i = 0; i < staticElems.size(); i++) {
          if (i) s += ", ";
          s += staticElems[i]->String();
        }
        s += ">";
        if (dynamic) s += "[" + dynamic->String() + "]";
        return s;
      }
      // An empty array literal has no element type at all.
      return dynamic ? "array[" + dynamic->String() + "]" : "array";
    }
    case K::Set: return dynamic ? "set[" + dynamic->String() + "]" : "set";
    case K::Object: {
      std::string s = "object";
      if (!staticProps.empty()) {
        s += "<";
        for (size_t i = 0; i < staticProps.size(); i++) {
          if (i) s += ", ";
          s += staticProps[i].first + ": " + staticProps[i].second->String();
        }
        s += ">";
      }
      // Follows the fixed keys, so an object with both prints like `object<a: number>[string:
      // any]`.
      if (dynamicKey) s += "[" + dynamicKey->String() + ": " + (dynamic ? dynamic->String() : std::string("any")) + "]";
      return s;
    }
    case K::Function: {
      std::string s = "(";
      for (size_t i = 0; i < args.size(); i++) {
        if (i) s += ", ";
        s += args[i]->String();
      }
      // The comma is needed only after fixed arguments: `(number, string...)` against
      // `(string...)`.
      if (variadic) s += (args.empty() ? "" : ", ") + variadic->String() + "...";
      s += ")";
      if (result) s += " => " + result->String();
      return s;
    }
    default: return KindText(kind);
  }
}

// Tells whether a value of type `have` may serve where `want` is asked. For two types that are not
// any it compares kinds alone, so `array[number]` accepts `array[string]`.
bool TypeAccepts(const Type& want, const Type& have) {
  if (want.kind == Type::K::Any) {
    if (want.of.empty()) return true;
    for (const auto& t : want.of)
      if (TypeAccepts(*t, have)) return true;
    if (have.kind == Type::K::Any) return true;
    return false;
  }
  if (have.kind == Type::K::Any) {
    if (have.of.empty()) return true;
    // One fitting member is enough, as the value may turn out to be of that type: number accepts
    // `any<number, null>` but not `any<boolean, null>`.
    for (const auto& t : have.of)
      if (TypeAccepts(want, *t)) return true;
    return false;
  }
  return want.kind == have.kind;
}

// Describes a type as an object: the type of `{"a": 1}` gives "type" as "object" and "static" as a
// list with one entry, of key "a" and value `{"type": "number"}`. A null type gives a default
// Value, not an object.
Value TypeValue(const TypeRef& t) {
  if (!t) return Value();
  auto S = [](const char* s) { return Term(Value::String(s)); };
  auto list = [](const std::vector<TypeRef>& ts) {
    std::vector<Term> out;
    for (const auto& x : ts) out.emplace_back(TypeValue(x));
    return Term(Value::Array(std::move(out)));
  };
  std::vector<std::pair<Term, Term>> m;
  m.emplace_back(S("type"), Term(Value::String(KindText(t->kind))));
  switch (t->kind) {
    case Type::K::Any:
      if (!t->of.empty()) m.emplace_back(S("of"), list(t->of));
      break;
    case Type::K::Array:
      if (!t->staticElems.empty()) m.emplace_back(S("static"), list(t->staticElems));
      if (t->dynamic) m.emplace_back(S("dynamic"), Term(TypeValue(t->dynamic)));
      break;
    case Type::K::Set:
      if (t->dynamic) m.emplace_back(S("of"), Term(TypeValue(t->dynamic)));
      break;
    case Type::K::Object: {
      std::vector<Term> props;
      for (size_t i = 0; i < t->staticProps.size(); i++) {
        // staticKeys is either empty or as long as staticProps when built here; if empty, the name
        // is the key.
        Value key = i < t->staticKeys.size() ? t->staticKeys[i] : Value::String(t->staticProps[i].first);
        props.emplace_back(Value::Object({{S("key"), Term(key)}, {S("value"), Term(TypeValue(t->staticProps[i].second))}}));
      }
      if (!props.empty()) m.emplace_back(S("static"), Term(Value::Array(std::move(props))));
      // A value type without a key type is listed with any as its key.
      if (t->dynamic)
        m.emplace_back(S("dynamic"), Term(Value::Object({{S("key"), Term(TypeValue(t->dynamicKey ? t->dynamicKey : types::Any()))},
                                                          {S("value"), Term(TypeValue(t->dynamic))}})));
      break;
    }
    case Type::K::Function:
      m.emplace_back(S("args"), list(t->args));
      if (t->result) m.emplace_back(S("result"), Term(TypeValue(t->result)));
      if (t->variadic) m.emplace_back(S("variadic"), Term(TypeValue(t->variadic)));
      break;
    default: break;
  }
  return Value::Object(std::move(m));
}

// Names and descriptions of nested types don't appear, because the children are described by
// TypeValue.
Value NamedTypeValue(const TypeRef& t) {
  Value v = TypeValue(t);
  // The null test also guards the Items() call below, which needs the object that TypeValue makes
  // only for a type that is there.
  if (!t || (t->name.empty() && t->description.empty())) return v;
  std::vector<std::pair<Term, Term>> m(v.Items().begin(), v.Items().end());
  if (!t->description.empty()) m.emplace_back(Term(Value::String("description")), Term(Value::String(t->description)));
  if (!t->name.empty()) m.emplace_back(Term(Value::String("name")), Term(Value::String(t->name)));
  return Value::Object(std::move(m));
}

}  // namespace rego
