/*
 * Computes the value of an expression tree by recursive descent and gives nullopt once an
 * evaluated part cannot be decided, which each caller passes on. Eval and KeyName set a work
 * budget for one call, and the private methods below them draw it down through spend. Names are
 * found in a chain of Scope records that for expressions, for directives and splats put on the
 * stack. Finished collections are shared through pointers to const data, and each value carries
 * its weight and depth, so limits are checked without walking it.
 */
#include "hcl/eval.h"

#include <algorithm>
#include <cstdint>

namespace hcl {

using syntax::Expr;
using syntax::ExprKind;
using syntax::Op;
using syntax::TemplateNode;

// Names bound by for expressions and directives, and the element a splat's
// traversal applies to (name empty).
struct Evaluator::Scope {
  // A scope owns nothing: parent and value point into the stack frames and collections of the
  // evaluation that made it, so it must not be kept after that evaluation returns.
  const Scope* parent;
  std::string_view name;
  bool splat;
  const Value* value;
};

namespace {

// Searches from the innermost scope outwards, so an inner binding hides an outer one of the same
// name. Names and splat items share the chain but match only their own sort, so a loop variable
// stays visible inside a splat. Null means unbound.
const Value* Lookup(const Evaluator::Scope* s, std::string_view name, bool splat) {
  for (; s; s = s->parent)
    if (s->splat == splat && (splat || s->name == name)) return s->value;
  return nullptr;
}

Value MakeBool(bool b) {
  Value v;
  v.kind = Value::Kind::Bool;
  v.boolean = b;
  return v;
}
Value MakeNumber(Number n) {
  Value v;
  v.kind = Value::Kind::Number;
  v.number = std::move(n);
  return v;
}
// Compares before adding, because a sum that wrapped round would look small and pass the limit in
// Bounded.
size_t AddWeight(size_t a, size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

Value MakeString(std::string s) {
  Value v;
  v.kind = Value::Kind::String;
  // The size must be read before the string is moved away. "abc" weighs 4.
  v.weight = 1 + s.size();
  v.str = std::move(s);
  return v;
}
// Weight starts at 1 and depth at 0 from Value's defaults. A tuple of "ab" and true weighs 1 + 3 +
// 1 = 5 and has depth 1; an empty tuple keeps depth 0.
Value MakeTuple(std::vector<Value> items) {
  Value v;
  v.kind = Value::Kind::Tuple;
  for (const auto& i : items) {
    v.weight = AddWeight(v.weight, i.weight);
    v.depth = std::max(v.depth, i.depth + 1);
  }
  v.items = std::make_shared<const std::vector<Value>>(std::move(items));
  return v;
}
Value MakeObject(std::map<std::string, Value> attrs) {
  Value v;
  v.kind = Value::Kind::Object;
  for (const auto& [k, i] : attrs) {
    // Names count as well as values: an object with the one member a = true weighs 1 + 1 + 1 = 3.
    v.weight = AddWeight(v.weight, AddWeight(k.size(), i.weight));
    v.depth = std::max(v.depth, i.depth + 1);
  }
  v.attrs = std::make_shared<const std::map<std::string, Value>>(std::move(attrs));
  return v;
}
// Values too large or too deep to write out are not evaluated.
std::optional<Value> Bounded(Value v) {
  // Collections pass through here before eval returns them, which also limits how deep Equal and
  // SameType can recurse. A value exactly at a limit is accepted.
  if (v.weight > kMaxValueWeight || v.depth > kMaxValueDepth) return std::nullopt;
  return v;
}

// The conversions that HCL applies to operands.
std::optional<std::string> ToString(const Value& v) {
  switch (v.kind) {
    case Value::Kind::String: return v.str;
    case Value::Kind::Number: return v.number.Text();
    case Value::Kind::Bool: return std::string(v.boolean ? "true" : "false");
    default: return std::nullopt;
  }
}
// A string is accepted if it parses as a number; a bool is never turned into one.
std::optional<Number> ToNumber(const Value& v) {
  if (v.kind == Value::Kind::Number) return v.number;
  if (v.kind == Value::Kind::String) return Number::FromString(v.str);
  return std::nullopt;
}
std::optional<bool> ToBool(const Value& v) {
  if (v.kind == Value::Kind::Bool) return v.boolean;
  // Only these two exact spellings convert; "True" and "1" do not.
  if (v.kind == Value::Kind::String && (v.str == "true" || v.str == "false")) return v.str == "true";
  return std::nullopt;
}

// No operand is converted first, so 1 and "1" are unequal. That is a decided result, not a
// failure.
bool Equal(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return a.boolean == b.boolean;
    case Value::Kind::Number: return a.number.Equals(b.number);
    case Value::Kind::String: return a.str == b.str;
    case Value::Kind::Tuple:
      if (a.items->size() != b.items->size()) return false;
      for (size_t i = 0; i < a.items->size(); i++)
        if (!Equal((*a.items)[i], (*b.items)[i])) return false;
      return true;
    case Value::Kind::Object: {
      if (a.attrs->size() != b.attrs->size()) return false;
      // Both maps are sorted by name and equal in size, so stepping them together pairs equal
      // names and ib cannot run past its end.
      for (auto ia = a.attrs->begin(), ib = b.attrs->begin(); ia != a.attrs->end(); ++ia, ++ib)
        if (ia->first != ib->first || !Equal(ia->second, ib->second)) return false;
      return true;
    }
  }
  return false;
}

// Same type, structurally: what the two results of a conditional need
// (null aside) to be taken without conversion.
bool SameType(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == Value::Kind::Tuple) {
    // Length is part of a tuple's type: [1] and [1, 2] differ. Elements are compared by kind, not
    // value, and a null element matches only null.
    if (a.items->size() != b.items->size()) return false;
    for (size_t i = 0; i < a.items->size(); i++)
      if (!SameType((*a.items)[i], (*b.items)[i])) return false;
  } else if (a.kind == Value::Kind::Object) {
    if (a.attrs->size() != b.attrs->size()) return false;
    for (auto ia = a.attrs->begin(), ib = b.attrs->begin(); ia != a.attrs->end(); ++ia, ++ib)
      if (ia->first != ib->first || !SameType(ia->second, ib->second)) return false;
  }
  return true;
}

bool IsPrimitive(const Value& v) {
  return v.kind == Value::Kind::Bool || v.kind == Value::Kind::Number || v.kind == Value::Kind::String;
}

}  // namespace

