#include "utils/redact.h"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

namespace tarqo {

namespace {

constexpr std::string_view kMask = "xxxxx";

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A quote that ends or starts a quoted text: not escaped by a backslash
// (an even number of them before it), so that `\"` inside a %q text is
// part of the text.
bool IsQuote(std::string_view s, size_t i) {
  if (s[i] != '"') return false;
  size_t slashes = 0;
  while (slashes < i && s[i - 1 - slashes] == '\\') slashes++;
  return slashes % 2 == 0;
}

// "sha256:<64 hex digits>" and the other digests of image references
// ("image:tag@sha256:..."): what follows such an "@" is no host.
bool IsDigestAt(std::string_view s, size_t i) {
  struct Algorithm {
    std::string_view name;
    size_t hexDigits;
  };
  static constexpr Algorithm kAlgorithms[] = {{"sha256:", 64}, {"sha384:", 96}, {"sha512:", 128}};
  for (const Algorithm& a : kAlgorithms) {
    if (s.substr(i, a.name.size()) != a.name) continue;
    const size_t from = i + a.name.size();
    size_t j = from;
    while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || (s[j] >= 'a' && s[j] <= 'f'))) j++;
    const bool wordEnds = j == s.size() || !(IsSchemeChar(s[j]) || s[j] == '_');
    return j - from == a.hexDigits && wordEnds;
  }
  return false;
}

using Span = std::pair<size_t, size_t>;  // [first, end) of a password

// Where the separator between a scheme and an authority at `i` ends: after
// "://", or after ":\/\/" (a JSON text that escapes its slashes); npos when
// there is none at `i`.
size_t AuthorityStart(std::string_view s, size_t i) {
  if (s.substr(i, 3) == "://") return i + 3;
  if (s.substr(i, 5) == ":\\/\\/") return i + 5;
  return std::string_view::npos;
}

// Where the password of an authority (up to its first "/", "?" or "#")
// starts: after its first ":", or npos when it has none. A "[" before that
// ":" opens an IPv6 host, which no user part holds, only where a host can
// start (first in the authority, or right after an "@") and when no "@"
// follows it and its "]" is followed by a port at most; any other "[" is
// part of a user name ("https://myapp[bot]:token@host/").
size_t PasswordColon(std::string_view authority) {
  const size_t colon = authority.find(':');
  const size_t open = authority.find('[');
  if (colon == std::string_view::npos || open == std::string_view::npos || open > colon) return colon;
  if (open > 0 && authority[open - 1] != '@') return colon;
  if (authority.find('@', open) != std::string_view::npos) return colon;
  const size_t close = authority.find(']', open);
  if (close == std::string_view::npos) return colon;
  const std::string_view port = authority.substr(close + 1);
  if (port.empty()) return std::string_view::npos;
  if (port[0] != ':') return colon;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return colon;
  }
  return std::string_view::npos;
}

// "scheme://user:password@host" forms. The authority ends at the first "/",
// "?" or "#"; when it holds a ":", the password runs from there to the last
// "@" before the next blank or quote (one followed by an image digest, as in
// "docker-pullable://registry:5000/app@sha256:...", starts no host), also
// past that end: a password may
// hold "/", "?" and "#" unencoded, and whether an "@" further on belongs to
// the path cannot be told from the text. The span from the authority's
// start to the end of the host after the password is added to `seen`, so
// that the scan for the form without a scheme skips it.
void SchemeForms(std::string_view s, std::vector<Span>& passwords, std::vector<Span>& seen) {
  // The last "@" of the word that position `i` is in, read once per word
  // and kind (a URL right after a quote runs to the closing quote, blanks
  // included), so that many URLs in one word cost no more than its length.
  struct Word {
    size_t end = 0;
    size_t lastAt = std::string_view::npos;
  } words[2];
  auto endsWord = [&](size_t i, bool quoted) {
    const char c = s[i];
    return c == '\n' || c == '\r' || IsQuote(s, i) || (!quoted && IsBlank(c));
  };
  auto lastAtOfWord = [&](size_t i, bool quoted) {
    Word& w = words[quoted];
    if (i >= w.end) {
      w = Word{i, std::string_view::npos};
      for (; w.end < s.size() && !endsWord(w.end, quoted); w.end++) {
        if (s[w.end] == '@' && !IsDigestAt(s, w.end + 1)) w.lastAt = w.end;
      }
    }
    return w.lastAt != std::string_view::npos && w.lastAt >= i ? w.lastAt : std::string_view::npos;
  };
  for (size_t p = s.find(':'); p != std::string_view::npos; p = s.find(':', p + 1)) {
    const size_t from = AuthorityStart(s, p);
    if (from == std::string_view::npos || (!seen.empty() && p < seen.back().second)) continue;
    size_t start = p;
    while (start > 0 && IsSchemeChar(s[start - 1])) start--;
    const bool quoted = start > 0 && IsQuote(s, start - 1);
    auto authorityEnd = [&](size_t i) {
      while (i < s.size() && !endsWord(i, quoted) && s[i] != '/' && s[i] != '?' && s[i] != '#') i++;
      return i;
    };
    const size_t end = authorityEnd(from);
    const size_t colon = PasswordColon(s.substr(from, end - from));
    size_t at = std::string_view::npos;
    if (colon != std::string_view::npos) at = lastAtOfWord(from + colon + 1, quoted);
    if (at == std::string_view::npos) {
      seen.emplace_back(from, end);
      continue;
    }
    passwords.emplace_back(from + colon + 1, at);
    seen.emplace_back(from, std::max(end, authorityEnd(at + 1)));
  }
}

