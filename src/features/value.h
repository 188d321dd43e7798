// The values that flag defaults, stored values, overrides and environment
// readings take: a plain native value or a JSON value whose numbers keep their
// decimal text. Lists and objects are shared and never change once built.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "utils/ferrors/result.h"

namespace tarqo::features {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value>;

// A JSON number kept as the text it was written with.
struct Number {
  std::string text;
  bool operator==(const Number&) const = default;
};

class Value {
 public:
  enum class Kind { Null, Bool, Int, Float, Number, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(int64_t{i}) {}
  Value(int64_t i) : v_(i) {}
  Value(double f) : v_(f) {}
  Value(Number n) : v_(std::move(n)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::make_shared<const Array>(std::move(a))) {}
  Value(Object o) : v_(std::make_shared<const Object>(std::move(o))) {}

  static Value List(std::initializer_list<Value> items) { return Value(Array(items)); }
  static Value Map(std::initializer_list<std::pair<const std::string, Value>> entries) {
    return Value(Object(entries));
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }
  bool IsObject() const { return kind() == Kind::Object; }

  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsNumberText() const { return std::get<Number>(v_).text; }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const Array& AsArray() const { return *std::get<ArrayPtr>(v_); }
  const Object& AsObject() const { return *std::get<ObjectPtr>(v_); }

  // The member `name` of an object, or null when this is no object or lacks it.
  const Value* Find(const std::string& name) const;

  bool operator==(const Value& o) const;

  // Compact JSON text, object members in name order. Native floats are
  // written the way Go's encoding/json writes a float64.
  Result<std::string> JSON() const;

 private:
  using ArrayPtr = std::shared_ptr<const Array>;
  using ObjectPtr = std::shared_ptr<const Object>;
  std::variant<std::monostate, bool, int64_t, double, Number, std::string, ArrayPtr, ObjectPtr> v_;
};

// Reads the first JSON value of `text` (leading white space skipped, anything
// after the value ignored); numbers keep their text.
Result<Value> DecodeFirstJSON(std::string_view text);

// Go's %v of a value, as index paths expand flag values into keys.
std::string DisplayText(const Value& v);

}  // namespace tarqo::features
