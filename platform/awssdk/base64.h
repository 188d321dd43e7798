// Standard base64 (RFC 4648, padded), as the JSON protocols carry bytes.
#pragma once

#include <string>
#include <string_view>

#include "utils/ferrors/result.h"

namespace awssdk {

std::string Base64Encode(std::string_view data);
tarqo::Result<std::string> Base64Decode(std::string_view text);

}  // namespace awssdk
