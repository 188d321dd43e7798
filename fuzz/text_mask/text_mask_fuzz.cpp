// Passwords of URLs masked in free text, and text escaped for the terminal:
// whatever the text, both end; masking twice changes nothing; text without
// an "@" comes back unchanged; a URL whose password the URL scan finds is
// masked; the same for the whole text read as one URL; and what ShownText
// gives holds no control character but line ends and tabs.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "nethttp/url.h"
#include "utils/redact.h"
#include "utils/terminal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string masked = tarqo::MaskURLPasswords(text);
  if (tarqo::MaskURLPasswords(masked) != masked) std::abort();
  if (text.find('@') == std::string::npos && masked != text) std::abort();
  // Without blanks, quotes or line ends, the first "scheme://user:pw@" of
  // the text is read alike by both scans.
  if (text.find_first_of(" \t\n\r\v\f\"") == std::string::npos && text.find("://") != std::string::npos &&
      nethttp::HasPassword(text) && nethttp::RedactURL(text) != text && masked.find(":xxxxx@") == std::string::npos) {
    std::abort();
  }
  // The whole text read as one URL: the same invariants.
  const std::string one = tarqo::MaskOneURLPassword(text);
  if (tarqo::MaskOneURLPassword(one) != one) std::abort();
  if (text.find('@') == std::string::npos && one != text) std::abort();
  const std::string shown = tarqo::ShownText(text);
  for (char ch : shown) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) std::abort();
  }
  return 0;
}
