// Decoding of standard base64 (RFC 4648, padded), as the JSON protocols carry bytes.
#pragma once

#include <string>
#include <string_view>

#include "utils/ferrors/result.h"

namespace awssdk {

// Encoding is nethttp::Base64Encode.
tarqo::Result<std::string> Base64Decode(std::string_view text);

}  // namespace awssdk
