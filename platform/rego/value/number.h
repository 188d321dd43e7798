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
#include <string_view>

#include "rego/value/value.h"

namespace rego::num {

// Why the reference engine refuses to read the number, or empty when it
// reads it. A number written with an exponent becomes a binary float of 64
// bits of mantissa whose exponent (|x| = m * 2^e, 1/2 <= m < 1) must be
// within +-100000, so about 1e-30104 < |x| < 1e30103: beyond, "number too
// big" (one so small that the float underflows to zero passes); an
// exponent that does not fit 64 bits is an "invalid float". It limits the
// written exponent, not the size: a number written without one (an integer
// of any length) passes.
std::string_view ReadRefusal(std::string_view text);

// Exact arithmetic writes a number out in full, so a number written with a
// large exponent costs in proportion to the exponent, not to its text. An
// operand whose decimal exponent is beyond this is refused: ten times what
// the readers take, room for the products of what they read.
inline constexpr int64_t kMaxExponent = 301030;
// False for a number that arithmetic refuses (see kMaxExponent).
bool Bounded(const Value& a);
// True for a number long enough (in digits written or implied) that an
// operation on it takes a noticeable time: the deadline is worth checking
// before one, and the evaluator's fast path leaves it to the built-ins.
bool Large(const Value& a);

Value Add(const Value& a, const Value& b);
Value Sub(const Value& a, const Value& b);
Value Mul(const Value& a, const Value& b);
// Empty when b is zero.
std::optional<Value> Div(const Value& a, const Value& b);
// Integers only: empty when b is zero. The sign follows the dividend (Go's %).
std::optional<Value> Rem(const Value& a, const Value& b);
Value Neg(const Value& a);
// Computed as a * 1 or a * -1 are: 2.50 is 2.5, -0 is 0.
Value Abs(const Value& a);
Value Round(const Value& a);  // half away from zero
Value Ceil(const Value& a);
Value Floor(const Value& a);

bool IsInteger(const Value& a);
// The number as a double (approximate; beyond the range of doubles,
// infinity or zero).
double ToDouble(const Value& a);
// A number from a double, printed the shortest way that reads back.
Value FromDouble(double d);
// The integer as decimal text when `a` is a whole number (and Bounded).
std::optional<std::string> IntegerText(const Value& a);
// A number from integer text with no leading zeros, e.g. from GMP.
Value FromIntegerText(std::string text);

}  // namespace rego::num