// An overrun empties the budget, so later charges fail too and the whole allotment counts against
// the total. With 3 left, a charge of 5 leaves 0 and returns false.
bool Evaluator::spend(size_t n) {
  if (budget_ < n) {
    budget_ = 0;
    return false;
  }
  budget_ -= n;
  return true;
}

// A collection costs 1 because its elements are shared, not duplicated; the string "abc" costs 4.
std::optional<Value> Evaluator::copy(const Value& v) {
  if (!spend(1 + v.str.size())) return std::nullopt;
  return v;
}

// Grants the smaller of the remaining total and the limit per call, then deducts only what was
// used: with total 100, each 30 and 12 units of work, total becomes 88. It overwrites budget_, so
// f must use the private eval and keyName; a nested Eval would reset the running count.
template <class F>
auto Evaluator::budgeted(F f) {
  budget_ = std::min(total_, each_);
  const size_t start = budget_;
  auto result = f();
  total_ -= start - budget_;
  return result;
}

std::optional<Value> Evaluator::Eval(const Expr& e) {
  return budgeted([&] { return eval(e, nullptr); });
}

std::optional<std::string> Evaluator::KeyName(const Expr& key) {
  return budgeted([&] { return keyName(key, nullptr); });
}

std::optional<std::string> Evaluator::keyName(const Expr& key, const Scope* scope) {
  // A bare name is taken literally even where a for expression binds it. A parenthesised name is a
  // different kind of node and is evaluated.
  if (key.kind == ExprKind::Variable) return key.text;
  auto v = eval(key, scope);
  if (!v) return std::nullopt;
  return ToString(*v);
}

