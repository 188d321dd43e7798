// Types of Rego values as built-in declarations and the type checker use
// them: any (optionally a union), null, boolean, number, string, array, set,
// object, and function signatures.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rego/value/value.h"

namespace rego {

struct Type;
using TypeRef = std::shared_ptr<const Type>;

struct Type {
  enum class K : uint8_t { Any, Null, Boolean, Number, String, Array, Set, Object, Function };

  Type() = default;
  Type(const Type&) = default;
  Type(Type&&) = default;
  Type& operator=(const Type&) = default;
  Type& operator=(Type&&) = default;
  // Frees the types below one after the other, not a call per level.
  ~Type();

  K kind = K::Any;
  // Any: the union's members (empty: anything).
  std::vector<TypeRef> of;
  // Array and set elements; object values of dynamic keys.
  TypeRef dynamic;
  // Object keys of dynamic members.
  TypeRef dynamicKey;
  // Arrays with fixed positions; objects with fixed keys.
  std::vector<TypeRef> staticElems;
  std::vector<std::pair<std::string, TypeRef>> staticProps;
  // Objects with fixed keys other than strings: the type of all fixed keys,
  // and the keys themselves beside staticProps.
  TypeRef staticKeyType;
  std::vector<Value> staticKeys;
  // Functions: argument types, result type, variadic tail.
  std::vector<TypeRef> args;
  TypeRef result;
  TypeRef variadic;
  // Documentation of a declared argument or result.
  std::string name;
  std::string description;

  // The type as the reference prints it ("number", "array[string]", "any<number, string>", ...).
  std::string String() const;
};

namespace types {
TypeRef Any();
TypeRef AnyOf(std::vector<TypeRef> of);
TypeRef Null();
TypeRef B();
TypeRef N();
TypeRef S();
TypeRef Arr(TypeRef elem);
TypeRef ArrOf(std::vector<TypeRef> elems);  // fixed positions
TypeRef SetOf(TypeRef elem);
TypeRef Obj(TypeRef key, TypeRef value);
TypeRef ObjProps(std::vector<std::pair<std::string, TypeRef>> props);
// Fixed keys of any kind, in value order; other than strings they show as Rego text.
TypeRef ObjPropsKeyed(std::vector<std::pair<Value, TypeRef>> props);
// A copy of t carrying a name and description (declared arguments).
TypeRef Named(TypeRef t, std::string name, std::string description = "");
// Function signatures.
TypeRef Fn(std::vector<TypeRef> args, TypeRef result);
TypeRef FnVariadic(std::vector<TypeRef> args, TypeRef variadic, TypeRef result);
// Union members in the reference's order (null, boolean, number, string,
// array, object, set), without repeats.
std::vector<TypeRef> SortedUnion(std::vector<TypeRef> members);
// Literals nest tens of thousands of levels deep; their types stop at this
// depth (any below it), so that type trees, which every pass over them walks
// and frees by recursion, stay shallow.
inline constexpr int kMaxTypeDepth = 1000;
// The type of a value.
TypeRef Of(const Value& v);
}  // namespace types

// The type as error details write it: {"type": "array", "static": [...],
// "dynamic": ...}, {"type": "any", "of": [...]}, ... Null for no type.
Value TypeValue(const TypeRef& t);
// The same with the name and description of a declared argument or result.
Value NamedTypeValue(const TypeRef& t);

// True when a value of type `have` may be given where `want` is declared.
bool TypeAccepts(const Type& want, const Type& have);

}  // namespace rego
