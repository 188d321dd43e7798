// The simplifier's evaluator: computes the value of an expression that needs
// no variables and no functions, following HCL's rules for operators,
// conversions, conditionals, for expressions, splats and templates. Anything
// it cannot decide for certain (a variable, a call, a type mismatch, a
// division by zero, an exhausted work budget) makes the whole expression
// fail, and the caller keeps the expression's text instead.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hcl/number.h"
#include "hcl/syntax.h"

namespace hcl {

struct Value {
  enum class Kind : uint8_t { Null, Bool, Number, String, Tuple, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  Number number;
  std::string str;
  std::shared_ptr<const std::vector<Value>> items;
  std::shared_ptr<const std::map<std::string, Value>> attrs;
  // The size of the value written out in full (collections share elements,
  // so this can exceed the memory the value takes); saturates.
  size_t weight = 1;
  // Nesting of collections: 0 for a primitive value.
  uint32_t depth = 0;
};

// The largest weight and nesting of a value the evaluator gives.
inline constexpr size_t kMaxValueWeight = size_t(1) << 20;
inline constexpr uint32_t kMaxValueDepth = 300;

class Evaluator {
 public:
  // `total` bounds the work of all evaluations by this evaluator, `each` the
  // work of one call of Eval or KeyName. Work counts steps and bytes.
  explicit Evaluator(size_t total, size_t each = size_t(1) << 20) : total_(total), each_(each) {}

  std::optional<Value> Eval(const syntax::Expr& e);

  // The name of an object constructor's key: a bare identifier is its own
  // name; otherwise the key's value as a string.
  std::optional<std::string> KeyName(const syntax::Expr& key);

  struct Scope;

 private:
  std::optional<Value> eval(const syntax::Expr& e, const Scope* scope);
  std::optional<Value> evalTemplate(const std::vector<syntax::TemplateNode>& parts, const Scope* scope);
  bool render(const std::vector<syntax::TemplateNode>& parts, const Scope* scope, std::string& out);
  std::optional<Value> evalBinary(const syntax::Expr& e, const Scope* scope);
  std::optional<Value> evalFor(const syntax::Expr& e, const Scope* scope);
  std::optional<Value> evalIndex(const Value& source, const Value& key);
  std::optional<std::string> keyName(const syntax::Expr& key, const Scope* scope);
  bool spend(size_t n);
  template <class F>
  auto budgeted(F f);
  // Charges a copy of a value taken from a scope or a collection.
  std::optional<Value> copy(const Value& v);

  size_t total_;
  size_t each_;
  size_t budget_ = 0;
};

}  // namespace hcl
