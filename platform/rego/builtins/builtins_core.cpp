// The core built-ins the language needs: comparison, arithmetic, sets,
// aggregates, arrays, objects, basic strings, types, casts,
// numbers.range, json.marshal/unmarshal, walk and print.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "rego/builtins/builtin_helpers.h"
#include "rego/builtins/builtins.h"
#include "rego/value/number.h"
#include "rego/value/stack.h"
#include "rego/value/value_json.h"
#include "utils/sprintf.h"

namespace rego {
namespace {

using Args = std::span<const Value>;
using Out = std::optional<Value>*;
using tarqo::Error;

// --- comparison -----------------------------------------------------------

Error Equal(BuiltinContext&, Args a, Out out) {
  *out = Value::Bool(a[0].Equal(a[1]));
  return {};
}
Error NotEqual(BuiltinContext&, Args a, Out out) {
  *out = Value::Bool(!a[0].Equal(a[1]));
  return {};
}
// The ordering built-ins check no kinds: Compare is asked about any two values, so a string
// against a number gives a boolean rather than an error.
Error Lt(BuiltinContext&, Args a, Out out) {
  *out = Value::Bool(a[0].Compare(a[1]) < 0);
  return {};
}
Error Lte(BuiltinContext&, Args a, Out out) {
  *out = Value::Bool(a[0].Compare(a[1]) <= 0);
  return {};
}
Error Gt(BuiltinContext&, Args a, Out out) {
  *out = Value::Bool(a[0].Compare(a[1]) > 0);
  return {};
}
Error Gte(BuiltinContext&, Args a, Out out) {
  *out = Value::Bool(a[0].Compare(a[1]) >= 0);
  return {};
}

// --- arithmetic -----------------------------------------------------------

Error Plus(BuiltinContext& bctx, Args a, Out out) {
  // Operand positions in these checks and in error texts count from 1, while the span counts from
  // 0, so operand 1 is a[0].
  REGO_BI_TRY(WantNumber(a, 1));
  REGO_BI_TRY(WantNumber(a, 2));
  // The check runs before the operation, so operands it refuses never reach the arithmetic.
  REGO_BI_TRY(bi::CheckArithmetic(bctx, a));
  *out = num::Add(a[0], a[1]);
  return {};
}

// Keeps the elements of x that y lacks: {1, 2, 3} less {2, 5} gives {1, 3}.
Value SetDiff(const Value& x, const Value& y) {
  std::vector<Term> r;
  for (const auto& t : x.Elems())
    if (!y.Contains(t.value)) r.push_back(t);
  return Value::Set(std::move(r));
}

// One built-in serves numbers and sets, chosen by the kinds of both operands. Mixed pairs fall
// through to the error cases at the end.
Error Minus(BuiltinContext& bctx, Args a, Out out) {
  if (a[0].Is(Kind::Number) && a[1].Is(Kind::Number)) {
    REGO_BI_TRY(bi::CheckArithmetic(bctx, a));
    *out = num::Sub(a[0], a[1]);
    return {};
  }
  if (a[0].Is(Kind::Set) && a[1].Is(Kind::Set)) {
    *out = SetDiff(a[0], a[1]);
    return {};
  }
  // The first operand is blamed only if it could never fit; otherwise it decides what the second
  // should have been. For 1 - {2} the error names operand 2 and expects a number.
  if (!a[0].Is(Kind::Number) && !a[0].Is(Kind::Set)) return OperandTypeError(1, a[0], "one of {number, set}");
  if (a[0].Is(Kind::Number)) return OperandTypeError(2, a[1], "number");
  return OperandTypeError(2, a[1], "set");
}
Error Mul(BuiltinContext& bctx, Args a, Out out) {
  REGO_BI_TRY(WantNumber(a, 1));
  REGO_BI_TRY(WantNumber(a, 2));
  REGO_BI_TRY(bi::CheckArithmetic(bctx, a));
  *out = num::Mul(a[0], a[1]);
  return {};
}
Error Div(BuiltinContext& bctx, Args a, Out out) {
  REGO_BI_TRY(WantNumber(a, 1));
  REGO_BI_TRY(WantNumber(a, 2));
  REGO_BI_TRY(bi::CheckArithmetic(bctx, a));
  auto r = num::Div(a[0], a[1]);
  // The division hands back no value for a zero divisor, so this test must come before the result
  // is dereferenced.
  if (!r) return BuiltinError("divide by zero");
  *out = std::move(*r);
  return {};
}
Error Rem(BuiltinContext& bctx, Args a, Out out) {
  REGO_BI_TRY(WantNumber(a, 1));
  REGO_BI_TRY(WantNumber(a, 2));
  REGO_BI_TRY(bi::CheckArithmetic(bctx, a));
  // Both operands must be whole before the remainder is taken, so 5.5 % 2 is an error even though
  // a fractional remainder could be defined.
  if (!num::IsInteger(a[0]) || !num::IsInteger(a[1])) return BuiltinError("modulo on floating-point number");
  auto r = num::Rem(a[0], a[1]);
  if (!r) return BuiltinError("modulo by zero");
  *out = std::move(*r);
  return {};
}
Error Abs(BuiltinContext& bctx, Args a, Out out) {
  REGO_BI_TRY(WantNumber(a, 1));
  REGO_BI_TRY(bi::CheckArithmetic(bctx, a));
  *out = num::Abs(a[0]);
  return {};
}
Error Round(BuiltinContext& bctx, Args a, Out out) {
  REGO_BI_TRY(WantNumber(a, 1));
  REGO_BI_TRY(bi::CheckArithmetic(bctx, a));
  *out = num::Round(a[0]);
  return {};
}
Error Ceil(BuiltinContext& bctx, Args a, Out out) {
  REGO_BI_TRY(WantNumber(a, 1));
  REGO_BI_TRY(bi::CheckArithmetic(bctx, a));
  *out = num::Ceil(a[0]);
  return {};
}
Error Floor(BuiltinContext& bctx, Args a, Out out) {
  REGO_BI_TRY(WantNumber(a, 1));
  REGO_BI_TRY(bi::CheckArithmetic(bctx, a));
  *out = num::Floor(a[0]);
  return {};
}

// Shared by both range built-ins. Both ends are inclusive and the direction follows from their
// order: 1 to 10 by 4 gives 1, 5, 9, while 10 to 1 by 4 gives 10, 6, 2. The name is used only in
// error messages.
Error RangeImpl(BuiltinContext& bctx, const Value& from, const Value& to, const Value& step, const std::string& name,
                Out out) {
  // Taken before the integer checks but used only after them, so an empty optional there means a
  // whole number that does not fit 64 bits.
  auto x = from.AsInt64(), y = to.AsInt64();
  if (!num::IsInteger(from)) return TypeError("operand 1 must be integer number but got floating-point number");
  if (!num::IsInteger(to)) return TypeError("operand 2 must be integer number but got floating-point number");
  int64_t s = 1;
  std::optional<int64_t> si = 1;
  if (!step.IsGround() || step.Is(Kind::Number)) {
    if (!num::IsInteger(step)) return TypeError("operand 3 must be integer number but got floating-point number");
    // The reference names the built-in twice in this message.
    if (step.Compare(Value::Int(0)) <= 0) return BuiltinError(name + ": step must be a positive integer");
    // If the step does not fit 64 bits, si becomes empty and the exact path below is taken; s then
    // keeps its value of 1 but is not read.
    si = step.AsInt64();
    if (si) s = *si;
    REGO_BI_TRY(bi::CheckArithmetic(bctx, step));
  }
  REGO_BI_TRY(bi::CheckArithmetic(bctx, from));
  REGO_BI_TRY(bi::CheckArithmetic(bctx, to));
  // The size of this vector also paces the cancellation test: the context is asked only when the
  // size is a multiple of 65536, which keeps the test cheap on each element. Without a context the
  // range is never cut short.
  std::vector<Term> r;
  // Long ranges end with the evaluation's deadline.
  auto cancelled = [&]() { return (r.size() & 0xFFFF) == 0 && bctx.ctx && bctx.ctx->Err(); };
  auto timedOut = [&]() {
    return NewEvalError(kEvalCancelErr, name + ": timed out before generating all numbers in range");
  };
  // One operand outside 64 bits is enough to move the whole range to exact numbers, since the
  // loops below count in int64_t.
  if (!x || !y || !si) {
    // Beyond 64 bits: exact arithmetic.
    bool up = from.Compare(to) <= 0;
    // The step is positive in both directions, so a descending range subtracts it instead of
    // adding a negative one.
    for (Value i = from; up ? i.Compare(to) <= 0 : i.Compare(to) >= 0; i = up ? num::Add(i, step) : num::Sub(i, step)) {
      r.emplace_back(i);
      if (cancelled()) return timedOut();
    }
    *out = Value::Array(std::move(r));
    return {};
  }
  if (*x <= *y) {
    for (int64_t i = *x; i <= *y; i += s) {
      r.emplace_back(Value::Int(i));
      if (cancelled()) return timedOut();
      // Stops before i += s would overflow. With an end of INT64_MAX the loop condition could
      // never fail; at i = INT64_MAX and s = 1 this test ends it. As s is at least 1, the
      // subtraction itself cannot overflow.
      if (i > INT64_MAX - s) break;
    }
  } else {
    for (int64_t i = *x; i >= *y; i -= s) {
      r.emplace_back(Value::Int(i));
      if (cancelled()) return timedOut();
      // The same guard at the lower end, for ranges that run down to INT64_MIN.
      if (i < INT64_MIN + s) break;
    }
  }
  *out = Value::Array(std::move(r));
  return {};
}

Error NumbersRange(BuiltinContext& bctx, Args a, Out out) {
  REGO_BI_TRY(WantNumber(a, 1));
  REGO_BI_TRY(WantNumber(a, 2));
  // A fixed step of 1 makes the step checks in RangeImpl pass, so its errors can concern only the
  // two bounds or a timeout.
  return RangeImpl(bctx, a[0], a[1], Value::Int(1), "numbers.range", out);
}
Error NumbersRangeStep(BuiltinContext& bctx, Args a, Out out) {
  REGO_BI_TRY(WantNumber(a, 1));
  REGO_BI_TRY(WantNumber(a, 2));
  REGO_BI_TRY(WantNumber(a, 3));
  return RangeImpl(bctx, a[0], a[1], a[2], "numbers.range_step", out);
}

// --- sets -----------------------------------------------------------------

Error And(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantKind(a, 1, Kind::Set));
  REGO_BI_TRY(WantKind(a, 2, Kind::Set));
  std::vector<Term> r;
  for (const auto& t : a[0].Elems())
    if (a[1].Contains(t.value)) r.push_back(t);
  *out = Value::Set(std::move(r));
  return {};
}
Error Or(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantKind(a, 1, Kind::Set));
  REGO_BI_TRY(WantKind(a, 2, Kind::Set));
  std::vector<Term> r(a[0].Elems().begin(), a[0].Elems().end());
  // Elements found in both operands are pushed twice here; merging them is left to the
  // construction of the set.
  for (const auto& t : a[1].Elems()) r.push_back(t);
  *out = Value::Set(std::move(r));
  return {};
}
Error Intersection(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantKind(a, 1, Kind::Set));
  const Value& s = a[0];
  // Every member is checked before any work, so a non-set is reported even if the intersection
  // would already have become empty.
  for (const auto& t : s.Elems())
    if (!t.value.Is(Kind::Set)) return OperandTypeError(1, s, "set of sets");
  // With no member sets the result is the empty set. The code below needs this case gone, because
  // it reads elems[0].
  if (s.Len() == 0) {
    *out = Value::Set({});
    return {};
  }
  auto elems = s.Elems();
  Value cur = elems[0].value;
  // Starts from the first member set and narrows it with each further one, so {{1, 2, 3}, {2, 3},
  // {3, 4}} goes from {1, 2, 3} to {2, 3} to {3}.
  for (size_t i = 1; i < elems.size(); i++) {
    std::vector<Term> r;
    for (const auto& t : cur.Elems())
      if (elems[i].value.Contains(t.value)) r.push_back(t);
    cur = Value::Set(std::move(r));
  }
  *out = cur;
  return {};
}
Error Union(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantKind(a, 1, Kind::Set));
  std::vector<Term> r;
  for (const auto& t : a[0].Elems()) {
    // Checked while collecting; returning midway is harmless because *out is written only after
    // the loop.
    if (!t.value.Is(Kind::Set)) return OperandTypeError(1, a[0], "set of sets");
    for (const auto& u : t.value.Elems()) r.push_back(u);
  }
  *out = Value::Set(std::move(r));
  return {};
}

