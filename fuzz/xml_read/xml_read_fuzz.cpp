// Converts arbitrary bytes as XML into a document: no crash, hang or
// unbounded memory, and a success always gives one root member.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "utils/parser/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view src(reinterpret_cast<const char*>(data), size);
  auto m = tarqo::parser::xml::ToMap(src);
  if (m.ok() && (!m->IsObject() || m->AsObject().Len() != 1)) std::abort();
  return 0;
}
