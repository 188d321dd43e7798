// Arbitrary text as the YAML of a `# METADATA` block, read through the module
// parser: before the package when the first byte is even, before a rule when
// it is odd. The module parses or fails with errors, never a crash; what
// parses is printed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rego/syntax/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view yaml(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string block = "# METADATA\n#";
  for (char c : yaml) {
    block += c;
    if (c == '\n') block += '#';
  }
  block += '\n';
  std::string text = (data[0] & 1) ? "package p\n\n" + block + "r := 1\n" : block + "package p\n\nr := 1\n";
  auto m = rego::ParseModule("fuzz.rego", text);
  if (m.ok()) (void)m->String();
  return 0;
}