// --- aggregates -----------------------------------------------------------

Error Count(BuiltinContext&, Args a, Out out) {
  // Strings are counted in runes rather than bytes, so "é", two bytes in UTF-8, counts as 1.
  // Objects count their entries.
  const Value& c = a[0];
  switch (c.kind()) {
    case Kind::Array:
    case Kind::Set:
    case Kind::Object: *out = Value::Int(static_cast<int64_t>(c.Len())); return {};
    case Kind::String: *out = Value::Int(static_cast<int64_t>(bi::RuneCount(c.Str()))); return {};
    default: return OperandTypeError(1, c, "one of {array, object, set, string}");
  }
}

// Elements of a set (sorted) or array, or an error naming the operand.
Error Collection(const Value& v, std::vector<const Term*>* out) {
  // The pointers collected here lead into v's own storage, so v must outlive them; the callers
  // pass their operand, which stays alive for the whole call.
  if (v.Is(Kind::Array)) {
    for (const auto& t : v.Elems()) out->push_back(&t);
    return {};
  }
  if (v.Is(Kind::Set)) {
    for (const Term* t : v.SortedElems()) out->push_back(t);
    return {};
  }
  return OperandTypeError(1, v, "one of {set, array}");
}

Error Sum(BuiltinContext& bctx, Args a, Out out) {
  std::vector<const Term*> es;
  REGO_BI_TRY(Collection(a[0], &es));
  // The sum of an empty collection is 0, as the loop then never runs.
  Value acc = Value::Int(0);
  for (const Term* t : es) {
    if (!t->value.Is(Kind::Number)) return OperandTypeError(1, a[0], "one of {set[number], array[number]}");
    // The running total is checked again in each round because it can outgrow elements that are
    // acceptable one by one.
    REGO_BI_TRY(bi::CheckArithmetic(bctx, acc));
    REGO_BI_TRY(bi::CheckArithmetic(bctx, t->value));
    acc = num::Add(acc, t->value);
  }
  *out = acc;
  return {};
}
Error Product(BuiltinContext& bctx, Args a, Out out) {
  std::vector<const Term*> es;
  REGO_BI_TRY(Collection(a[0], &es));
  // The product of an empty collection is 1, the neutral value for multiplication.
  Value acc = Value::Int(1);
  for (const Term* t : es) {
    if (!t->value.Is(Kind::Number)) return OperandTypeError(1, a[0], "one of {set[number], array[number]}");
    REGO_BI_TRY(bi::CheckArithmetic(bctx, acc));
    REGO_BI_TRY(bi::CheckArithmetic(bctx, t->value));
    acc = num::Mul(acc, t->value);
  }
  *out = acc;
  return {};
}
Error Max(BuiltinContext&, Args a, Out out) {
  std::vector<const Term*> es;
  REGO_BI_TRY(Collection(a[0], &es));
  // For an empty collection *out stays unset and no error is returned, so the call has neither a
  // value nor a failure. The test also protects the es[0] below.
  if (es.empty()) return {};
  const Value* best = &es[0]->value;
  // The strict comparison keeps the first of several equal values.
  for (const Term* t : es)
    if (t->value.Compare(*best) > 0) best = &t->value;
  *out = *best;
  return {};
}
Error Min(BuiltinContext&, Args a, Out out) {
  std::vector<const Term*> es;
  REGO_BI_TRY(Collection(a[0], &es));
  // As in Max, an empty collection leaves the result unset instead of failing.
  if (es.empty()) return {};
  const Value* best = &es[0]->value;
  for (const Term* t : es)
    if (t->value.Compare(*best) < 0) best = &t->value;
  *out = *best;
  return {};
}
Error Sort(BuiltinContext&, Args a, Out out) {
  std::vector<const Term*> es;
  REGO_BI_TRY(Collection(a[0], &es));
  std::vector<Term> r;
  r.reserve(es.size());
  for (const Term* t : es) r.push_back(*t);
  // Sets arrive from Collection already in order, so only arrays are sorted. The sort is stable,
  // so elements that compare equal keep their input order.
  if (a[0].Is(Kind::Array))
    std::stable_sort(r.begin(), r.end(), [](const Term& x, const Term& y) { return x.value.Compare(y.value) < 0; });
  *out = Value::Array(std::move(r));
  return {};
}

