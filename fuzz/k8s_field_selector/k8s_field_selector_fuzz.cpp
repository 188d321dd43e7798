// Field selectors: whatever parses prints a text that parses to the same selector.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "k8s/fields.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = kube::ParseFieldSelector(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!s.ok()) return 0;
  auto again = kube::ParseFieldSelector(s->String());
  if (!again.ok() || !(*again == *s)) std::abort();
  return 0;
}
