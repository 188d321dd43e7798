// Reads arbitrary bytes as the Rego engine's JSON data and input: what reads
// holds only JSON's kinds of values, UTF-8 texts and numbers the reference
// reads too, and writes back as JSON that reads as the same value; an input
// with a byte-order mark reads as the same bytes without it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../rego_json_kinds.h"
#include "rego/value/value_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = rego::ParseJSONValue(in);
  auto withMark = rego::ParseJSONInput("\xEF\xBB\xBF" + std::string(in));
  if (v.ok() != withMark.ok()) std::abort();
  if (!v.ok()) {
    if (v.error().Message().empty() || v.error().Message() != withMark.error().Message()) std::abort();
    return 0;
  }
  if (!fuzzcheck::AllJSON(*v) || !v->Equal(*withMark)) std::abort();
  std::string text = rego::ToJSON(*v);
  auto again = rego::ParseJSONValue(text);
  if (!again.ok() || !again->Equal(*v) || rego::ToJSON(*again) != text) std::abort();
  return 0;
}
