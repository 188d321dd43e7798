// Numbers of HCL expressions: exact rationals for the arithmetic that the
// simplifier folds, and the canonical JSON text of every number written out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hcl {

class Number {
 public:
  // Zero.
  Number();

  // A number literal of the native syntax: digits, an optional fraction and an
  // optional exponent (no sign). The text is assumed well formed.
  static Number FromLiteral(std::string_view text);
  // The conversion of a string to a number: an optional sign and a literal.
  static std::optional<Number> FromString(std::string_view text);
  static Number FromInt(int64_t v);

  // The canonical JSON text ("1.5", "100", "-2", "1e+30", "1.2e-7").
  const std::string& Text() const { return text_; }
  // False for literals too large or too precise to compute with; they keep
  // their text but every operation on them fails.
  bool Exact() const { return rat_ != nullptr; }

  // Negation works on every number (an inexact one changes its text).
  // Arithmetic; nullopt when an operand is not exact, on division by zero, or
  // when the result would be unreasonably large.
  std::optional<Number> Neg() const;
  static std::optional<Number> Add(const Number& a, const Number& b);
  static std::optional<Number> Sub(const Number& a, const Number& b);
  static std::optional<Number> Mul(const Number& a, const Number& b);
  static std::optional<Number> Div(const Number& a, const Number& b);
  // The remainder with the sign of the dividend (a - b*trunc(a/b)).
  static std::optional<Number> Mod(const Number& a, const Number& b);
  // -1, 0 or 1; nullopt when either is not exact.
  static std::optional<int> Compare(const Number& a, const Number& b);
  // Equality of exact values, or of the texts of inexact ones.
  bool Equals(const Number& other) const;
  // The value as an index: a whole number within 0..2^31.
  std::optional<int64_t> AsIndex() const;

  struct Rat;

 private:
  explicit Number(std::shared_ptr<const Rat> r);
  static std::optional<Number> Make(std::shared_ptr<Rat> r);

  std::shared_ptr<const Rat> rat_;
  std::string text_;
};

// The canonical text of a decimal value 0.<digits> x 10^point, with a sign.
// digits has no leading zeros; empty digits mean zero.
std::string FormatDecimal(bool negative, std::string_view digits, int64_t point);

}  // namespace hcl
