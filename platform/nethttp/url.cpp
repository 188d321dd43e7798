/*
 * Splits a URL text into decoded parts, writes parts back as text, resolves references and
 * compares origins. Parsing cuts off the fragment, the scheme, the query and the authority in that
 * order, and what is left is the path. The raw spelling of a path or fragment is kept only if the
 * default escaping would not give it back, and it is written out only while it still decodes to
 * the same text. The password functions build on this parser and fall back to a text search.
 */
#include "nethttp/url.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cctype>

#include "utils/paths.h"
#include "utils/redact.h"
#include "utils/sprintf.h"

namespace nethttp {

using ::tarqo::Sprintf;
using ::tarqo::Quote;
using ::tarqo::Errorf;
namespace {

// The part of the URL a text belongs to. The same byte may stand plain in one part and need an
// escape in another, so escaping and unescaping both take the mode.
enum class Mode { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether Escape must write c as a percent escape in this part. "/" stays plain in a Path but not
// in a PathSegment, which it would split. "%" is escaped in every mode, so that decoding gives the
// text back.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::Host || mode == Mode::Zone) {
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
      switch (mode) {
        case Mode::Path: return c == '?';
        case Mode::PathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::QueryComponent: return true;
        case Mode::Fragment: return false;
        default: break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::Fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Works in two passes: the first checks the escapes and, for a host or zone, the plain ASCII bytes
// too. The second reads s[i + 2] unchecked, which holds only because the first found both hex
// digits.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        std::string_view bad = s.substr(i, 3);
        return Error::New("invalid URL escape " + Quote(bad));
      }
      // In a host only "%25" and escapes of non-ASCII bytes are taken: "%C3" passes since 12 is
      // not below 8, "%41" is refused since 4 is.
      if (mode == Mode::Host && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Error::New("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      if (mode == Mode::Zone) {
        unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Mode::Host)) {
          return Error::New("invalid URL escape " + Quote(s.substr(i, 3)));
        }
      }
      i += 3;
    } else {
      if ((mode == Mode::Host || mode == Mode::Zone) && c < 0x80 && ShouldEscape(c, mode)) {
        return Error::New("invalid character " + Quote(s.substr(i, 1)) + " in host name");
      }
      i++;
    }
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else if (c == '+' && mode == Mode::QueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Escape(std::string_view s, Mode mode) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    // A real "+" becomes "%2B" in this mode, as Unescape reads a plain one as a space.
    if (c == ' ' && mode == Mode::QueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Whether a raw spelling can be written as it is. This is looser than ShouldEscape ("!" passes in
// a path) and does not look at the digits after "%", so the callers go on to Unescape the text.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (ShouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char b) { return b >= '0' && b <= '9'; });
}

// "@" is allowed because ParseAuthority splits at the last one, so earlier ones belong to the user
// part. Whether a "%" begins a proper escape is left to Unescape.
bool ValidUserinfo(std::string_view s) {
  for (char ch : s) {
    unsigned char r = static_cast<unsigned char>(ch);
    if (IsAlnum(r)) continue;
    switch (r) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Checks the port and decodes the host, leaving port and brackets in the result for Hostname and
// Port to take apart. An IPv6 zone has rules of its own: "[fe80::1%25en0]:80" is decoded as
// "[fe80::1", "%en0" and "]:80".
Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Error::New("missing ']' in host");
    std::string_view colonPort = host.substr(i + 1);
    if (!ValidOptionalPort(colonPort)) {
      return Error::New(Sprintf("invalid port %q after host", colonPort));
    }
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      TARQO_ASSIGN_OR_RETURN(std::string h1, Unescape(host.substr(0, zone), Mode::Host));
      TARQO_ASSIGN_OR_RETURN(std::string h2, Unescape(host.substr(zone, i - zone), Mode::Zone));
      TARQO_ASSIGN_OR_RETURN(std::string h3, Unescape(host.substr(i), Mode::Host));
      return h1 + h2 + h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!ValidOptionalPort(colonPort)) {
      return Error::New(Sprintf("invalid port %q after host", colonPort));
    }
  }
  return Unescape(host, Mode::Host);
}

struct Authority {
  std::optional<Userinfo> user;
  std::string host;
};

// Splits at the last "@": "u:a@b@h" has the host "h" and the user part "u:a@b". A bad host is
// reported before a bad user part.
Result<Authority> ParseAuthority(std::string_view authority) {
  size_t at = authority.rfind('@');
  Authority out;
  TARQO_ASSIGN_OR_RETURN(out.host,
                         ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1)));
  if (at == std::string_view::npos) return out;
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Error::New("net/url: invalid userinfo");
  Userinfo u;
  // The first colon ends the name, so a password may hold more of them. "u:" yields a password
  // that is set but empty, "u" none.
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    TARQO_ASSIGN_OR_RETURN(u.username, Unescape(userinfo, Mode::UserPassword));
  } else {
    TARQO_ASSIGN_OR_RETURN(u.username, Unescape(userinfo.substr(0, colon), Mode::UserPassword));
    TARQO_ASSIGN_OR_RETURN(std::string pw, Unescape(userinfo.substr(colon + 1), Mode::UserPassword));
    u.password = std::move(pw);
  }
  out.user = std::move(u);
  return out;
}

