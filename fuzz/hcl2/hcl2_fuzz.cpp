// Converts arbitrary bytes as HCL, plain and simplified. Besides crashes,
// hangs and leaks it checks that errors carry a position inside the input
// and that the JSON written is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hcl/hcl.h"
#include "hcl/syntax.h"
#include "utils/ferrors/ferrors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view src(reinterpret_cast<const char*>(data), size);
  for (bool simplify : {false, true}) {
    auto r = hcl::Convert(src, "fuzz.tf", hcl::Options{simplify});
    if (!r.ok()) {
      const hcl::Diagnostic* d = tarqo::As<hcl::Diagnostic>(r.error());
      if (d == nullptr || d->offset > size || d->line < 1 || d->column < 1 || d->message.empty()) std::abort();
      continue;
    }
    std::string json = r->Dump();
    if (hcl::syntax::ValidUTF8Prefix(json) != json.size()) std::abort();
  }
  return 0;
}
