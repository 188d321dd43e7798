/*
 * Splits a URL text into scheme, opaque part, host and decoded path, following the rules of Go's
 * net/url. ParseURL cuts off the fragment and hands the rest to Parse, which takes the scheme,
 * drops the query, and passes what follows "//" to ParseAuthority. Unescape checks and decodes
 * percent escapes under a mode that says which part is being read. Userinfo and fragment are
 * checked but not stored. The host keeps its brackets and port; Hostname and Port take them apart
 * later.
 */
#include "net-egress-filters/url_parse.h"

#include "utils/sprintf.h"

namespace tarqo::egress {
namespace {

// Unescape adds character rules for Host and Zone; the other modes get just the check for
// well-formed escapes.
enum class Encoding { Path, Host, Zone, UserPassword, Fragment };

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Needs a character that IsHex accepts; anything else gives a meaningless number.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Tells whether a byte may not stand as itself in the given part. Host and Zone also let through
// characters such as '<', '>' and '"', as Go does.
bool ShouldEscape(unsigned char c, Encoding mode) {
  if (IsAlnum(static_cast<char>(c))) return false;
  if (mode == Encoding::Host || mode == Encoding::Zone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      // Only the host and zone modes reach here with these; they escape them.
      return mode != Encoding::Path && mode != Encoding::Fragment && mode != Encoding::UserPassword;
    default:
      break;
  }
  return true;
}

// Works in two passes: the first checks all escapes and host characters, so the second can decode
// without bounds or digit checks.
Result<std::string> Unescape(std::string_view s, Encoding mode) {
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      // Catches an escape cut short by the end, such as "%4", as well as non-hex digits.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        std::string_view bad = s.substr(i, 3);
        return Errorf("invalid URL escape %q", bad);
      }
      // A first digit below 8 means an ASCII byte. Hosts may escape non-ASCII bytes and the
      // percent sign itself, so "%C3" and "%25" pass while "%41" fails.
      if (mode == Encoding::Host && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Errorf("invalid URL escape %q", s.substr(i, 3));
      }
      if (mode == Encoding::Zone) {
        // In a zone the decoded byte must be one a host may hold, a space, or an escaped percent
        // sign: "%20" passes, "%2F" does not.
        const unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Encoding::Host)) {
          return Errorf("invalid URL escape %q", s.substr(i, 3));
        }
      }
      i += 3;
      continue;
    }
    // Raw bytes from 0x80 up skip this test, so unescaped UTF-8 host names get through.
    if ((mode == Encoding::Host || mode == Encoding::Zone) && static_cast<unsigned char>(c) < 0x80 &&
        ShouldEscape(static_cast<unsigned char>(c), mode)) {
      return Errorf("invalid character %q in host name", s.substr(i, 1));
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // For "%2F" this is 2 << 4 | 15, or 47, the slash.
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Accepts an empty text, a bare colon, or a colon followed by digits, with no limit on the
// number's size.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // The last ']' ends the literal, and what follows it may only be a port.
    const size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Error::New("missing ']' in host");
    const std::string_view colonPort = host.substr(i + 1);
    if (!ValidOptionalPort(colonPort)) return Errorf("invalid port %q after host", colonPort);
    // A zone has looser escape rules than the host, so the text is decoded in three pieces.
    // "[fe80::1%25eth0]:80" splits into "[fe80::1", "%25eth0" and "]:80", and comes back as
    // "[fe80::1%eth0]:80".
    const size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      TARQO_ASSIGN_OR_RETURN(std::string h1, Unescape(host.substr(0, zone), Encoding::Host));
      TARQO_ASSIGN_OR_RETURN(std::string h2, Unescape(host.substr(zone, i - zone), Encoding::Zone));
      TARQO_ASSIGN_OR_RETURN(std::string h3, Unescape(host.substr(i), Encoding::Host));
      return h1 + h2 + h3;
    }
  } else if (const size_t i = host.rfind(':'); i != std::string_view::npos) {
    const std::string_view colonPort = host.substr(i);
    if (!ValidOptionalPort(colonPort)) return Errorf("invalid port %q after host", colonPort);
  }
  return Unescape(host, Encoding::Host);
}