struct SchemeSplit {
  std::string scheme;
  std::string_view rest;
};

// Takes what stands before the first colon as the scheme. A text that starts with a digit, or
// meets a character no scheme can hold before the colon ("a/b:c"), has none and comes back whole.
// rest points into raw and lives no longer than it.
Result<SchemeSplit> GetScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return SchemeSplit{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      return SchemeSplit{std::string(raw.substr(0, i)), raw.substr(i + 1)};
    }
    return SchemeSplit{"", raw};
  }
  return SchemeSplit{"", raw};
}

// `badAuthority` is set to the end of an authority that does not parse.
Result<URL> ParseNoFragment(std::string_view raw, const char** badAuthority) {
  // Checked before anything is split, so no part holds a plain control character; an escaped one
  // such as "%0A" in a path is still decoded.
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Error::New("net/url: invalid control character in URL");
    }
  }
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  TARQO_ASSIGN_OR_RETURN(SchemeSplit split, GetScheme(raw));
  u.scheme = split.scheme;
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  std::string_view rest = split.rest;
  // A single "?" at the very end is an empty query, and forceQuery lets String write it back.
  // "p?a?" has two and is cut at the first, giving the query "a?".
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // A scheme with no slash after it leaves the rest opaque: "mailto:a@b" keeps "a@b" undecoded and
  // has neither host nor path.
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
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
    auto a = ParseAuthority(authority);
    if (!a.ok()) {
      *badAuthority = authority.data() + authority.size();
      return a.error();
    }
    u.user = std::move(a->user);
    u.host = std::move(a->host);
  } else if (!u.scheme.empty() && !rest.empty() && rest[0] == '/') {
    u.omitHost = true;
  }
  TARQO_RETURN_IF_ERROR(u.SetPath(rest));
  return u;
}

// Joins ref to the directory of base and resolves "." and "..": "/a/b/c" with "../d" becomes
// "/a/b/../d" and then "/a/d". An empty ref keeps base whole, which ResolveReference uses to clean
// a single path. A ".." at the root stays there.
std::string ResolvePath(const std::string& base, const std::string& ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    size_t i = base.rfind('/');
    full = (i == std::string::npos ? std::string() : base.substr(0, i + 1)) + ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = found ? remaining.substr(0, slash) : remaining;
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      // A rooted path has an empty first element, so dst grows as "//a/b". Without its first slash
      // that is "/a/b", which is cut at the last slash to "/a".
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  if (elem == "." || elem == "..") dst += '/';
  // Removes the slash that the empty first element doubled: "//a/d" becomes "/a/d".
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

// Empty elements in front are skipped, as each would put a "/" before the first real one: "", "a"
// and "b" join as "a/b".
std::string JoinClean(const std::vector<std::string>& elems) {
  for (size_t i = 0; i < elems.size(); i++) {
    if (elems[i].empty()) continue;
    std::string joined;
    for (size_t j = i; j < elems.size(); j++) {
      if (j > i) joined += '/';
      joined += elems[j];
    }
    return tarqo::CleanPath(joined);
  }
  return "";
}

}  // namespace

