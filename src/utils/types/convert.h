// ConvertType: a loosely typed value converted to one of the five value
// types of typed parameters and mapped columns ("string", "integer",
// "float", "boolean", "date").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "json/value.h"
#include "utils/ferrors/result.h"
#include "utils/time.h"

namespace tarqo::utils::types {

// A loosely typed value: nothing (std::monostate, or an absent document
// handle), a native boolean, integer, floating-point number, text or point
// in time, or a value of the JSON document model. The document model's null
// is a value, not nothing.
using Value = std::variant<std::monostate, bool, int64_t, double, std::string, Time, json::Json>;

// True for nothing.
bool IsAbsent(const Value& v);

// Converts by type name; nothing converts to nothing, for every name (an
// unknown one too).
//   "string", "": a text or document string gives its text; a point in time
//       or another document value its display text (String()); any other
//       value its JSON text ("42", "true").
//   "boolean": a boolean or document boolean; a text "1", "t", "T", "TRUE",
//       "true", "True", "0", "f", "F", "FALSE", "false" or "False". Else
//       "value is not a boolean".
//   "integer": the text of a document number, or a text, read as a signed
//       64-bit decimal integer. Native numbers and "1.0" fail with "value is
//       not an integer".
//   "float": the same kinds of text read as a 64-bit floating-point number;
//       else "value is not a float".
//   "date": a point in time unchanged; what "integer" accepts as seconds
//       since 1970 in the local zone; else a text or document string in the
//       first of these forms that reads it: RFC 3339 (fraction optional),
//       RFC 822, RFC 822 with numeric zone, RFC 850, RFC 1123, RFC 1123 with
//       numeric zone, ANSI C, the stamp form, the Unix date form, the Ruby
//       date form, RFC 3339 without zone (UTC), a plain date (UTC). Else
//       "value is not a date".
// Any other name fails with "invalid type name %s" (names are case-sensitive).
// The result holds a std::string, bool, int64_t, double or Time, or nothing.
Result<Value> ConvertType(const Value& value, std::string_view typeName);

}  // namespace tarqo::utils::types
