// URLs as they may be shown or stored: whatever the text, a parse or a
// password scan ends; a text without a password comes back unchanged; a
// masked one still shows where its password was; and a URL that parses
// with a password parses again, after WithoutPassword, without one.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "nethttp/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool has = nethttp::HasPassword(text);
  const std::string redacted = nethttp::RedactURL(text);
  const std::string without = nethttp::WithoutPassword(text);
  if (!has && (redacted != text || without != text)) std::abort();
  auto u = nethttp::ParseURL(text);
  // As in Go, the text form of some URLs does not parse again (bytes of an
  // IPv6 zone above 0x7f are written escaped, then refused): what is
  // checked below rests on parsing what the text form gives.
  if (u.ok() && !nethttp::ParseURL(u->String()).ok()) return 0;
  if (has && !nethttp::HasPassword(redacted)) std::abort();
  if (u.ok() && u->user && u->user->password) {
    if (u->Redacted() != redacted) std::abort();
    auto again = nethttp::ParseURL(without);
    if (!again.ok() || !again->user || again->user->password) std::abort();
  }
  return 0;
}