std::string Userinfo::String() const {
  std::string s = Escape(username, Mode::UserPassword);
  if (password) s += ":" + Escape(*password, Mode::UserPassword);
  return s;
}

std::string Values::Get(const std::string& key) const {
  auto it = m_.find(key);
  if (it == m_.end() || it->second.empty()) return "";
  return it->second.front();
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, vs] : m_) {
    std::string key = QueryEscape(k);
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

// Takes the escaped form. "/a%2Fb" decodes to "/a/b", which would not be escaped back to the same
// text, so rawPath keeps it; "/a%20b" needs no rawPath. On an error both fields stay as they were.
Error URL::SetPath(std::string_view p) {
  TARQO_ASSIGN_OR_RETURN(std::string decoded, Unescape(p, Mode::Path));
  path = std::move(decoded);
  if (Escape(path, Mode::Path) == p) {
    rawPath.clear();
  } else {
    rawPath = std::string(p);
  }
  return {};
}

// rawPath counts only while it still decodes to path, so code that changes path alone gets the new
// path written and not the old spelling.
std::string URL::EscapedPath() const {
  if (!rawPath.empty() && ValidEncoded(rawPath, Mode::Path)) {
    auto p = Unescape(rawPath, Mode::Path);
    if (p.ok() && *p == path) return rawPath;
  }
  // Escape would turn this into "%2A".
  if (path == "*") return "*";
  return Escape(path, Mode::Path);
}

std::string URL::EscapedFragment() const {
  if (!rawFragment.empty() && ValidEncoded(rawFragment, Mode::Fragment)) {
    auto f = Unescape(rawFragment, Mode::Fragment);
    if (f.ok() && *f == fragment) return rawFragment;
  }
  return Escape(fragment, Mode::Fragment);
}

std::string URL::String() const {
  std::string buf;
  if (!scheme.empty()) {
    buf += scheme;
    buf += ':';
  }
  if (!opaque.empty()) {
    buf += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omitHost && host.empty() && !user)) {
        if (!host.empty() || !path.empty() || user) buf += "//";
        if (user) {
          buf += user->String();
          buf += '@';
        }
        // Escape turns the "%" of a decoded IPv6 zone back into "%25", the form ParseHost looks
        // for.
        if (!host.empty()) buf += Escape(host, Mode::Host);
      }
    }
    std::string p = EscapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) buf += '/';
    // With nothing before it, "a:b" would be parsed as the scheme "a"; "./a:b" stays a path.
    if (buf.empty()) {
      std::string_view segment = std::string_view(p).substr(0, p.find('/'));
      if (segment.find(':') != std::string_view::npos) buf += "./";
    }
    buf += p;
  }
  if (forceQuery || !rawQuery.empty()) {
    buf += '?';
    buf += rawQuery;
  }
  if (!fragment.empty()) {
    buf += '#';
    buf += EscapedFragment();
  }
  return buf;
}

std::string URL::Redacted() const {
  if (!user || !user->password) return String();
  URL copy = *this;
  copy.user->password = "xxxxx";
  return copy.String();
}

