// Go's built-in template functions and the methods of time and number
// values, for the executor.
#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "template/template.h"

namespace tmpl::detail {

// What a parameter accepts. The first values are those of Param; Reflect is
// Go's reflect.Value parameter of the built-ins (a missing value stays
// missing), None is no type at all (the start of a chain).
enum class Want : uint8_t { Any, Text, Int, Int64, Float, Bool, Reflect, None };

std::string_view WantName(Want w);
// Whether a present value may be passed as `want` (Text, Int, ...).
bool Fits(const Value& v, Want want);
// Go's "call" argument preparation: nil for Any, integer conversions allowed.
tarqo::Result<Value> PrepareArg(const Value& v, Want want);
// Go's truth of a value: false for nil, zero numbers and empty texts, lists and maps.
bool Truth(const Value& v);

enum class Builtin : uint8_t {
  None, And, Or, Not, Len, Index, Slice, Print, Printf, Println, Html, Js, Urlquery, Call, Eq, Ne, Lt, Le, Gt, Ge,
};

struct BuiltinSig {
  std::string_view name;
  Builtin id;
  std::vector<Want> params;
  bool variadic;
};

const BuiltinSig* FindBuiltin(std::string_view name);

struct BuiltinContext {
  size_t maxOutput;                   // texts built by the print functions stay below this
  std::function<void(int64_t)> work;  // charges execution steps for work in proportion to size
};

// Runs a built-in other than and, or and call, which the executor handles.
tarqo::Result<Value> CallBuiltin(Builtin id, std::span<const Value> args, const BuiltinContext& ctx);

struct Method {
  std::string_view name;
  std::vector<Want> params;
  tarqo::Result<Value> (*fn)(const Value& receiver, std::span<const Value> args);
};

// The method of a time or number value, or nullptr.
const Method* FindMethod(Value::Kind kind, std::string_view name);

}  // namespace tmpl::detail