// --- arrays ---------------------------------------------------------------

Error ArrayConcat(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantKind(a, 1, Kind::Array));
  REGO_BI_TRY(WantKind(a, 2, Kind::Array));
  std::vector<Term> r(a[0].Elems().begin(), a[0].Elems().end());
  for (const auto& t : a[1].Elems()) r.push_back(t);
  *out = Value::Array(std::move(r));
  return {};
}
Error ArraySlice(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantKind(a, 1, Kind::Array));
  int64_t from, to;
  REGO_BI_TRY(WantInteger(a, 2, &from));
  REGO_BI_TRY(WantInteger(a, 3, &to));
  int64_t n = static_cast<int64_t>(a[0].Len());
  // Bounds outside the array are clamped instead of refused: for three elements, -2 to 10 becomes
  // 0 to 3, the whole array.
  from = std::max<int64_t>(0, from);
  to = std::min(n, to);
  // Covers crossed bounds, an empty array and a start beyond the end. It must precede the iterator
  // arithmetic below, which would otherwise build an invalid range.
  if (from >= to) {
    *out = Value::Array({});
    return {};
  }
  auto es = a[0].Elems();
  *out = Value::Array(std::vector<Term>(es.begin() + from, es.begin() + to));
  return {};
}
Error ArrayReverse(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantKind(a, 1, Kind::Array));
  std::vector<Term> r(a[0].Elems().rbegin(), a[0].Elems().rend());
  *out = Value::Array(std::move(r));
  return {};
}
// One level: nested arrays give their elements, deeper ones stay.
void Flatten(const Value& v, std::vector<Term>* r) {
  for (const auto& t : v.Elems()) {
    // For example, [1, [2, [3]]] becomes [1, 2, [3]]; an empty inner array contributes nothing.
    if (t.value.Is(Kind::Array))
      for (const auto& u : t.value.Elems()) r->push_back(u);
    else
      r->push_back(t);
  }
}
Error ArrayFlatten(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantKind(a, 1, Kind::Array));
  std::vector<Term> r;
  Flatten(a[0], &r);
  *out = Value::Array(std::move(r));
  return {};
}

// --- objects --------------------------------------------------------------

Error ObjectGet(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantKind(a, 1, Kind::Object));
  const Value& obj = a[0];
  const Value& key = a[1];
  // An array operand is always taken as a path, never as a single key. An empty path returns the
  // object itself. With {"a": [10, 20]} and ["a", 1] the walk goes to [10, 20] and then to 20.
  if (key.Is(Kind::Array)) {
    // A path of keys into nested objects and arrays.
    Value cur = obj;
    for (const auto& k : key.Elems()) {
      if (cur.Is(Kind::Object)) {
        const Term* t = cur.Get(k.value);
        // Any step that cannot be followed ends the walk with the caller's default rather than an
        // error.
        if (!t) {
          *out = a[2];
          return {};
        }
        cur = t->value;
      } else if (cur.Is(Kind::Array)) {
        auto i = k.value.AsInt64();
        // Negative indexes are not counted from the end; like those past the end, they give the
        // default. The test comes before the index is used, as the access below relies on it.
        if (!i || *i < 0 || *i >= static_cast<int64_t>(cur.Len())) {
          *out = a[2];
          return {};
        }
        cur = cur.Elems()[static_cast<size_t>(*i)].value;
      } else if (cur.Is(Kind::Set)) {
        // A step into a set names the member itself, so the walk continues inside that member.
        if (!cur.Contains(k.value)) {
          *out = a[2];
          return {};
        }
        cur = k.value;
      } else {
        *out = a[2];
        return {};
      }
    }
    *out = cur;
    return {};
  }
  const Term* t = obj.Get(key);
  *out = t ? t->value : a[2];
  return {};
}
Error ObjectKeys(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantKind(a, 1, Kind::Object));
  std::vector<Term> r;
  for (const auto& [k, _] : a[0].Items()) r.push_back(k);
  *out = Value::Set(std::move(r));
  return {};
}

// The keys of a set, array or object operand (object.remove/filter).
Error KeysOf(const Value& v, int pos, std::vector<Value>* keys) {
  // An object operand contributes its keys and its values are ignored; the elements of a set or
  // array are the keys themselves. pos is only for the error text.
  switch (v.kind()) {
    case Kind::Set:
    case Kind::Array:
      for (const auto& t : v.Elems()) keys->push_back(t.value);
      return {};
    case Kind::Object:
      for (const auto& [k, _] : v.Items()) keys->push_back(k.value);
      return {};
    default: return OperandTypeError(pos, v, "one of {object, set, array}");
  }
}

Error ObjectRemove(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantKind(a, 1, Kind::Object));
  std::vector<Value> keys;
  REGO_BI_TRY(KeysOf(a[1], 2, &keys));
  // The keys are gathered into a set so that each entry of the object needs one membership lookup
  // instead of a scan of the list.
  Value ks = Value::Set(std::vector<Term>(keys.begin(), keys.end()));
  std::vector<std::pair<Term, Term>> r;
  for (const auto& kv : a[0].Items())
    if (!ks.Contains(kv.first.value)) r.push_back(kv);
  *out = Value::Object(std::move(r));
  return {};
}
Error ObjectFilter(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantKind(a, 1, Kind::Object));
  std::vector<Value> keys;
  REGO_BI_TRY(KeysOf(a[1], 2, &keys));
  // The counterpart of ObjectRemove, with the test turned round. Keys the object does not have add
  // nothing to the result.
  Value ks = Value::Set(std::vector<Term>(keys.begin(), keys.end()));
  std::vector<std::pair<Term, Term>> r;
  for (const auto& kv : a[0].Items())
    if (ks.Contains(kv.first.value)) r.push_back(kv);
  *out = Value::Object(std::move(r));
  return {};
}

// On a shared key y wins, except where both values are objects, which are merged in turn. {"a":
// {"x": 1}, "b": 1} with {"a": {"y": 2}, "b": 2} gives {"a": {"x": 1, "y": 2}, "b": 2}.
Value MergeObjects(const Value& x, const Value& y) {
  // Recursion is as deep as the values are nested, so when little stack is left the same call is
  // repeated on a new one.
  if (StackLow()) return OnNewStack([&] { return MergeObjects(x, y); });
  std::vector<std::pair<Term, Term>> r;
  for (const auto& [k, v] : x.Items()) {
    const Term* w = y.Get(k.value);
    if (!w) {
      r.emplace_back(k, v);
    } else if (v.value.Is(Kind::Object) && w->value.Is(Kind::Object)) {
      r.emplace_back(k, Term(MergeObjects(v.value, w->value)));
    } else {
      r.emplace_back(k, *w);
    }
  }
  // Shared keys were already handled in the loop above, so only those found in y alone are added
  // and each key appears once.
  for (const auto& [k, v] : y.Items())
    if (!x.Get(k.value)) r.emplace_back(k, v);
  return Value::Object(std::move(r));
}

Error ObjectUnion(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantKind(a, 1, Kind::Object));
  REGO_BI_TRY(WantKind(a, 2, Kind::Object));
  *out = MergeObjects(a[0], a[1]);
  return {};
}
Error ObjectUnionN(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantKind(a, 1, Kind::Array));
  Value acc = Value::Object({});
  // Merges from left to right, so later objects win over earlier ones. An empty array gives the
  // empty object that acc starts as.
  for (const auto& t : a[0].Elems()) {
    if (!t.value.Is(Kind::Object)) return OperandTypeError(1, a[0], "array[object]");
    acc = MergeObjects(acc, t.value);
  }
  *out = acc;
  return {};
}

