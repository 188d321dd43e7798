// Two texts split at the first NUL byte: their unified diff, applied to the
// first, must give the second, with the hunk rules and (for small texts) a
// shortest edit script. The same texts searched a few edits deep (the
// bound taken from the input's length) must still give a diff that applies.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "udiff/udiff.h"
#include "udiff/verify.h"

namespace {

void Check(std::string_view from, std::string_view to, const udiff::Effort& effort, bool shortest) {
  std::string diff = udiff::Unified("template:a/b.rego", "system:a/b.rego", from, to, effort);
  std::string problem = udiff::Verify(from, to, diff, shortest);
  if (!problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string_view from = in.substr(0, nul);
  std::string_view to = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  Check(from, to, {}, true);
  Check(from, to, udiff::Effort{static_cast<int64_t>(1 + size % 5)}, false);
  return 0;
}
