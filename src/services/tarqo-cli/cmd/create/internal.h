// Helpers shared by the create commands.
#pragma once

#include <string>
#include <string_view>

namespace tarqo::create {

// Without white space at either end.
inline std::string TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace tarqo::create
