// Parses arbitrary bytes as a reference path, with and without the wildcard,
// then extracts it from a fixed document and turns it into a store path. Any
// input gives a result or an error; errors of parsing begin with the place.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "decisions/references/references.h"
#include "json/decode.h"

namespace {

const tarqo::json::Json& Document() {
  static const tarqo::json::Json* doc = new tarqo::json::Json(
      *tarqo::json::DecodeText(R"({"a": {"b": [1, {"c d": null}], "_": "x"}, "items": [], "s": "t", "n": 1})"));
  return *doc;
}

bool StartsWithPlace(const std::string& text) {
  // "L:C (O)" with decimal L, C and O.
  size_t i = 0;
  auto digits = [&] {
    size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > from;
  };
  if (!digits() || i >= text.size() || text[i++] != ':' || !digits()) return false;
  if (text.compare(i, 2, " (") != 0) return false;
  i += 2;
  return digits() && i < text.size() && text[i] == ')';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool wildcard : {false, true}) {
    tarqo::references::Reference r = tarqo::references::NewReference(text, wildcard);
    if (tarqo::Error err = r.Error()) {
      if (!r.Path.empty()) std::abort();
      const std::string& msg = err.Message();
      if (msg != "usage of underscore symbol is not allowed" && !StartsWithPlace(msg)) std::abort();
    }
    (void)r.Extract(Document(), tarqo::json::String("default"));
    (void)r.AsPath();
  }
  return 0;
}
