#include "utils/redact.h"

#include <algorithm>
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

// "sha256:..." and the like: the digest of an image reference, not a host.
bool IsDigestAt(std::string_view s, size_t i) {
  if (s.substr(i, 3) != "sha") return false;
  size_t j = i + 3;
  while (j < s.size() && s[j] >= '0' && s[j] <= '9') j++;
  return j > i + 3 && j < s.size() && s[j] == ':';
}

using Span = std::pair<size_t, size_t>;  // [first, end) of a password

// "scheme://user:password@host" forms. Each authority seen is added to
// `seen`, so that the scan for the form without a scheme skips its "@".
void SchemeForms(std::string_view s, std::vector<Span>& passwords, std::vector<Span>& seen) {
  for (size_t p = s.find("://"); p != std::string_view::npos; p = s.find("://", p + 3)) {
    size_t start = p;
    while (start > 0 && IsSchemeChar(s[start - 1])) start--;
    const bool quoted = start > 0 && IsQuote(s, start - 1);
    const size_t from = p + 3;
    size_t end = from;
    for (; end < s.size(); end++) {
      const char c = s[end];
      if (c == '/' || c == '?' || c == '#' || c == '\n' || c == '\r' || IsQuote(s, end)) break;
      if (!quoted && IsBlank(c)) break;
    }
    seen.emplace_back(from, end);
    const std::string_view authority = s.substr(from, end - from);
    const size_t at = authority.rfind('@');
    if (at == std::string_view::npos) continue;
    const size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) continue;
    passwords.emplace_back(from + colon + 1, from + at);
  }
}

// "user:password@host" without a scheme: a word that holds a ":" before an
// "@". Read in one pass: the word's start and its first ":" are carried
// along, so that a word full of "@" costs no more than its length. The
// authorities in `seen` (in order, apart: none holds a "/") are skipped and
// end a word, so that no password found here reaches into one, and masking
// again finds the same.
void BareForms(std::string_view s, const std::vector<Span>& seen, std::vector<Span>& passwords) {
  size_t colon = std::string_view::npos;  // the first ":" of the current word
  size_t next = 0;                        // the next authority
  for (size_t i = 0; i < s.size(); i++) {
    if (next < seen.size() && i == seen[next].first) {
      i = seen[next++].second;
      colon = std::string_view::npos;
      if (i >= s.size()) break;
    }
    const char c = s[i];
    if (IsBlank(c) || c == '/' || c == '<' || c == '>' || IsQuote(s, i)) {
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