// "user:password@host" without a scheme: a word that holds a ":" before an
// "@". A word starts after a blank, a quote, "<" or ">", and after a "/"
// before its first ":" (a user name holds no "/"; a password may). Read in
// one pass: the word's start and its first ":" are carried along, so that a
// word full of "@" costs no more than its length. The spans in `seen` (in
// order, apart) are skipped and end a word, so that no password found here
// reaches into one, and masking again finds the same.
void BareForms(std::string_view s, const std::vector<Span>& seen, std::vector<Span>& passwords) {
  size_t colon = std::string_view::npos;  // the first ":" of the current word
  size_t next = 0;                        // the next span of `seen`
  for (size_t i = 0; i < s.size(); i++) {
    if (next < seen.size() && i == seen[next].first) {
      i = seen[next++].second;
      colon = std::string_view::npos;
      if (i >= s.size()) break;
    }
    const char c = s[i];
    if (IsBlank(c) || c == '<' || c == '>' || IsQuote(s, i) || (c == '/' && colon == std::string_view::npos)) {
      colon = std::string_view::npos;
    } else if (c == ':') {
      if (colon == std::string_view::npos) colon = i;
    } else if (c == '@' && colon != std::string_view::npos && !IsDigestAt(s, i + 1)) {
      if (!passwords.empty() && passwords.back().first == colon + 1) {
        passwords.back().second = i;  // a later "@" of the same word
      } else {
        passwords.emplace_back(colon + 1, i);
      }
    }
  }
}

}  // namespace

std::pair<size_t, size_t> URLPasswordSpan(std::string_view url) {
  constexpr auto none = std::pair{std::string_view::npos, size_t{0}};
  size_t start = url.find("://");
  if (start == std::string_view::npos) return none;
  start += 3;
  const size_t colon = PasswordColon(url.substr(start, url.find_first_of("/?#", start) - start));
  if (colon == std::string_view::npos) return none;
  for (size_t at = url.size(); at-- > start + colon;) {
    if (url[at] == '@' && !IsDigestAt(url, at + 1)) return {start + colon + 1, at - start - colon - 1};
  }
  return none;
}

namespace {

// A text without "://" read as an scp-like git remote: what a user writes as
// "user:password@host:path" (git reads the host as "user", the rest as the
// path) holds a password from its first ":" to its last "@", as the
// free-text rule for the form without a scheme reads it.
std::pair<size_t, size_t> ScpPasswordSpan(std::string_view remote) {
  constexpr auto none = std::pair{std::string_view::npos, size_t{0}};
  if (remote.find("://") != std::string_view::npos) return none;
  const size_t colon = remote.find(':');
  if (colon == std::string_view::npos) return none;
  for (size_t at = remote.size(); at-- > colon + 1;) {
    if (remote[at] == '@' && !IsDigestAt(remote, at + 1)) return {colon + 1, at - colon - 1};
  }
  return none;
}

}  // namespace

std::string MaskOneURLPassword(std::string_view url) {
  auto [at, n] = URLPasswordSpan(url);
  if (at == std::string_view::npos) std::tie(at, n) = ScpPasswordSpan(url);
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, at));
  out.append(kMask);
  out.append(url.substr(at + n));
  return out;
}

std::string MaskURLPasswords(std::string_view text) {
  if (text.find('@') == std::string_view::npos) return std::string(text);
  std::vector<Span> passwords;
  std::vector<Span> seen;
  SchemeForms(text, passwords, seen);
  BareForms(text, seen, passwords);
  if (passwords.empty()) return std::string(text);
  // Spans of one word share their start ("a:b@c@d" gives "b" and "b@c"):
  // the longest wins.
  std::sort(passwords.begin(), passwords.end());
  std::string out;
  out.reserve(text.size() + 8);
  size_t done = 0;
  for (size_t k = 0; k < passwords.size();) {
    size_t first = passwords[k].first;
    size_t end = passwords[k].second;
    for (k++; k < passwords.size() && passwords[k].first <= end; k++) end = std::max(end, passwords[k].second);
    if (first < done) first = done;
    out.append(text.substr(done, first - done));
    out.append(kMask);
    done = std::max(done, end);
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace tarqo