// Tells whether sub is contained in super; note that the larger value comes first. What
// containment means depends on the pair of kinds, and only objects recurse into their values.
bool Subset(const Value& super, const Value& sub) {
  if (StackLow()) return OnNewStack([&] { return Subset(super, sub); });
  if (super.Is(Kind::Object) && sub.Is(Kind::Object)) {
    for (const auto& [k, v] : sub.Items()) {
      const Term* w = super.Get(k.value);
      if (!w) return false;
      auto coll = [](const Value& x) { return x.Is(Kind::Object) || x.Is(Kind::Set) || x.Is(Kind::Array); };
      // Recursion needs two collections that are either both objects or both not. Any other pair,
      // such as a number with a number or an object with an array, must be equal.
      if (coll(w->value) && coll(v.value) && w->value.Is(Kind::Object) == v.value.Is(Kind::Object)) {
        if (!Subset(w->value, v.value)) return false;
      } else if (!w->value.Equal(v.value)) {
        return false;
      }
    }
    return true;
  }
  if (super.Is(Kind::Set) && sub.Is(Kind::Set)) {
    // Members are compared whole: {[1, 2]} contains {[1, 2]} but not {[1]}, because nested
    // collections inside sets are not searched.
    for (const auto& t : sub.Elems())
      if (!super.Contains(t.value)) return false;
    return true;
  }
  if (super.Is(Kind::Array) && sub.Is(Kind::Array)) {
    // A contiguous slice.
    auto p = super.Elems(), q = sub.Elems();
    if (q.empty()) return true;
    // Written as a sum because p.size() - q.size() would wrap around when q is the longer one. [1,
    // 2, 3, 4] contains [2, 3] but not [1, 3].
    for (size_t i = 0; i + q.size() <= p.size(); i++) {
      bool ok = true;
      for (size_t j = 0; j < q.size() && ok; j++) ok = p[i + j].value.Equal(q[j].value);
      if (ok) return true;
    }
    return false;
  }
  // An array against a set asks only that each member occurs somewhere in the array; order and
  // position do not matter.
  if (super.Is(Kind::Array) && sub.Is(Kind::Set)) {
    for (const auto& t : sub.Elems()) {
      bool found = false;
      for (const auto& u : super.Elems())
        if (u.value.Equal(t.value)) found = true;
      if (!found) return false;
    }
    return true;
  }
  // Remaining pairs are not subsets, among them a set as super with an array as sub.
  return false;
}

Error ObjectSubset(BuiltinContext&, Args a, Out out) {
  auto ok = [](const Value& v) { return v.Is(Kind::Object) || v.Is(Kind::Set) || v.Is(Kind::Array); };
  if (!ok(a[0])) return OperandTypeError(1, a[0], "one of {object, set, array}");
  if (!ok(a[1])) return OperandTypeError(2, a[1], "one of {object, set, array}");
  // Only pairing an object with a non-object is an error. A set and an array may be mixed, and
  // Subset decides what that means.
  if (a[0].Is(Kind::Object) != a[1].Is(Kind::Object))
    return BuiltinError("both arguments must be objects, sets, or arrays");
  *out = Value::Bool(Subset(a[0], a[1]));
  return {};
}

// --- strings --------------------------------------------------------------

Error Concat(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  if (!a[1].Is(Kind::Array) && !a[1].Is(Kind::Set))
    return OperandTypeError(2, a[1], "one of {set[string], array[string]}");
  std::string r;
  // A flag is used rather than testing whether r is empty, since the first piece may itself be
  // empty: joining ["", "a"] with "," must give ",a".
  bool first = true;
  auto add = [&](const Term& t) -> Error {
    if (!t.value.Is(Kind::String)) return OperandTypeError(2, a[1], "one of {set[string], array[string]}");
    if (!first) r += a[0].Str();
    first = false;
    r += t.value.Str();
    return {};
  };
  // A set is joined in sorted order, so the text does not depend on how its members are stored.
  if (a[1].Is(Kind::Set)) {
    for (const Term* t : a[1].SortedElems()) REGO_BI_TRY(add(*t));
  } else {
    for (const auto& t : a[1].Elems()) REGO_BI_TRY(add(t));
  }
  *out = Value::String(std::move(r));
  return {};
}
Error Contains(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  REGO_BI_TRY(WantString(a, 2));
  *out = Value::Bool(a[0].Str().find(a[1].Str()) != std::string::npos);
  return {};
}
// rfind with position 0 can match only at the very start, so unlike find it does not search the
// rest of the string.
Error StartsWith(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  REGO_BI_TRY(WantString(a, 2));
  *out = Value::Bool(a[0].Str().rfind(a[1].Str(), 0) == 0);
  return {};
}
Error EndsWith(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  REGO_BI_TRY(WantString(a, 2));
  // The length comparison below comes first because s.size() - x.size() would wrap around for a
  // suffix longer than the string.
  const auto& s = a[0].Str();
  const auto& x = a[1].Str();
  *out = Value::Bool(s.size() >= x.size() && s.compare(s.size() - x.size(), x.size(), x) == 0);
  return {};
}
// Unicode simple case mapping, rune by rune (Go's strings.ToLower/ToUpper).
template <uint32_t (*Map)(uint32_t)>
Error MapRunes(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  const std::string& s = a[0].Str();
  std::string r;
  // Only an estimate: a mapped rune may take more or fewer bytes than the original.
  r.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    bi::Rune ru = bi::DecodeRune(s, i);
    // A replacement rune of length 1 marks a byte that is not valid UTF-8, and that byte is copied
    // unchanged. A genuine U+FFFD takes three bytes and goes through the mapping.
    if (ru.cp == 0xFFFD && ru.len == 1) r += s[i];
    else bi::AppendRune(&r, Map(ru.cp));
    i += ru.len;
  }
  *out = Value::String(std::move(r));
  return {};
}

// Splits into this many pieces or more share the pieces that repeat.
constexpr size_t kSplitShareFrom = 256;

Error Split(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  REGO_BI_TRY(WantString(a, 2));
  const std::string_view s = a[0].Str();
  const std::string_view d = a[1].Str();
  // Counted first, so that the array is made in place; pieces that come
  // again share one string (long splits are mostly of repeating text).
  size_t n = 0;
  // An empty delimiter makes one piece per rune, so an empty string gives an empty array.
  if (d.empty()) {
    for (size_t i = 0; i < s.size(); i = bi::SkipRunes(s, i, 1)) n++;
  } else {
    // There is one piece more than there are matches: "a,b," has two commas and gives "a", "b" and
    // "". An empty string with a non-empty delimiter therefore gives one empty piece.
    n = 1;
    for (size_t p = s.find(d); p != std::string_view::npos; p = s.find(d, p + d.size())) n++;
  }
  std::optional<ValueCache> shared;
  // Short splits do without the cache, which stays unset and makes the loop below build each
  // string by itself.
  if (n >= kSplitShareFrom) shared.emplace();
  ArrayBuilder r(n);
  size_t start = 0;
  for (size_t i = 0; i < n; i++) {
    // After the last delimiter find returns npos, which std::min turns into the end of the string.
    // A trailing delimiter leaves start at s.size(), where substr still validly gives an empty
    // piece.
    size_t end = d.empty() ? bi::SkipRunes(s, start, 1) : std::min(s.find(d, start), s.size());
    std::string_view piece = s.substr(start, end - start);
    r.Add(Term(shared ? shared->String(piece) : Value::String(std::string(piece))));
    // After the last piece this can point past the end, but the count n ends the loop before start
    // is used again. The loop must therefore agree with the counting above.
    start = end + d.size();
  }
  *out = r.Done();
  return {};
}
Error Replace(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  REGO_BI_TRY(WantString(a, 2));
  REGO_BI_TRY(WantString(a, 3));
  const std::string& s = a[0].Str();
  const std::string& o = a[1].Str();
  const std::string& n = a[2].Str();
  std::string r;
  if (o.empty()) {
    // As Go's strings.Replacer, which the reference uses: an empty old
    // string matches at every byte, inside a rune too.
    r.reserve(s.size() + (s.size() + 1) * n.size());
    // One copy before the first byte and one after each, which makes size + 1 copies: "ab" with
    // "-" becomes "-a-b-".
    r += n;
    for (char c : s) {
      r += c;
      r += n;
    }
  } else {
    size_t start = 0;
    for (;;) {
      // The search goes on in the source after each match, so inserted text is never searched
      // again and matches do not overlap: "aaa" with "aa" replaced by "b" gives "ba".
      size_t p = s.find(o, start);
      if (p == std::string::npos) {
        r.append(s, start, std::string::npos);
        break;
      }
      r.append(s, start, p - start);
      r += n;
      start = p + o.size();
    }
  }
  *out = Value::String(std::move(r));
  return {};
}

