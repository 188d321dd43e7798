// Size settings: a plain unsigned number counts mebibytes; any other text is
// a number with an optional unit ("10MB", "5 kb").
#pragma once

#include <cstdint>
#include <string_view>

#include "utils/ferrors/result.h"

namespace tarqo::features {

Result<uint64_t> ParseByteSizeMB(std::string_view s);

}  // namespace tarqo::features