std::optional<Value> Evaluator::eval(const Expr& e, const Scope* scope) {
  // Each node visited costs one unit, so the budget also limits loops whose bodies build no large
  // values.
  if (!spend(1)) return std::nullopt;
  switch (e.kind) {
    case ExprKind::Literal:
      if (e.lit == syntax::LitKind::Null) return Value();
      if (e.lit == syntax::LitKind::Bool) return MakeBool(e.boolean);
      return MakeNumber(e.number);
    case ExprKind::Template:
      return evalTemplate(e.parts, scope);
    case ExprKind::Variable:
      if (const Value* v = Lookup(scope, e.text, false)) return copy(*v);
      return std::nullopt;
    case ExprKind::SplatItem:
      if (const Value* v = Lookup(scope, {}, true)) return copy(*v);
      return std::nullopt;
    case ExprKind::Call:
      return std::nullopt;
    case ExprKind::Parens:
      return eval(*e.args[0], scope);
    case ExprKind::GetAttr: {
      auto src = eval(*e.args[0], scope);
      if (!src || src->kind != Value::Kind::Object) return std::nullopt;
      auto it = src->attrs->find(e.text);
      if (it == src->attrs->end()) return std::nullopt;
      // The iterator points into src, which is destroyed on return, so the member is copied out
      // here.
      return copy(it->second);
    }
    case ExprKind::Index: {
      auto src = eval(*e.args[0], scope);
      if (!src) return std::nullopt;
      auto key = eval(*e.args[1], scope);
      if (!key) return std::nullopt;
      return evalIndex(*src, *key);
    }
    case ExprKind::Splat: {
      auto src = eval(*e.args[0], scope);
      if (!src) return std::nullopt;
      std::vector<Value> out;
      auto apply = [&](const Value& item) {
        // The traversal in args[1] is evaluated afresh for each element, and its SplatItem node
        // finds the element through this nameless scope. The innermost splat wins when they nest.
        Scope s{scope, {}, true, &item};
        auto v = eval(*e.args[1], &s);
        if (!v) return false;
        out.push_back(std::move(*v));
        return true;
      };
      // Null matches neither branch and so gives an empty tuple.
      if (src->kind == Value::Kind::Tuple) {
        if (!spend(src->items->size())) return std::nullopt;
        for (const auto& item : *src->items)
          if (!apply(item)) return std::nullopt;
      } else if (src->kind != Value::Kind::Null) {
        // A single value is taken as a list of one.
        if (!apply(*src)) return std::nullopt;
      }
      return Bounded(MakeTuple(std::move(out)));
    }
    case ExprKind::Unary: {
      auto v = eval(*e.args[0], scope);
      if (!v) return std::nullopt;
      if (e.op == Op::Not) {
        auto b = ToBool(*v);
        if (!b) return std::nullopt;
        return MakeBool(!*b);
      }
      auto n = ToNumber(*v);
      if (!n || !n->Exact()) return std::nullopt;
      auto r = n->Neg();
      if (!r) return std::nullopt;
      return MakeNumber(std::move(*r));
    }
    case ExprKind::Binary:
      return evalBinary(e, scope);
    case ExprKind::Conditional: {
      auto c = eval(*e.args[0], scope);
      if (!c) return std::nullopt;
      auto cond = ToBool(*c);
      if (!cond) return std::nullopt;
      // Both results are evaluated: their types decide the result's type.
      auto yes = eval(*e.args[1], scope);
      if (!yes) return std::nullopt;
      auto no = eval(*e.args[2], scope);
      if (!no) return std::nullopt;
      // SameType may walk both values in full, so their weights are paid beforehand.
      if (!spend(yes->weight + no->weight)) return std::nullopt;
      Value& chosen = *cond ? *yes : *no;
      const Value& other = *cond ? *no : *yes;
      // With null on either side there is no second type to reconcile, so the chosen value is kept
      // as it is.
      if (chosen.kind == Value::Kind::Null || other.kind == Value::Kind::Null || SameType(chosen, other))
        return std::move(chosen);
      // A string on either side turns the result into a string: true ? 1 : "a" gives "1". A number
      // against a bool, as in true ? 1 : false, has no common type here and fails. ToString cannot
      // fail on a primitive, so its result is used unchecked.
      if (IsPrimitive(chosen) && IsPrimitive(other) &&
          (chosen.kind == Value::Kind::String || other.kind == Value::Kind::String)) {
        auto s = ToString(chosen);
        return MakeString(std::move(*s));
      }
      return std::nullopt;
    }
    case ExprKind::Tuple: {
      std::vector<Value> items;
      items.reserve(e.args.size());
      for (const auto& a : e.args) {
        auto v = eval(*a, scope);
        if (!v) return std::nullopt;
        items.push_back(std::move(*v));
      }
      return Bounded(MakeTuple(std::move(items)));
    }
    case ExprKind::Object: {
      std::map<std::string, Value> attrs;
      // Keys and values alternate in args, the key first.
      for (size_t i = 0; i + 1 < e.args.size(); i += 2) {
        auto k = keyName(*e.args[i], scope);
        if (!k) return std::nullopt;
        auto v = eval(*e.args[i + 1], scope);
        if (!v) return std::nullopt;
        // emplace refuses a name that is already present, so a repeated key fails the whole object
        // and no value silently wins.
        if (!attrs.emplace(std::move(*k), std::move(*v)).second) return std::nullopt;
      }
      return Bounded(MakeObject(std::move(attrs)));
    }
    case ExprKind::For:
      return evalFor(e, scope);
  }
  return std::nullopt;
}