// Where s is left after the runes of the set at its start, or before those
// at its end (from begin on).
size_t TrimLeftAt(std::string_view s, const bi::RuneSet& set) {
  // The result is a byte offset that moves by whole runes, so a multi-byte rune is either trimmed
  // in full or kept in full.
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = bi::SkipRunes(s, i, 1) - i;
    if (!set.Has(s, i, n)) break;
    i += n;
  }
  return i;
}
size_t TrimRightAt(std::string_view s, size_t begin, const bi::RuneSet& set) {
  size_t end = s.size();
  // Stopping at begin keeps this from running into what the left trim has already removed.
  while (end > begin) {
    const size_t k = bi::LastRuneStart(s, begin, end);
    if (!set.Has(s, k, end - k)) break;
    end = k;
  }
  return end;
}
// s[b, e) as a value: the operand itself when that is all of it, else one copy.
Value Cut(const Value& s, size_t b, size_t e) {
  // Returning the operand when nothing is cut spares the trim built-ins and Substring a new
  // string.
  if (b == 0 && e == s.Str().size()) return s;
  return Value::String(s.Str().substr(b, e - b));
}
Error Trim(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  REGO_BI_TRY(WantString(a, 2));
  const bi::RuneSet set(a[1].Str());
  // The left end is found first and bounds the right trim. If every rune is in the cutset, b is
  // the length of the string, the right trim stops at once and the result is empty.
  const size_t b = TrimLeftAt(a[0].Str(), set);
  *out = Cut(a[0], b, TrimRightAt(a[0].Str(), b, set));
  return {};
}
Error TrimLeft(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  REGO_BI_TRY(WantString(a, 2));
  *out = Cut(a[0], TrimLeftAt(a[0].Str(), bi::RuneSet(a[1].Str())), a[0].Str().size());
  return {};
}
Error TrimRight(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  REGO_BI_TRY(WantString(a, 2));
  *out = Cut(a[0], 0, TrimRightAt(a[0].Str(), 0, bi::RuneSet(a[1].Str())));
  return {};
}
Error TrimPrefix(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  REGO_BI_TRY(WantString(a, 2));
  // Removes the prefix once at most, unlike TrimLeft, which repeats for a set of runes: "aaab"
  // without the prefix "a" is "aab". An empty prefix changes nothing.
  const auto& s = a[0].Str();
  const auto& p = a[1].Str();
  *out = Cut(a[0], s.starts_with(p) ? p.size() : 0, s.size());
  return {};
}
Error TrimSuffix(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  REGO_BI_TRY(WantString(a, 2));
  // The suffix also goes once at most, and the subtraction below is reached only when s ends with
  // p, so it cannot wrap around.
  const auto& s = a[0].Str();
  const auto& p = a[1].Str();
  *out = Cut(a[0], 0, s.ends_with(p) ? s.size() - p.size() : s.size());
  return {};
}
Error TrimSpace(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  const auto& s = a[0].Str();
  // Unicode white space at both ends (Go's strings.TrimSpace).
  size_t b = 0, e = s.size();
  while (b < e) {
    bi::Rune r = bi::DecodeRune(s, b);
    if (!bi::IsSpaceRune(r.cp)) break;
    b += r.len;
  }
  while (e > b) {
    const size_t k = bi::LastRuneStart(s, b, e);
    bi::Rune r = bi::DecodeRune(s, k);
    // The decoded rune must end exactly at e. Otherwise the bytes between belong to no rune that
    // starts at k, and trimming would drop them unseen.
    if (k + r.len != e || !bi::IsSpaceRune(r.cp)) break;
    e = k;
  }
  *out = Cut(a[0], b, e);
  return {};
}
Error Substring(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  int64_t start, length;
  REGO_BI_TRY(WantInteger(a, 2, &start));
  REGO_BI_TRY(WantInteger(a, 3, &length));
  // Only a negative offset is an error; a negative length means everything up to the end.
  if (start < 0) return BuiltinError("negative offset");
  const std::string& s = a[0].Str();
  // Offset and length count runes and are turned into byte positions here: for "héllo" with 1 and
  // 3, b is 1 and e is 5, which gives "éll".
  const size_t b = bi::SkipRunes(s, 0, static_cast<uint64_t>(start));
  const size_t e = length < 0 ? s.size() : bi::SkipRunes(s, b, static_cast<uint64_t>(length));
  *out = Cut(a[0], b, e);
  return {};
}
Error IndexOf(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  REGO_BI_TRY(WantString(a, 2));
  const auto& s = a[0].Str();
  const auto& x = a[1].Str();
  // An empty needle would be found at position 0, so it is refused before the search.
  if (x.empty()) return BuiltinError("empty search character");
  // The search works on bytes, and the runes before the match are then counted: in "héllo" the
  // first "l" is at byte 3 but has index 2.
  size_t p = s.find(x);
  if (p == std::string::npos) {
    *out = Value::Int(-1);
    return {};
  }
  *out = Value::Int(static_cast<int64_t>(bi::RuneCount(std::string_view(s).substr(0, p))));
  return {};
}
Error StringsReverse(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  // Each rune's bytes go to their place from the end, in one copy.
  const std::string& s = a[0].Str();
  std::string r(s.size(), '\0');
  // i reads forward while w writes backward. The rune lengths add up to s.size(), so w reaches 0
  // exactly when i reaches the end.
  for (size_t i = 0, w = s.size(); i < s.size();) {
    // ASCII bytes are runes by themselves and skip the decoding.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      r[--w] = s[i++];
      continue;
    }
    const size_t n = bi::DecodeRune(s, i).len;
    w -= n;
    // The bytes inside a rune keep their order; reversing them too would destroy multi-byte
    // characters.
    std::memcpy(r.data() + w, s.data() + i, n);
    i += n;
  }
  *out = Value::String(std::move(r));
  return {};
}
Error StringsCount(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  REGO_BI_TRY(WantString(a, 2));
  const auto& s = a[0].Str();
  const auto& x = a[1].Str();
  int64_t n = 0;
  if (x.empty()) {
    // An empty needle matches before each rune and at the end, so "abc" gives 4.
    n = static_cast<int64_t>(bi::RuneCount(s)) + 1;
  } else {
    // Matches do not overlap, as the search resumes after each one: "aaaa" holds "aa" twice.
    for (size_t p = s.find(x); p != std::string::npos; p = s.find(x, p + x.size())) n++;
  }
  *out = Value::Int(n);
  return {};
}
Error FormatInt(BuiltinContext& bctx, Args a, Out out) {
  REGO_BI_TRY(WantNumber(a, 1));
  REGO_BI_TRY(WantNumber(a, 2));
  REGO_BI_TRY(bi::CheckArithmetic(bctx, a[0]));
  auto base = a[1].AsInt64();
  // The emptiness of base is tested first, since the comparisons dereference it. A fractional base
  // is refused too, even if it would convert to an allowed one.
  if (!base || !num::IsInteger(a[1]) || (*base != 2 && *base != 8 && *base != 10 && *base != 16))
    return TypeError("operand 2 must be one of {2, 8, 10, 16}");
  // The number truncated toward zero, as a 64-bit-precision float would be.
  *out = Value::String(bi::IntegerTextInBase(bi::TruncatedIntegerText(a[0]), static_cast<int>(*base)));
  return {};
}

