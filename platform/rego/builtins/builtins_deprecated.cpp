// Built-ins the reference keeps for old policies: all, any, cast_* and
// set_diff.
#include "rego/builtins/builtin_helpers.h"
#include "rego/builtins/builtins.h"

namespace rego {
namespace {

using namespace bi;
using tarqo::Error;

// Shared guard of the quantifiers and of cast_array and cast_set: they read the elements right
// after it, so it has to run first.
Error Collection(Args a) {
  if (!a[0].Is(Kind::Array) && !a[0].Is(Kind::Set)) return OperandTypeError(1, a[0], "one of {array, set}");
  return {};
}

// Serves both all and any. The result starts as All and flips at the first element that decides
// it: a non-true one for all, a true one for any. An empty collection thus gives true for all and
// false for any, and a non-boolean element counts as not true.
template <bool All>
Error Quantifier(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(Collection(a));
  Value t = Value::Bool(true);
  bool r = All;
  for (const auto& e : a[0].Elems()) {
    if (e.value.Equal(t) != All) {
      r = !All;
      break;
    }
  }
  *out = Value::Bool(r);
  return {};
}

Error CastArray(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(Collection(a));
  if (a[0].Is(Kind::Array)) {
    *out = a[0];
    return {};
  }
  // Sets are read in sorted order, so that equal sets give equal arrays.
  std::vector<Term> r;
  for (const Term* t : a[0].SortedElems()) r.push_back(*t);
  *out = Value::Array(std::move(r));
  return {};
}

Error CastSet(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(Collection(a));
  *out = a[0].Is(Kind::Set) ? a[0] : Value::Set(std::vector<Term>(a[0].Elems().begin(), a[0].Elems().end()));
  return {};
}

// Converts nothing: the operand passes through if it already has kind K, otherwise the call fails.
// cast_string of the number 1 is an error, not "1".
template <Kind K>
Error CastSame(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantKind(a, 1, K));
  *out = a[0];
  return {};
}

// Keeps the elements of the first set that the second lacks: {1, 2, 3} and {2} give {1, 3}.
Error DeprecatedSetDiff(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantKind(a, 1, Kind::Set));
  REGO_BI_TRY(WantKind(a, 2, Kind::Set));
  std::vector<Term> r;
  for (const auto& t : a[0].Elems())
    if (!a[1].Contains(t.value)) r.push_back(t);
  *out = Value::Set(std::move(r));
  return {};
}

void AddDeprecated(BuiltinRegistry& r, std::string name, TypeRef decl, BuiltinFunc fn) {
  Builtin b;
  b.name = std::move(name);
  b.decl = std::move(decl);
  b.fn = std::move(fn);
  b.deprecated = true;
  r.Register(std::move(b));
}

}  // namespace

void RegisterDeprecatedBuiltins(BuiltinRegistry& r) {
  using namespace types;
  TypeRef coll = AnyOf({Arr(Any()), SetOf(Any())});
  AddDeprecated(r, "all", Fn({coll}, B()), Quantifier<true>);
  AddDeprecated(r, "any", Fn({coll}, B()), Quantifier<false>);
  // The casts are declared over Any, so a wrong kind is caught inside the function when it runs.
  AddDeprecated(r, "cast_array", Fn({Any()}, Arr(Any())), CastArray);
  AddDeprecated(r, "cast_set", Fn({Any()}, SetOf(Any())), CastSet);
  AddDeprecated(r, "cast_boolean", Fn({Any()}, B()), CastSame<Kind::Boolean>);
  AddDeprecated(r, "cast_null", Fn({Any()}, Null()), CastSame<Kind::Null>);
  AddDeprecated(r, "cast_object", Fn({Any()}, Obj(Any(), Any())), CastSame<Kind::Object>);
  AddDeprecated(r, "cast_string", Fn({Any()}, S()), CastSame<Kind::String>);
  AddDeprecated(r, "set_diff", Fn({SetOf(Any()), SetOf(Any())}, SetOf(Any())), DeprecatedSetDiff);
}

}  // namespace rego
