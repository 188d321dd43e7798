// Patterns and paths: every pattern either fails to parse or answers for
// every path at once (no runaway on stars), and the answer does not depend
// on how the path spells its separators.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "gitignore/gitignore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Patterns one per line, a NUL, then paths one per line.
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string patterns = in.substr(0, nul);
  std::string paths = nul == std::string::npos ? "" : in.substr(nul + 1);
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  };
  std::vector<std::string> pathList = lines(paths);
  for (const std::string& line : lines(patterns)) {
    auto p = gitignore::Pattern::Parse(line);
    if (!p.ok()) continue;
    for (const std::string& path : pathList) {
      bool m = p->Matches(path);
      std::string spelled = "//";
      for (char c : path) {
        spelled += c;
        if (c == '/') spelled += '/';
      }
      spelled += '/';
      // Empty segments are dropped, and with them leading, doubled and trailing slashes.
      if (p->Matches(spelled) != m) std::abort();
      if (p->Empty() && m) std::abort();
    }
  }
  return 0;
}