// --- types ----------------------------------------------------------------

template <Kind K>
Error IsKind(BuiltinContext&, Args a, Out out) {
  // A value of another kind gives false, not an unset result, so these tests have an answer for
  // every operand.
  if (a[0].Is(K)) *out = Value::Bool(true);
  else *out = Value::Bool(false);
  return {};
}
Error TypeName(BuiltinContext&, Args a, Out out) {
  *out = Value::String(std::string(TypeNameOf(a[0])));
  return {};
}

// --- casts ----------------------------------------------------------------

Error ToNumber(BuiltinContext&, Args a, Out out) {
  const Value& v = a[0];
  switch (v.kind()) {
    case Kind::Null: *out = Value::Int(0); return {};
    case Kind::Boolean: *out = Value::Int(v.AsBool() ? 1 : 0); return {};
    case Kind::Number: *out = v; return {};
    case Kind::String: {
      const std::string& s = v.Str();
      Decimal d;
      // Emptiness is tested first because s[0] and s.back() need a character. Text that begins or
      // ends with a point, such as ".5" or "5.", is refused even if the parser takes it.
      bool ok = !s.empty() && Decimal::Parse(s, &d) && s[0] != '.' && s.back() != '.';
      if (ok && s[0] == '+') ok = s.size() > 1;
      // The error depends on the text: after lowercasing and dropping one sign, words such as
      // "+Inf" or "nan" give a type error, and anything else a syntax error.
      if (!ok) {
        std::string low = s;
        for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string body = (!low.empty() && (low[0] == '+' || low[0] == '-')) ? low.substr(1) : low;
        if (body == "inf" || body == "infinity" || body == "nan")
          return TypeError("operand 1 must be a valid number string but got " + tarqo::Quote(s));
        return BuiltinError("strconv.ParseFloat: parsing " + tarqo::Quote(s) + ": invalid syntax");
      }
      // std::from_chars does not accept a leading plus, and the stored number should not carry one
      // either: "+5" becomes "5".
      std::string text = s[0] == '+' ? s.substr(1) : s;
      // Beyond the largest 64-bit float: out of range, as Go's ParseFloat
      // says (numbers too small to hold are kept).
      double f = 0;
      // The sign is skipped because only the magnitude matters for the range test.
      const char* b = text.data() + (text[0] == '-' ? 1 : 0);
      auto [end, ec] = std::from_chars(b, text.data() + text.size(), f);
      (void)end;
      // from_chars reports the same error for numbers too large and too small, and the exponent
      // tells them apart: "1e400" is refused while "1e-400" passes.
      if (ec == std::errc::result_out_of_range && d.exp > 0)
        return BuiltinError("strconv.ParseFloat: parsing " + tarqo::Quote(s) + ": value out of range");
      // The parsed double served only the range test. The value is made from the text, so digits
      // beyond a double's precision are kept, but the text must first pass this refusal check.
      if (auto why = num::ReadRefusal(text); !why.empty()) return BuiltinError(RefusedNumberError(why).Message());
      *out = Value::Number(std::move(text));
      return {};
    }
    default: return OperandTypeError(1, v, "one of {null, boolean, number, string}");
  }
}

// --- encoding -------------------------------------------------------------

Error JSONMarshal(BuiltinContext&, Args a, Out out) {
  std::string text;
  REGO_BI_TRY(bi::JSONOf(a[0], &text));
  *out = Value::String(std::move(text));
  return {};
}
Error JSONMarshalWithOptions(BuiltinContext& bctx, Args a, Out out) {
  REGO_BI_TRY(WantKind(a, 2, Kind::Object));
  JSONOptions o;
  // Kept apart from styled so that an explicit setting wins: an indent alone asks for pretty
  // output, but together with "pretty": false the output stays compact.
  std::optional<bool> prettyOpt;
  bool styled = false;  // a prefix or indent asks for pretty output
  std::string prefix, indent = "\t";
  for (const auto& [k, v] : a[1].Items()) {
    if (!k.value.Is(Kind::String)) return TypeError("object keys must be strings");
    const std::string& key = k.value.Str();
    if (key == "pretty") {
      if (!v.value.Is(Kind::Boolean)) return TypeError("pretty must be a boolean");
      prettyOpt = v.value.AsBool();
    } else if (key == "prefix") {
      if (!v.value.Is(Kind::String)) return TypeError("prefix must be a string");
      prefix = v.value.Str();
      styled = true;
    } else if (key == "indent") {
      if (!v.value.Is(Kind::String)) return TypeError("indent must be a string");
      indent = v.value.Str();
      styled = true;
    } else {
      return TypeError("object contained unknown key " + tarqo::Quote(key));
    }
  }
  bool pretty = prettyOpt ? *prettyOpt : styled;
  // Handing over the same operands works because JSONMarshal reads only the first one.
  if (!pretty) return JSONMarshal(bctx, a, out);
  // Indent with the given strings: write with a marker indent of one space
  // per level and replace.
  o.indent = 1;
  std::string raw;
  REGO_BI_TRY(bi::JSONOf(a[0], &raw, o));
  // The first line follows no newline, so its prefix is put in here; the loop adds it to each
  // later line.
  std::string res = prefix;
  size_t i = 0;
  while (i < raw.size()) {
    if (raw[i] == '\n') {
      res += '\n';
      res += prefix;
      i++;
      size_t n = 0;
      // Each marker space at the start of a line is one level, so n is the nesting depth: two
      // spaces become two copies of indent. Spaces elsewhere in a line are copied as they are.
      while (i < raw.size() && raw[i] == ' ') {
        n++;
        i++;
      }
      for (size_t k = 0; k < n; k++) res += indent;
      continue;
    }
    if (raw[i] == '"') {
      // Finds the closing quote so that the string is copied untouched. A backslash steps over two
      // characters, so an escaped quote does not end the string early.
      size_t j = i + 1;
      while (j < raw.size() && raw[j] != '"') j += raw[j] == '\\' ? 2 : 1;
      res.append(raw, i, j + 1 - i);
      i = j + 1;
      continue;
    }
    res += raw[i++];
  }
  *out = Value::String(std::move(res));
  return {};
}
Error JSONUnmarshal(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  auto v = ParseJSONValue(a[0].Str());
  if (!v.ok()) return BuiltinError(v.error().Message());
  *out = *v;
  return {};
}
Error JSONIsValid(BuiltinContext&, Args a, Out out) {
  // Anything but a string is answered with false instead of a type error.
  if (!a[0].Is(Kind::String)) {
    *out = Value::Bool(false);
    return {};
  }
  // Valid JSON whose numbers are too big to read is still valid JSON.
  auto v = ParseJSONValue(a[0].Str());
  *out = Value::Bool(v.ok() || IsRefusedNumber(v.error()));
  return {};
}

// --- walk -----------------------------------------------------------------

Error WalkRec(const Value& v, std::vector<Term>* path, const BuiltinYield& yield) {
  // A deeply nested value could exhaust the stack, so the call carries on on a new one when little
  // is left. The path and the yield are passed by reference and stay the same objects.
  if (StackLow()) return OnNewStack([&] { return WalkRec(v, path, yield); });
  Value pair = Value::Array({Term(Value::Array(*path)), Term(v)});
  // The value is yielded before its children, so [7] gives [[], [7]] and then [[0], 7]. An error
  // from the consumer ends the whole walk.
  if (Error e = yield(pair)) return e;
  switch (v.kind()) {
    case Kind::Array: {
      int64_t i = 0;
      for (const auto& t : v.Elems()) {
        path->emplace_back(Value::Int(i++));
        // The error is held until the path has been popped, so the shared path is balanced on
        // failure as well.
        Error e = WalkRec(t.value, path, yield);
        path->pop_back();
        if (e) return e;
      }
      return {};
    }
    case Kind::Object:
      // Entries are visited in sorted order, which makes the sequence of results independent of
      // storage order.
      for (const auto* kv : v.SortedItems()) {
        path->push_back(kv->first);
        Error e = WalkRec(kv->second.value, path, yield);
        path->pop_back();
        if (e) return e;
      }
      return {};
    case Kind::Set:
      for (const Term* t : v.SortedElems()) {
        // A set has no keys, so the member itself is the path step, the same convention that
        // ObjectGet follows for paths through sets.
        path->push_back(*t);
        Error e = WalkRec(t->value, path, yield);
        path->pop_back();
        if (e) return e;
      }
      return {};
    default: return {};
  }
}
Error Walk(BuiltinContext&, Args a, const BuiltinYield& yield) {
  // The root is reported with an empty path. This single vector is shared by the whole recursion,
  // which pushes a step before each child and pops it afterwards.
  std::vector<Term> path;
  return WalkRec(a[0], &path, yield);
}

