// Reads arbitrary bytes as the Rego engine's JSON data and input: what reads
// holds only JSON's kinds of values, UTF-8 texts and numbers the reference
// reads too, and writes back as JSON that reads as the same value; an input
// with a byte-order mark reads as the same bytes without it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rego/value/number.h"
#include "rego/value/value_json.h"
#include "utils/utf8.h"

namespace {

bool AllJSON(const rego::Value& v) {
  switch (v.kind()) {
    case rego::Kind::Null:
    case rego::Kind::Boolean: return true;
    case rego::Kind::Number: return rego::num::ReadRefusal(v.NumberText()).empty();
    case rego::Kind::String: return tarqo::utf8::Valid(v.Str());
    case rego::Kind::Array:
      for (const auto& t : v.Elems())
        if (!AllJSON(t.value)) return false;
      return true;
    case rego::Kind::Object:
      for (const auto& [k, val] : v.Items())
        if (!k.value.Is(rego::Kind::String) || !AllJSON(k.value) || !AllJSON(val.value)) return false;
      return true;
    default: return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = rego::ParseJSONValue(in);
  auto withMark = rego::ParseJSONInput("\xEF\xBB\xBF" + std::string(in));
  if (v.ok() != withMark.ok()) std::abort();
  if (!v.ok()) {
    if (v.error().Message().empty() || v.error().Message() != withMark.error().Message()) std::abort();
    return 0;
  }
  if (!AllJSON(*v) || !v->Equal(*withMark)) std::abort();
  std::string text = rego::ToJSON(*v);
  auto again = rego::ParseJSONValue(text);
  if (!again.ok() || !again->Equal(*v) || rego::ToJSON(*again) != text) std::abort();
  return 0;
}
