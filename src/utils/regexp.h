// Go's regexp.QuoteMeta, for literal text inside patterns RE2 reads.
#pragma once

#include <string>
#include <string_view>

namespace tarqo::regexp {

// s with a backslash before every metacharacter, so that it matches itself.
inline std::string QuoteMeta(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace tarqo::regexp
