// JSON Pointer (RFC 6901) texts and slash-separated resource paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/ferrors/result.h"

namespace tarqo::json {

// Splits a pointer into unescaped segments. The empty text gives no
// segments; a text that does not begin with "/" gives "Invalid pointer".
Result<std::vector<std::string>> preparePointer(std::string_view pointer);

// "/" and the escaped segment for each segment; no segments give "".
std::string NewPointer(const std::vector<std::string>& segments);
std::string BuildPath(const std::vector<std::string>& segments);

// "~" becomes "~0", then "/" becomes "~1".
std::string EscapePointerSeg(std::string_view seg);
// "~1" becomes "/", then "~0" becomes "~" (so ~01 gives ~1).
std::string UnescapePointerSeg(std::string_view seg);

// Splits a path at "/" after dropping one leading "/"; nothing is unescaped
// and empty segments stay ("/" gives no segments, "/a//b" gives a, "", b).
std::vector<std::string> PathSegments(std::string_view path);

}  // namespace tarqo::json
