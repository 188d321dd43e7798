// The parts of a URL reference that the filter needs, read the way Go's
// net/url.Parse reads them, with its error texts.
#pragma once

#include <string>
#include <string_view>

#include "utils/ferrors/result.h"

namespace tarqo::egress {

struct ParsedURL {
  std::string scheme;  // lower case
  std::string opaque;
  std::string host;    // host and optional ":port", unescaped
  std::string path;
  bool hasAuthority = false;

  // The host without its port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The port text, empty when none was given.
  std::string Port() const;
};

// Fails with the parser's text, e.g. `parse "a b": invalid character " " in host name`.
Result<ParsedURL> ParseURL(std::string_view raw);

}  // namespace tarqo::egress
