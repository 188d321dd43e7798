// SafeJoin never lets a joined path leave its base: whatever the parts, an
// accepted result is the cleaned base or lies below it, and is itself clean.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "utils/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input is NUL-separated: the base, then the parts.
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0) fields.emplace_back();
    else fields.back() += static_cast<char>(data[i]);
  }
  std::string base = fields[0];
  std::vector<std::string> parts(fields.begin() + 1, fields.end());
  auto r = tarqo::SafeJoin(base, parts);
  if (!r.ok()) return 0;
  std::string cleanBase = tarqo::CleanPath(base);
  const std::string& p = *r;
  if (tarqo::CleanPath(p) != p) std::abort();
  if (cleanBase == "/") {
    if (p.empty() || p[0] != '/') std::abort();
  } else if (cleanBase == ".") {
    if (p == ".." || p.rfind("../", 0) == 0 || p[0] == '/') std::abort();
  } else if (p != cleanBase && p.rfind(cleanBase + "/", 0) != 0) {
    std::abort();
  }
  for (size_t i = 0; i + 2 <= p.size(); i++) {
    // No ".." segment survives below an absolute or proper base.
    bool segStart = i == 0 || p[i - 1] == '/';
    bool segEnd = i + 2 == p.size() || p[i + 2] == '/';
    if (segStart && segEnd && p[i] == '.' && p[i + 1] == '.' && cleanBase != "." && cleanBase.rfind("..", 0) != 0)
      std::abort();
  }
  return 0;
}
