// Exact arithmetic on Rego numbers.
//
// Integers are exact at any size (64-bit fast path, GMP beyond). As soon as
// one operand has a fraction, or on division, the reference engine computes
// in binary floating point with a 64-bit mantissa, rounding to nearest even,
// and prints the shortest decimal that reads back to the same value (whole
// values in full, others like Go's %g). These functions do the same.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "rego/value/value.h"

namespace rego::num {

Value Add(const Value& a, const Value& b);
Value Sub(const Value& a, const Value& b);
Value Mul(const Value& a, const Value& b);
// Empty when b is zero.
std::optional<Value> Div(const Value& a, const Value& b);
// Integers only: empty when b is zero. The sign follows the dividend (Go's %).
std::optional<Value> Rem(const Value& a, const Value& b);
Value Neg(const Value& a);
Value Abs(const Value& a);
Value Round(const Value& a);  // half away from zero
Value Ceil(const Value& a);
Value Floor(const Value& a);

bool IsInteger(const Value& a);
// The number as a double (approximate).
double ToDouble(const Value& a);
// A number from a double, printed the shortest way that reads back.
Value FromDouble(double d);
// The integer as decimal text when `a` is a whole number.
std::optional<std::string> IntegerText(const Value& a);
// A number from integer text with no leading zeros, e.g. from GMP.
Value FromIntegerText(std::string text);

}  // namespace rego::num
