// Reads arbitrary bytes as the Rego engine's JSON data and input: what reads
// holds only UTF-8 texts and writes back as JSON that reads as the same
// value; an input with a byte-order mark reads as the same bytes without it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rego/value/value_json.h"
#include "utils/utf8.h"

namespace {

bool AllUTF8(const rego::Value& v) {
  switch (v.kind()) {
    case rego::Kind::String: return tarqo::utf8::Valid(v.Str());
    case rego::Kind::Array:
      for (const auto& t : v.Elems())
        if (!AllUTF8(t.value)) return false;
      return true;
    case rego::Kind::Object:
      for (const auto& [k, val] : v.Items())
        if (!AllUTF8(k.value) || !AllUTF8(val.value)) return false;
      return true;
    default: return true;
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
  if (!AllUTF8(*v) || !v->Equal(*withMark)) std::abort();
  std::string text = rego::ToJSON(*v);
  auto again = rego::ParseJSONValue(text);
  if (!again.ok() || !again->Equal(*v) || rego::ToJSON(*again) != text) std::abort();
  return 0;
}