// The key is converted to suit the source: ["a", "b"]["1"] reads the string as the number 1 and
// gives "b", while an object looks up the key's string form. An index out of range or an absent
// name fails.
std::optional<Value> Evaluator::evalIndex(const Value& source, const Value& key) {
  if (source.kind == Value::Kind::Tuple) {
    auto n = ToNumber(key);
    if (!n) return std::nullopt;
    auto i = n->AsIndex();
    if (!i || size_t(*i) >= source.items->size()) return std::nullopt;
    return copy((*source.items)[size_t(*i)]);
  }
  if (source.kind == Value::Kind::Object) {
    auto k = ToString(key);
    if (!k) return std::nullopt;
    auto it = source.attrs->find(*k);
    if (it == source.attrs->end()) return std::nullopt;
    return copy(it->second);
  }
  return std::nullopt;
}

std::optional<Value> Evaluator::evalBinary(const Expr& e, const Scope* scope) {
  // Both operands are evaluated before the operator is looked at, so && and || do not
  // short-circuit: false && x fails when x is unbound.
  auto a = eval(*e.args[0], scope);
  if (!a) return std::nullopt;
  auto b = eval(*e.args[1], scope);
  if (!b) return std::nullopt;
  // Equal may walk both operands to the end, so the work is charged before it starts.
  if ((e.op == Op::Eq || e.op == Op::Ne) && !spend(a->weight + b->weight)) return std::nullopt;
  switch (e.op) {
    case Op::Eq: return MakeBool(Equal(*a, *b));
    case Op::Ne: return MakeBool(!Equal(*a, *b));
    case Op::And:
    case Op::Or: {
      auto x = ToBool(*a), y = ToBool(*b);
      if (!x || !y) return std::nullopt;
      return MakeBool(e.op == Op::And ? (*x && *y) : (*x || *y));
    }
    default: break;
  }
  // The remaining operators work on numbers, and strings are converted: "2" + 1 gives 3, and "10"
  // > 9 compares by number, not by text.
  auto x = ToNumber(*a), y = ToNumber(*b);
  if (!x || !y) return std::nullopt;
  std::optional<Number> r;
  switch (e.op) {
    case Op::Add: r = Number::Add(*x, *y); break;
    case Op::Sub: r = Number::Sub(*x, *y); break;
    case Op::Mul: r = Number::Mul(*x, *y); break;
    case Op::Div: r = Number::Div(*x, *y); break;
    case Op::Mod: r = Number::Mod(*x, *y); break;
    default: {
      auto c = Number::Compare(*x, *y);
      if (!c) return std::nullopt;
      switch (e.op) {
        case Op::Lt: return MakeBool(*c < 0);
        case Op::Le: return MakeBool(*c <= 0);
        case Op::Gt: return MakeBool(*c > 0);
        case Op::Ge: return MakeBool(*c >= 0);
        default: return std::nullopt;
      }
    }
  }
  // r is empty when the operation had no result, as on division by zero.
  if (!r) return std::nullopt;
  return MakeNumber(std::move(*r));
}

namespace {

// Calls f(key, value) for each element of a collection, in HCL's order:
// tuples by index, objects by name. False when it is not a collection.
template <class F>
bool ForEach(const Value& coll, F f) {
  // The key is a temporary that lives until f returns, and the value refers into the collection,
  // so f must copy what it keeps. False also reports that f stopped the walk; callers treat both
  // cases as failure.
  if (coll.kind == Value::Kind::Tuple) {
    for (size_t i = 0; i < coll.items->size(); i++)
      if (!f(MakeNumber(Number::FromInt(int64_t(i))), (*coll.items)[i])) return false;
    return true;
  }
  if (coll.kind == Value::Kind::Object) {
    for (const auto& [k, v] : *coll.attrs)
      if (!f(MakeString(k), v)) return false;
    return true;
  }
  return false;
}

size_t CollectionSize(const Value& v) {
  if (v.kind == Value::Kind::Tuple) return v.items->size();
  if (v.kind == Value::Kind::Object) return v.attrs->size();
  return 0;
}

}  // namespace

