// Helpers shared by the create commands.
#pragma once

#include <string>
#include <string_view>

#include "utils/ferrors/result.h"

namespace tarqo::create {

// Without white space at either end.
inline std::string TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The system's text for an errno value, as Go prints it ("no such file or directory").
std::string ErrnoText(int e);

// The whole content of a file ("open %s: %s" and "read %s: %s" on failure).
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace tarqo::create
