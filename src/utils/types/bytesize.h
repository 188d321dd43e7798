// Size settings: a plain unsigned number counts mebibytes; any other text is
// a number with an optional unit in powers of 1024 ("10MB", "5 kb", "1g").
#pragma once

#include <cstdint>
#include <string_view>

#include "utils/ferrors/result.h"

namespace tarqo::utils::types {

// The byte count of a size setting:
//   - a plain unsigned decimal number counts mebibytes ("5" is 5242880);
//   - otherwise a decimal number, optional blanks and a unit, without regard
//     to case: none, "b", "byte"; "k", "kb", "kilo", "kilobyte", "kilobytes";
//     the same for "m"/"mega", "g"/"giga", "t"/"tera", "p"/"peta"; "e", "eb".
//     A capital prefix with a lower-case "b" ("Mb") is a bit count and refused.
// The empty text is 0. A count beyond 64 bits is refused as out of range
// (never wrapped).
Result<uint64_t> ParseByteSizeMB(std::string_view s);

// ParseByteSizeMB for values fixed in the program or its start-up settings:
// a failure stops the process.
uint64_t MustByteSizeMB(std::string_view s);

}  // namespace tarqo::utils::types
