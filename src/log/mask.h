// Masking of values inside JSON text, for logging values that may hold secrets.
#pragma once

#include <string>
#include <string_view>

#include "utils/ferrors/result.h"

namespace tarqo::log::mask {

inline constexpr std::string_view kMasked = "\"*****\"";

// Replaces the value at a dotted path ("a.b", a number selects an array
// element, "\." a literal dot) by "*****". A path that does not exist leaves
// the text as it is; text that is not JSON is an error.
Result<std::string> MaskPath(std::string_view json, std::string_view path);

// Replaces the values of agent credential members wherever they stand:
// "client_secret", "private_key", "private_key_passphrase", and "token"
// anywhere below a "bearer" member; names in any case. Text that is
// not JSON (or nested too deeply to walk) is an error, so that nothing
// unmasked gets through.
Result<std::string> MaskCredentials(std::string_view json);

// A path that selects the member of exactly that name.
std::string EscapePathName(std::string_view name);

}  // namespace tarqo::log::mask
