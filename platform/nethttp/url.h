// URLs after Go's net/url: parsing, the standard text form, path joining and
// query encoding, so that addresses print as the service expects.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/ferrors/result.h"

namespace nethttp {

using ::tarqo::Error;
using ::tarqo::Result;

struct Userinfo {
  std::string username;
  std::optional<std::string> password;
  // "user:pass" with the escapes of the user-info part.
  std::string String() const;
  bool operator==(const Userinfo&) const = default;
};

// Query parameters: key to its values, keys in byte order.
class Values {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;
  void Add(const std::string& key, std::string value) { m_[key].push_back(std::move(value)); }
  void Set(const std::string& key, std::string value) { m_[key] = {std::move(value)}; }
  std::string Get(const std::string& key) const;
  bool Has(const std::string& key) const { return m_.count(key) > 0; }
  void Del(const std::string& key) { m_.erase(key); }
  bool empty() const { return m_.empty(); }
  // "a=1&b=x+y": keys in byte order, values in their order, query-escaped.
  std::string Encode() const;
  Map& map() { return m_; }
  const Map& map() const { return m_; }
  bool operator==(const Values&) const = default;

 private:
  Map m_;
};

struct URL {
  std::string scheme;
  std::string opaque;
  std::optional<Userinfo> user;
  std::string host;  // host or host:port
  std::string path;  // decoded
  std::string rawPath;  // the original escaped path when it differs from the default escaping
  bool omitHost = false;
  bool forceQuery = false;
  std::string rawQuery;  // without "?"
  std::string fragment;  // decoded
  std::string rawFragment;

  // The standard text form.
  std::string String() const;
  // The text form with a password in the user part written as "xxxxx"
  // (Go's URL.Redacted): what may be shown or logged.
  std::string Redacted() const;
  // The path in escaped form.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The host without a port, IPv6 brackets removed.
  std::string Hostname() const;
  std::string Port() const;
  bool IsAbs() const { return !scheme.empty(); }
  // Path and query, as sent on the request line.
  std::string RequestURI() const;
  // The parsed query; malformed pairs are dropped.
  Values Query() const;
  // A copy with the elements joined to the path (Go's URL.JoinPath).
  URL JoinPath(const std::vector<std::string>& elems) const;
  // Resolves a reference against this URL (RFC 3986 section 5.2).
  URL ResolveReference(const URL& ref) const;
  // Sets path and rawPath from an escaped path.
  Error SetPath(std::string_view escaped);

  bool operator==(const URL&) const = default;
};

// "https://host:443": scheme, host and port in lower case, a missing port
// written as the scheme's own.
std::string Origin(const URL& u);
// Whether two URLs have the same origin: the bounds within which
// credentials and request bodies may travel.
bool SameOrigin(const URL& a, const URL& b);

// Whether a host (as URL::Hostname gives it: no port, no brackets) is this
// machine's loopback: "localhost" in any case, an IPv4 address of
// 127.0.0.0/8 written in dotted form, or "::1" in any of its IPv6 forms (an
// IPv4-mapped 127 address too). A name that starts with "127." or ends in
// ".localhost" is a name like any other, resolved wherever DNS says.
bool IsLoopbackHost(std::string_view host);

// Parses an absolute or relative URL; failures read `parse "<url>": <reason>`.
// The authority ends at the first "/", "?" or "#" ("https://host/@scope/pkg"
// has the path "/@scope/pkg"). When it does not parse and an "@" follows
// further on, the text is taken for an address whose password holds one of
// those characters: the failure quotes only the text from the last "@" on.
Result<URL> ParseURL(std::string_view raw);
// Parses the query text into values; the first malformed pair's error comes back with the rest.
struct ParseQueryResult {
  Values values;
  Error err;
};
ParseQueryResult ParseQuery(std::string_view query);

std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

// The base URL with the path elements joined (Go's url.JoinPath).
Result<std::string> JoinPath(std::string_view base, const std::vector<std::string>& elems);

// URL texts as they may be shown or stored: a password in the user part
// ("https://user:pw@host/") is replaced by "xxxxx" (RedactURL) or left out,
// the user name kept (WithoutPassword). A text that does not parse, or not
// as an address with a user, is read as the masker of free text reads it
// (utils/redact.h): after its first "://", a password from the first ":" of
// the authority to the last "@" of the text, so that none slips through; a
// text without a password comes back unchanged. One password is handled:
// that of the address, not of URLs written inside its path or query.
std::string RedactURL(std::string_view raw);
std::string WithoutPassword(std::string_view raw);
// Whether the text carries a password in its user part (also an empty one,
// as in "https://user:@host/"). A text with "://" that does not parse counts
// as one: where its user part ends cannot be told.
bool HasPassword(std::string_view raw);


}  // namespace nethttp