// The port goes first, as the closing bracket is last only without it: "[::1]:8080" becomes
// "[::1]" and then "::1".
std::string URL::Hostname() const {
  std::string h = host;
  size_t colon = h.rfind(':');
  if (colon != std::string::npos && ValidOptionalPort(std::string_view(h).substr(colon))) h.resize(colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

std::string URL::Port() const {
  size_t colon = host.rfind(':');
  if (colon != std::string::npos && ValidOptionalPort(std::string_view(host).substr(colon))) {
    return host.substr(colon + 1);
  }
  return "";
}

std::string Origin(const URL& u) {
  auto lower = [](std::string t) {
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  std::string scheme = lower(u.scheme);
  std::string port = u.Port();
  if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  std::string host = lower(u.Hostname());
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return scheme + "://" + host + ":" + port;
}

bool SameOrigin(const URL& a, const URL& b) { return Origin(a) == Origin(b); }

// Expects a host without port or brackets, as Hostname returns it. No name is looked up: of the
// names, only "localhost" counts.
bool IsLoopbackHost(std::string_view host) {
  const std::string h(host);
  if (h.find('\0') != std::string::npos) return false;  // the C calls below would stop at it
  if (strcasecmp(h.c_str(), "localhost") == 0) return true;
  // inet_pton takes only the strict forms: no "127.1", octal or hex parts.
  in_addr v4;
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

// The target of a request line: path and query without the fragment. An opaque part that starts
// with "//" gets its scheme back to form a whole address.
std::string URL::RequestURI() const {
  std::string result = opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.rfind("//", 0) == 0) {
    result = scheme + ":" + result;
  }
  if (forceQuery || !rawQuery.empty()) result += "?" + rawQuery;
  return result;
}

Values URL::Query() const { return ParseQuery(rawQuery).values; }

// Joins escaped texts, so a "%2F" in this path or in an element does not turn into a separator. If
// an element holds a malformed escape, SetPath refuses the joined path and the copy keeps the one
// it had.
URL URL::JoinPath(const std::vector<std::string>& elems) const {
  std::vector<std::string> all;
  all.reserve(elems.size() + 1);
  all.push_back(EscapedPath());
  all.insert(all.end(), elems.begin(), elems.end());
  std::string p;
  if (all[0].empty() || all[0][0] != '/') {
    all[0] = "/" + all[0];
    p = JoinClean(all).substr(1);
  } else {
    p = JoinClean(all);
  }
  // Puts back the closing slash of the last element if the cleaning took it off, so joining "a/"
  // to "/p" gives "/p/a/".
  if (!all.back().empty() && all.back().back() == '/' && (p.empty() || p.back() != '/')) p += '/';
  URL u = *this;
  (void)u.SetPath(p);
  return u;
}

// Starts from a copy of ref and fills in what it lacks. A ref with its own scheme, host or user
// takes at most the scheme from here; a ref with just a path also takes host and user, and its
// path is resolved against this one.
URL URL::ResolveReference(const URL& ref) const {
  URL u = ref;
  if (ref.scheme.empty()) u.scheme = scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user) {
    (void)u.SetPath(ResolvePath(ref.EscapedPath(), ""));
    return u;
  }
  if (!ref.opaque.empty()) {
    u.user.reset();
    u.host.clear();
    u.path.clear();
    return u;
  }
  if (ref.path.empty() && !ref.forceQuery && ref.rawQuery.empty()) {
    u.rawQuery = rawQuery;
    if (ref.fragment.empty()) {
      u.fragment = fragment;
      u.rawFragment = rawFragment;
    }
  }
  u.host = host;
  u.user = user;
  (void)u.SetPath(ResolvePath(EscapedPath(), ref.EscapedPath()));
  return u;
}

Result<URL> ParseURL(std::string_view raw) {
  size_t hash = raw.find('#');
  std::string_view u = raw.substr(0, hash);
  const char* badAuthority = nullptr;
  auto parsed = ParseNoFragment(u, &badAuthority);
  if (!parsed.ok()) {
    const size_t at = raw.rfind('@');
    // An "@" after an authority that does not parse is most likely that of
    // a user part whose password holds "/", "?" or "#": nothing before it
    // is quoted, not even the reason the authority was refused.
    if (badAuthority && at != std::string_view::npos && raw.data() + at >= badAuthority) {
      return Error::New(Sprintf("parse URL ending in %q: net/url: invalid userinfo: \"/\", \"?\" and \"#\" in a "
                                "user name or password must be percent-encoded",
                                raw.substr(at)));
    }
    // The same for an "@" after the "#": the text before the "#" may end
    // inside a password, out of the masker's sight. The reason is kept
    // without what it quotes (a piece of that text).
    if (hash != std::string_view::npos && at != std::string_view::npos && at > hash) {
      std::string reason = parsed.error().Message();
      if (const size_t q = reason.find(" \""); q != std::string::npos) reason.resize(q);
      return Error::New(Sprintf("parse URL ending in %q: %s", raw.substr(at), reason));
    }
    return Error::Wrap(Sprintf("parse %q: %s", u, parsed.error()), parsed.error());
  }
  if (hash == std::string_view::npos) return parsed;
  std::string_view frag = raw.substr(hash + 1);
  if (frag.empty()) return parsed;
  auto f = Unescape(frag, Mode::Fragment);
  if (!f.ok()) return Error::Wrap(Sprintf("parse %q: %s", raw, f.error()), f.error());
  parsed->fragment = *f;
  parsed->rawFragment = Escape(*f, Mode::Fragment) == frag ? "" : std::string(frag);
  return parsed;
}

// A bad pair is left out and the others still count: "a=1&b;c&d" yields a=1 and an empty d, with
// err set.
ParseQueryResult ParseQuery(std::string_view query) {
  ParseQueryResult out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view key = query.substr(0, amp);
    // Moved past the pair before it is examined, or each continue below would read it again
    // without end.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (key.find(';') != std::string_view::npos) {
      out.err = Error::New("invalid semicolon separator in query");
      continue;
    }
    if (key.empty()) continue;
    size_t eq = key.find('=');
    std::string_view value = eq == std::string_view::npos ? std::string_view() : key.substr(eq + 1);
    key = key.substr(0, eq);
    auto k = QueryUnescape(key);
    if (!k.ok()) {
      if (!out.err) out.err = k.error();
      continue;
    }
    auto v = QueryUnescape(value);
    if (!v.ok()) {
      if (!out.err) out.err = v.error();
      continue;
    }
    out.values.Add(*k, *v);
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::QueryComponent); }
// For a single segment: "/" becomes "%2F", and a space "%20" where QueryEscape writes "+".
std::string PathEscape(std::string_view s) { return Escape(s, Mode::PathSegment); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::QueryComponent); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::PathSegment); }