// --- membership (`x in xs`, `k, v in xs`) ---------------------------------

Error Member2(BuiltinContext&, Args a, Out out) {
  // The value sought is a[0] and the collection is a[1].
  const Value& c = a[1];
  bool r = false;
  switch (c.kind()) {
    case Kind::Set: r = c.Contains(a[0]); break;
    case Kind::Array:
      for (const auto& t : c.Elems())
        if (t.value.Equal(a[0])) r = true;
      break;
    case Kind::Object:
      // For an object the values are searched, not the keys.
      for (const auto& [k, v] : c.Items())
        if (v.value.Equal(a[0])) r = true;
      break;
    // Asking for membership in something that is no collection is false, not an error.
    default: break;
  }
  *out = Value::Bool(r);
  return {};
}
Error Member3(BuiltinContext&, Args a, Out out) {
  // The operands are key, value and collection, in that order, and both key and value must match
  // the same entry.
  const Value& c = a[2];
  bool r = false;
  switch (c.kind()) {
    case Kind::Array: {
      auto i = a[0].AsInt64();
      // The key must be a whole number inside the array before it is used as an index; any other
      // key gives false.
      if (i && num::IsInteger(a[0]) && *i >= 0 && *i < static_cast<int64_t>(c.Len()))
        r = c.Elems()[static_cast<size_t>(*i)].value.Equal(a[1]);
      break;
    }
    case Kind::Object: {
      const Term* t = c.Get(a[0]);
      r = t && t->value.Equal(a[1]);
      break;
    }
    // A set member serves as its own key, so key and value must be equal as well as present.
    case Kind::Set: r = a[0].Equal(a[1]) && c.Contains(a[0]); break;
    default: break;
  }
  *out = Value::Bool(r);
  return {};
}

// --- print ----------------------------------------------------------------

// internal.print([set of values per argument]): each argument's values, or
// "<undefined>" when it has none.
Error InternalPrint(BuiltinContext& bctx, Args a, Out out) {
  if (!a[0].Is(Kind::Array)) return OperandTypeError(1, a[0], "array");
  std::vector<std::vector<std::string>> parts;
  for (const auto& t : a[0].Elems()) {
    std::vector<std::string> vals;
    if (!t.value.Is(Kind::Set)) return OperandTypeError(1, a[0], "array[set[any]]");
    // Strings are printed bare, while other values use their usual notation, so a string at the
    // top level appears without quotes. Sorted order keeps the output repeatable.
    for (const Term* x : t.value.SortedElems())
      vals.push_back(x->value.Is(Kind::String) ? x->value.Str() : x->value.String());
    // The placeholder also keeps each list non-empty, which the indexing below relies on: index 0
    // must exist for every argument.
    if (vals.empty()) vals.push_back("<undefined>");
    parts.push_back(std::move(vals));
  }
  // Every combination of the arguments' values is printed.
  std::vector<size_t> idx(parts.size(), 0);
  for (;;) {
    std::string line;
    for (size_t i = 0; i < parts.size(); i++) {
      if (i) line += " ";
      line += parts[i][idx[i]];
    }
    // Without a printer the lines are dropped and the result is still true; an error from the
    // printer ends the call.
    if (bctx.print) {
      if (Error e = bctx.print->Print(bctx.Loc(), line)) return e;
    }
    size_t k = parts.size();
    while (k > 0) {
      if (++idx[k - 1] < parts[k - 1].size()) break;
      idx[k - 1] = 0;
      k--;
    }
    // Reached with k at 0 once every position has rolled over. With no arguments that happens at
    // once, after a single empty line.
    if (k == 0) break;
  }
  *out = Value::Bool(true);
  return {};
}

// --- a few built-ins of the wider library the language tests rely on ---

Error TimeNowNs(BuiltinContext& bctx, Args, Out out) {
  *out = Value::Int(bctx.timeNs);
  return {};
}
// Without runtime information the answer is an empty object, not an error.
Error OpaRuntime(BuiltinContext& bc, Args, Out out) {
  *out = bc.runtime ? *bc.runtime : Value::Object({});
  return {};
}
Error HTTPSendUnavailable(BuiltinContext&, Args, Out) { return BuiltinError("no HTTP client is installed"); }

}  // namespace

