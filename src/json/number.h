// Numbers held as decimal text: validation, comparison, arithmetic and the
// texts of doubles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "utils/ferrors/result.h"

namespace tarqo::json {

// True for a number of the JSON grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsValidNumber(std::string_view text) noexcept;

// An optional sign and decimal digits, nothing else, within 64 bits.
std::optional<int64_t> ParseInt64(std::string_view text) noexcept;
// The same within 32 bits (array indexes of pointers and patches).
std::optional<int32_t> ParseInt32(std::string_view text) noexcept;
// The text as a finite double, the nearest one: a magnitude too small for
// the smallest subnormal reads as a zero of its sign. None when the text
// does not read or lies beyond the double range.
std::optional<double> ParseDouble(std::string_view text) noexcept;
// The same when the double holds the number's value: none also for a number
// too small for the smallest subnormal (1e-400 is not zero).
std::optional<double> ParseDoubleHolding(std::string_view text) noexcept;

// The text JSON encoders give a double: the shortest text that reads back at
// the value's width (bits 32 or 64), plain between 1e-6 and 1e21, else
// exponent form without leading exponent zeros (1e+21, 1.5e-7).
// NaN and infinities have no such text: the result is then empty.
std::string FormatJSONFloat(double v, int bits = 64);
// The shortest text of a double as Go's %v prints it: exponent form (at
// least two exponent digits) below 1e-4 and from 1e21... precisely when the
// decimal exponent is below -4 or at least 6, plain otherwise (1e+06, 0.25).
std::string FormatShortestFloat(double v);

// The order of two number texts by their exact decimal values: -1, 0 or 1
// (1 and 1.0 are equal, 2^63 and 2^63+1 are not). Integers of 64 bits and
// numbers that differ as doubles take a fast path; a text the double
// reader takes that is no JSON number ("+1", ".5") compares as its double,
// a NaN greater. A text that is no number is the fault "json: corrupted
// number".
int compareFloats(std::string_view x, std::string_view y);

// Arithmetic of two numbers (Float values). Integers compute exactly in 64
// bits, everything else in doubles, giving the shortest text. Failures:
// "json: corrupted number" for a text that is no number, "json: number out
// of range" for an integer overflow or a result beyond the double range,
// "json: division by zero".
Result<Json> Add(const Json& x, const Json& y);
Result<Json> Sub(const Json& x, const Json& y);
Result<Json> Multiply(const Json& x, const Json& y);
Result<Json> Divide(const Json& x, const Json& y);

}  // namespace tarqo::json