// Here args holds the collection, the key result, the value result and an optional condition that
// may be null. The element count is charged before the loop, and a source that is no collection
// counts 0 and then fails in ForEach.
std::optional<Value> Evaluator::evalFor(const Expr& e, const Scope* scope) {
  auto coll = eval(*e.args[0], scope);
  if (!coll || !spend(CollectionSize(*coll))) return std::nullopt;
  std::vector<Value> items;
  std::map<std::string, Value> attrs;
  std::map<std::string, std::vector<Value>> groups;
  bool ok = ForEach(*coll, [&](const Value& key, const Value& value) {
    Scope ks{scope, e.keyVar, false, &key};
    // The value's scope sits inside the key's, so the value wins if both variables have one name.
    // Without a key variable the key's scope is left out of the chain.
    Scope vs{e.keyVar.empty() ? scope : &ks, e.valVar, false, &value};
    if (e.args[3]) {
      auto c = eval(*e.args[3], &vs);
      if (!c) return false;
      auto cond = ToBool(*c);
      if (!cond) return false;
      // Returning true skips this element and goes on; false would end the loop and fail the
      // expression.
      if (!*cond) return true;
    }
    if (!e.objectFor) {
      auto v = eval(*e.args[2], &vs);
      if (!v) return false;
      items.push_back(std::move(*v));
      return true;
    }
    auto k = eval(*e.args[1], &vs);
    if (!k) return false;
    auto name = ToString(*k);
    if (!name) return false;
    auto v = eval(*e.args[2], &vs);
    if (!v) return false;
    if (e.grouping) {
      // Values gather under their key in iteration order, so repeated keys are allowed here.
      groups[*name].push_back(std::move(*v));
      return true;
    }
    // Without grouping, a repeated key makes emplace report false and fails the expression: keys
    // "a", "b", "a" stop at the third element.
    return attrs.emplace(std::move(*name), std::move(*v)).second;
  });
  if (!ok) return std::nullopt;
  if (!e.objectFor) return Bounded(MakeTuple(std::move(items)));
  // Names in groups are unique and attrs is still empty, so each insertion succeeds.
  if (e.grouping)
    for (auto& [k, vs] : groups) attrs.emplace(k, MakeTuple(std::move(vs)));
  return Bounded(MakeObject(std::move(attrs)));
}

std::optional<Value> Evaluator::evalTemplate(const std::vector<TemplateNode>& parts, const Scope* scope) {
  // A template of a single interpolation is the value itself, unconverted.
  if (parts.size() == 1 && parts[0].kind == TemplateNode::Kind::Interp) return eval(*parts[0].expr, scope);
  std::string out;
  // No parts at all render to the empty string, which is a valid result.
  if (!render(parts, scope, out)) return std::nullopt;
  return Bounded(MakeString(std::move(out)));
}

// Nested directives append to the same out, so text lands in source order. After false, out may
// hold part of the text and must be dropped, as evalTemplate does.
bool Evaluator::render(const std::vector<TemplateNode>& parts, const Scope* scope, std::string& out) {
  for (const auto& p : parts) {
    switch (p.kind) {
      case TemplateNode::Kind::Literal:
        // Bytes are paid for before they are appended, so out cannot outgrow the budget. The extra
        // unit makes an empty piece cost something too.
        if (!spend(p.text.size() + 1)) return false;
        out += p.text;
        break;
      case TemplateNode::Kind::Interp: {
        auto v = eval(*p.expr, scope);
        if (!v) return false;
        auto s = ToString(*v);
        if (!s || !spend(s->size() + 1)) return false;
        out += *s;
        break;
      }
      case TemplateNode::Kind::If: {
        auto c = eval(*p.expr, scope);
        if (!c) return false;
        auto cond = ToBool(*c);
        if (!cond) return false;
        // Only the chosen branch is rendered, unlike a conditional expression, so an unbound name
        // in the other branch does no harm.
        if (!render(*cond ? p.body : p.elseBody, scope, out)) return false;
        break;
      }
      case TemplateNode::Kind::For: {
        auto coll = eval(*p.expr, scope);
        if (!coll || !spend(CollectionSize(*coll))) return false;
        bool ok = ForEach(*coll, [&](const Value& key, const Value& value) {
          // Scopes nest as in evalFor, and the body is rendered once for each element.
          Scope ks{scope, p.keyVar, false, &key};
          Scope vs{p.keyVar.empty() ? scope : &ks, p.valVar, false, &value};
          return render(p.body, &vs, out);
        });
        if (!ok) return false;
        break;
      }
    }
  }
  return true;
}

}  // namespace hcl