Result<std::string> JoinPath(std::string_view base, const std::vector<std::string>& elems) {
  TARQO_ASSIGN_OR_RETURN(URL u, ParseURL(base));
  return u.JoinPath(elems).String();
}

namespace {

// Whether the parse read the text's first "://" as the start of its
// authority: then its user part is the one the address has, "@" in the
// path included ("https://host/@scope/pkg").
bool ReadsAddress(std::string_view raw, const URL& u) {
  return !u.scheme.empty() && raw.find("://") == u.scheme.size();
}

// The text with its password replaced by `with`, or left out (with its
// colon) when `with` is absent.
std::string ReplacePassword(std::string_view raw, const std::optional<std::string>& with) {
  auto u = ParseURL(raw);
  if (u.ok() && u->user && u->user->password) {
    u->user->password = with;
    // String writes the URL anew, so other spelling may change too, such as a scheme in capitals.
    return u->String();
  }
  if (u.ok() && ReadsAddress(raw, *u)) return std::string(raw);
  // A text that does not parse, or not as an address ("x/y://u:pw@h").
  auto [at, n] = tarqo::URLPasswordSpan(raw);
  if (at == std::string_view::npos) return std::string(raw);
  if (!with) return std::string(raw.substr(0, at - 1)) + std::string(raw.substr(at + n));
  return std::string(raw.substr(0, at)) + *with + std::string(raw.substr(at + n));
}

}  // namespace

std::string RedactURL(std::string_view raw) { return ReplacePassword(raw, "xxxxx"); }

std::string WithoutPassword(std::string_view raw) { return ReplacePassword(raw, std::nullopt); }

bool HasPassword(std::string_view raw) {
  auto u = ParseURL(raw);
  if (u.ok() && u->user && u->user->password) return true;
  if (u.ok() && ReadsAddress(raw, *u)) return false;
  // Where the user part of an address that does not parse ends cannot be told.
  if (!u.ok() && raw.find("://") != std::string_view::npos) return true;
  return tarqo::URLPasswordSpan(raw).first != std::string_view::npos;
}

}  // namespace nethttp
