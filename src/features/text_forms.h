// The text forms that flag readers accept, read as Go's strconv reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarqo::features {

// "1", "t", "T", "TRUE", "true", "True" and the matching false forms.
std::optional<bool> ParseBoolText(std::string_view s);
// An optional sign and decimal digits within the signed 64-bit range.
std::optional<int64_t> ParseIntText(std::string_view s);
// A decimal or hexadecimal (with "p" exponent) floating-point number, or the
// words for infinity and not-a-number; out-of-range values are refused.
std::optional<double> ParseFloatText(std::string_view s);

}  // namespace tarqo::features
