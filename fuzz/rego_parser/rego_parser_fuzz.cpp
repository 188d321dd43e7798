// Parses arbitrary text as a Rego module (v1, or v0 when the first byte is
// odd), formats what parses and parses the formatted text again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rego/syntax/format.h"
#include "rego/syntax/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  rego::ParserOptions opts;
  opts.version = (data[0] & 1) ? rego::RegoVersion::V0 : rego::RegoVersion::V1;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto m = rego::ParseModule("fuzz.rego", text, opts);
  if (!m.ok()) return 0;
  (void)m->String();
  rego::FormatOptions fo;
  fo.version = opts.version;
  auto out = rego::FormatModule(*m, fo);
  if (!out.ok()) return 0;
  auto again = rego::ParseModule("fuzz.rego", *out, opts);
  (void)again;
  // Queries and terms go through the same parser entry points.
  (void)rego::ParseBody(text, opts);
  (void)rego::ParseTerm(text, opts);
  return 0;
}
