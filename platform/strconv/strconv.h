// Go's strconv number and boolean parsing, for formats whose rules are
// stated in its terms (CSV cells, YAML scalars, typed settings).
//
// Errors read as Go's: `strconv.ParseFloat: parsing "x": invalid syntax` or
// `... value out of range`; Is(err, ErrSyntax()) and Is(err, ErrRange()) tell
// the two apart.
#pragma once

#include <cstdint>
#include <string_view>

#include "utils/ferrors/result.h"

namespace strconv {

const tarqo::Error& ErrSyntax();  // "invalid syntax"
const tarqo::Error& ErrRange();   // "value out of range"

// A 64-bit floating-point number: decimal ("1.5e3", ".5", "1.") or
// hexadecimal with a binary exponent ("0x1.8p1"), an optional sign,
// underscores only between digits (or after a base prefix), and the words
// "inf", "infinity" (with an optional sign) and "nan", in any case. A value
// beyond the double range fails with ErrRange; one too small becomes 0 or a
// subnormal number.
tarqo::Result<double> ParseFloat(std::string_view s);

// A signed or unsigned 64-bit integer in the base (2 to 36), or with base 0
// in the base its prefix names ("0x", "0o", "0b", a leading "0" for octal,
// else decimal; underscores then allowed between digits).
tarqo::Result<int64_t> ParseInt(std::string_view s, int base);
tarqo::Result<uint64_t> ParseUint(std::string_view s, int base);

// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False".
tarqo::Result<bool> ParseBool(std::string_view s);

// Go's strconv.Unquote: the text of a double-quoted literal with backslash
// escapes (\n, \t, \", \\, \x41, \101, \u00e9, \U0001F600, ...), a
// back-quoted raw literal, or a single-quoted character. Anything else fails
// with ErrSyntax itself.
tarqo::Result<std::string> Unquote(std::string_view s);

}  // namespace strconv