void RegisterCoreBuiltins(BuiltinRegistry& r) {
  using namespace types;
  using Arg = std::pair<const char*, TypeRef>;
  // A declaration with the argument and result names the reference uses.
  auto F = [](std::vector<Arg> args, Arg result) {
    std::vector<TypeRef> as;
    for (auto& [n, t] : args) as.push_back(Named(t, n));
    // A null result type marks a declaration without a result, so it must not be wrapped in a
    // name.
    return Fn(std::move(as), result.second ? Named(result.second, result.first) : nullptr);
  };
  // infix and nondet default to none and false, so only operators and environment-dependent
  // built-ins need to pass them.
  auto add = [&](std::string name, TypeRef decl, BuiltinFunc fn, std::string infix = "", bool nondet = false) {
    Builtin b;
    b.name = std::move(name);
    b.decl = std::move(decl);
    b.fn = std::move(fn);
    b.infix = std::move(infix);
    b.nondeterministic = nondet;
    r.Register(std::move(b));
  };
  TypeRef A = Any();
  TypeRef anyObj = Obj(Any(), Any());
  TypeRef anyColl = AnyOf({S(), Arr(A), anyObj, SetOf(A)});
  TypeRef numColl = AnyOf({Arr(N()), SetOf(N())});
  TypeRef anyArrSet = AnyOf({Arr(A), SetOf(A)});
  TypeRef keysArg = AnyOf({Arr(A), anyObj, SetOf(A)});
  TypeRef numOrSet = AnyOf({N(), SetOf(A)});

  add("equal", F({{"x", A}, {"y", A}}, {"result", B()}), Equal, "==");
  add("neq", F({{"x", A}, {"y", A}}, {"result", B()}), NotEqual, "!=");
  add("lt", F({{"x", A}, {"y", A}}, {"result", B()}), Lt, "<");
  add("lte", F({{"x", A}, {"y", A}}, {"result", B()}), Lte, "<=");
  add("gt", F({{"x", A}, {"y", A}}, {"result", B()}), Gt, ">");
  add("gte", F({{"x", A}, {"y", A}}, {"result", B()}), Gte, ">=");

  add("plus", F({{"x", N()}, {"y", N()}}, {"z", N()}), Plus, "+");
  // The declared types also admit a number together with a set; Minus itself turns such pairs down
  // at run time.
  add("minus", F({{"x", numOrSet}, {"y", numOrSet}}, {"z", numOrSet}), Minus, "-");
  add("mul", F({{"x", N()}, {"y", N()}}, {"z", N()}), Mul, "*");
  add("div", F({{"x", N()}, {"y", N()}}, {"z", N()}), Div, "/");
  add("rem", F({{"x", N()}, {"y", N()}}, {"z", N()}), Rem, "%");
  add("abs", F({{"x", N()}}, {"y", N()}), Abs);
  add("round", F({{"x", N()}}, {"y", N()}), Round);
  add("ceil", F({{"x", N()}}, {"y", N()}), Ceil);
  add("floor", F({{"x", N()}}, {"y", N()}), Floor);
  add("numbers.range", F({{"a", N()}, {"b", N()}}, {"range", Arr(N())}), NumbersRange);
  add("numbers.range_step", F({{"a", N()}, {"b", N()}, {"step", N()}}, {"range", Arr(N())}), NumbersRangeStep);

  add("and", F({{"x", SetOf(A)}, {"y", SetOf(A)}}, {"z", SetOf(A)}), And, "&");
  add("or", F({{"x", SetOf(A)}, {"y", SetOf(A)}}, {"z", SetOf(A)}), Or, "|");
  add("intersection", F({{"xs", SetOf(SetOf(A))}}, {"y", SetOf(A)}), Intersection);
  add("union", F({{"xs", SetOf(SetOf(A))}}, {"y", SetOf(A)}), Union);

  add("count", F({{"collection", anyColl}}, {"n", N()}), Count);
  add("sum", F({{"collection", numColl}}, {"n", N()}), Sum);
  add("product", F({{"collection", numColl}}, {"n", N()}), Product);
  add("max", F({{"collection", anyArrSet}}, {"n", A}), Max);
  add("min", F({{"collection", anyArrSet}}, {"n", A}), Min);
  add("sort", F({{"collection", anyArrSet}}, {"n", Arr(A)}), Sort);

  add("array.concat", F({{"x", Arr(A)}, {"y", Arr(A)}}, {"z", Arr(A)}), ArrayConcat);
  add("array.slice", F({{"arr", Arr(A)}, {"start", N()}, {"stop", N()}}, {"slice", Arr(A)}), ArraySlice);
  add("array.reverse", F({{"arr", Arr(A)}}, {"rev", Arr(A)}), ArrayReverse);
  add("array.flatten", F({{"arr", Arr(A)}}, {"flattened", Arr(A)}), ArrayFlatten);

  add("object.get", F({{"object", anyObj}, {"key", A}, {"default", A}}, {"value", A}), ObjectGet);
  add("object.keys", F({{"object", anyObj}}, {"value", SetOf(A)}), ObjectKeys);
  add("object.remove", F({{"object", anyObj}, {"keys", keysArg}}, {"output", anyObj}), ObjectRemove);
  add("object.filter", F({{"object", anyObj}, {"keys", keysArg}}, {"filtered", anyObj}), ObjectFilter);
  add("object.union", F({{"a", anyObj}, {"b", anyObj}}, {"output", anyObj}), ObjectUnion);
  add("object.union_n", F({{"objects", Arr(anyObj)}}, {"output", anyObj}), ObjectUnionN);
  add("object.subset", F({{"super", keysArg}, {"sub", keysArg}}, {"result", B()}), ObjectSubset);

  add("concat", F({{"delimiter", S()}, {"collection", AnyOf({Arr(S()), SetOf(S())})}}, {"output", S()}), Concat);
  add("contains", F({{"haystack", S()}, {"needle", S()}}, {"result", B()}), Contains);
  add("startswith", F({{"search", S()}, {"base", S()}}, {"result", B()}), StartsWith);
  add("endswith", F({{"search", S()}, {"base", S()}}, {"result", B()}), EndsWith);
  // Both case built-ins are instances of one template and differ only in the rune mapping, so
  // changes to invalid-byte handling reach both.
  add("lower", F({{"x", S()}}, {"y", S()}), MapRunes<bi::ToLowerRune>);
  add("upper", F({{"x", S()}}, {"y", S()}), MapRunes<bi::ToUpperRune>);
  add("split", F({{"x", S()}, {"delimiter", S()}}, {"ys", Arr(S())}), Split);
  add("replace", F({{"x", S()}, {"old", S()}, {"new", S()}}, {"y", S()}), Replace);
  add("trim", F({{"value", S()}, {"cutset", S()}}, {"output", S()}), Trim);
  add("trim_left", F({{"value", S()}, {"cutset", S()}}, {"output", S()}), TrimLeft);
  add("trim_right", F({{"value", S()}, {"cutset", S()}}, {"output", S()}), TrimRight);
  add("trim_prefix", F({{"value", S()}, {"prefix", S()}}, {"output", S()}), TrimPrefix);
  add("trim_suffix", F({{"value", S()}, {"suffix", S()}}, {"output", S()}), TrimSuffix);
  add("trim_space", F({{"value", S()}}, {"output", S()}), TrimSpace);
  add("substring", F({{"value", S()}, {"offset", N()}, {"length", N()}}, {"output", S()}), Substring);
  add("indexof", F({{"haystack", S()}, {"needle", S()}}, {"output", N()}), IndexOf);
  add("strings.reverse", F({{"x", S()}}, {"y", S()}), StringsReverse);
  add("strings.count", F({{"search", S()}, {"substring", S()}}, {"output", N()}), StringsCount);
  add("format_int", F({{"number", N()}, {"base", N()}}, {"output", S()}), FormatInt);

  add("is_number", F({{"x", A}}, {"result", B()}), IsKind<Kind::Number>);
  add("is_string", F({{"x", A}}, {"result", B()}), IsKind<Kind::String>);
  add("is_boolean", F({{"x", A}}, {"result", B()}), IsKind<Kind::Boolean>);
  add("is_array", F({{"x", A}}, {"result", B()}), IsKind<Kind::Array>);
  add("is_set", F({{"x", A}}, {"result", B()}), IsKind<Kind::Set>);
  add("is_object", F({{"x", A}}, {"result", B()}), IsKind<Kind::Object>);
  add("is_null", F({{"x", A}}, {"result", B()}), IsKind<Kind::Null>);
  add("type_name", F({{"x", A}}, {"type", S()}), TypeName);
  add("to_number", F({{"value", AnyOf({Null(), B(), N(), S()})}}, {"num", N()}), ToNumber);

  add("json.marshal", F({{"x", A}}, {"y", S()}), JSONMarshal);
  // The options object may hold other keys too.
  auto marshalOpts = std::make_shared<Type>(*ObjProps({{"indent", S()}, {"prefix", S()}, {"pretty", B()}}));
  // This opens the declared type to other string keys; JSONMarshalWithOptions then reports an
  // unknown key itself, when it is called.
  marshalOpts->dynamicKey = S();
  marshalOpts->dynamic = A;
  add("json.marshal_with_options", F({{"x", A}, {"opts", marshalOpts}}, {"y", S()}), JSONMarshalWithOptions);
  add("json.unmarshal", F({{"x", S()}}, {"y", A}), JSONUnmarshal);
  add("json.is_valid", F({{"x", S()}}, {"result", B()}), JSONIsValid);

  // Both membership built-ins share the infix "in", so the number of operands tells them apart.
  add("internal.member_2", Fn({A, A}, B()), Member2, "in");
  add("internal.member_3", Fn({A, A, A}, B()), Member3, "in");
  add("internal.print", Fn({Arr(SetOf(A))}, nullptr), InternalPrint);
  {
    // Registered by hand because its declaration is variadic, which the add helper's F does not
    // build. The function ignores its arguments and returns true; the printing is done by
    // internal.print.
    Builtin b;
    b.name = "print";
    b.decl = FnVariadic({}, A, nullptr);
    b.fn = [](BuiltinContext&, Args, Out out) -> Error {
      *out = Value::Bool(true);
      return {};
    };
    r.Register(std::move(b));
  }
  {
    Builtin b;
    b.name = "walk";
    b.decl = F({{"x", A}}, {"output", ArrOf({Arr(A), A})});
    // walk sets iter instead of fn because it yields many results for one call, each a pair of
    // path and value.
    b.iter = Walk;
    b.relation = true;
    r.Register(std::move(b));
  }

  // A few of the wider library that the language's own tests need; the
  // process replaces the nondeterministic ones with its own at start-up.
  add("time.now_ns", F({}, {"now", N()}), TimeNowNs, "", true);
  // The final true marks the result as nondeterministic, since it depends on the surroundings of
  // the evaluation and not on its operands.
  add("opa.runtime", F({}, {"output", Obj(S(), A)}), OpaRuntime, "", true);
  add("http.send", F({{"request", Obj(S(), A)}}, {"response", anyObj}), HTTPSendUnavailable, "", true);
  add("io.jwt.decode_verify",
      F({{"jwt", S()}, {"constraints", Obj(S(), A)}}, {"output", ArrOf({B(), anyObj, anyObj})}),
      [](BuiltinContext&, Args, Out) -> Error { return BuiltinError("not available"); }, "", true);
}

}  // namespace rego
