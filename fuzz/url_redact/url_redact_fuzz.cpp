// URLs as they may be shown or stored: whatever the text, a parse or a
// password scan ends, a URL without its password has none left, and a
// text without one comes back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "nethttp/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto u = nethttp::ParseURL(text); u.ok()) (void)u->Redacted();
  const bool has = nethttp::HasPassword(text);
  const std::string redacted = nethttp::RedactURL(text);
  const std::string without = nethttp::WithoutPassword(text);
  if (!has && (redacted != text || without != text)) std::abort();
  if (nethttp::HasPassword(without)) std::abort();
  if (has && !nethttp::HasPassword(redacted)) std::abort();
  return 0;
}