// Runs on the still escaped text, which is why '%' is allowed; Unescape judges the escapes
// afterwards.
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Error ParseAuthority(std::string_view authority, ParsedURL& u) {
  // The last '@' separates userinfo from host, so "a@b@h" has the host "h". Searching from the
  // front would give a different host.
  const size_t at = authority.rfind('@');
  Result<std::string> host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host.ok()) return host.error();
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    if (!ValidUserinfo(userinfo)) return Error::New("net/url: invalid userinfo");
    const size_t colon = userinfo.find(':');
    // The first colon divides name from password. Both are decoded just to find bad escapes, and
    // the results are dropped.
    TARQO_RETURN_IF_ERROR(Unescape(userinfo.substr(0, colon), Encoding::UserPassword));
    if (colon != std::string_view::npos) {
      TARQO_RETURN_IF_ERROR(Unescape(userinfo.substr(colon + 1), Encoding::UserPassword));
    }
  }
  // u is written after all checks have passed, so a failure leaves it untouched.
  u.host = std::move(host).value();
  u.hasAuthority = true;
  return {};
}

// Go's getScheme: the scheme is empty when the text does not start with one.
Error GetScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must begin with a letter, so "1a:b" is left whole in rest with an empty scheme.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      scheme.assign(raw.substr(0, i));
      rest = raw.substr(i + 1);
      return {};
    }
    break;
  }
  rest = raw;
  return {};
}

Result<ParsedURL> Parse(std::string_view raw) {
  // Comes before any splitting, so control characters are refused in the query too, which is
  // otherwise discarded unread.
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Error::New("net/url: invalid control character in URL");
    }
  }
  ParsedURL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  std::string_view rest;
  TARQO_RETURN_IF_ERROR(GetScheme(raw, u.scheme, rest));
  for (char& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Either branch leaves rest without its query: "/a?" and "/a?x=1" both become "/a".
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // A scheme with no slash after it, as in "mailto:x", gives the opaque text "x", undecoded,
      // and leaves host and path empty.
      u.opaque.assign(rest);
      return u;
    }
    // Without a scheme, a colon before the first slash is ambiguous, so "1a:b" fails while "a/b:c"
    // is a plain path.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Error::New("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t i = authority.find('/'); i != std::string_view::npos) {
      rest = authority.substr(i);
      authority = authority.substr(0, i);
    }
    TARQO_RETURN_IF_ERROR(ParseAuthority(authority, u));
  }
  // Decoding comes after the splitting, so an escaped "%2F" or "%3F" ends up in the path and never
  // acts as a separator.
  TARQO_ASSIGN_OR_RETURN(u.path, Unescape(rest, Encoding::Path));
  return u;
}

}  // namespace

std::string ParsedURL::Hostname() const {
  std::string h = host;
  const size_t colon = h.rfind(':');
  // The port goes first so that the brackets are outermost for the next step: "[::1]:80" becomes
  // "[::1]", then "::1". For a bare "[::1]" the text from the last colon is ":1]", not a port, so
  // nothing is cut.
  if (colon != std::string::npos && ValidOptionalPort(std::string_view(h).substr(colon))) h.resize(colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

std::string ParsedURL::Port() const {
  const size_t colon = host.rfind(':');
  if (colon != std::string::npos && ValidOptionalPort(std::string_view(host).substr(colon))) {
    // Returns the digits without the colon; "h:" gives an empty text, the same as no port at all.
    return host.substr(colon + 1);
  }
  return "";
}

Result<ParsedURL> ParseURL(std::string_view raw) {
  const size_t hash = raw.find('#');
  // Without a '#', hash is npos and substr takes the whole text.
  const std::string_view u = raw.substr(0, hash);
  Result<ParsedURL> parsed = Parse(u);
  // This message quotes the URL without its fragment, while a bad fragment below is reported with
  // the full text.
  if (!parsed.ok()) return Errorf("parse %q: %s", u, parsed.error());
  if (hash != std::string_view::npos && hash + 1 < raw.size()) {
    Result<std::string> frag = Unescape(raw.substr(hash + 1), Encoding::Fragment);
    if (!frag.ok()) return Errorf("parse %q: %s", raw, frag.error());
  }
  return parsed;
}

}  // namespace tarqo::egress
