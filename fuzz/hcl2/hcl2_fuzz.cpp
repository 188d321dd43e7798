// Converts arbitrary bytes as HCL, plain and simplified. Besides crashes,
// hangs and leaks it checks that errors carry a position inside the input,
// that the JSON written is valid UTF-8 and valid JSON, and that the
// document-model value writes the same JSON as the JSON reader reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hcl/document/document.h"
#include "hcl/hcl.h"
#include "hcl/syntax.h"
#include "json/decode.h"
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
    auto read = tarqo::json::DecodeText(json);
    if (!read.ok() || read->MarshalJSON() != hcl::ToDocument(*r).MarshalJSON()) std::abort();
  }
  return 0;
}
