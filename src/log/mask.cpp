#include "log/mask.h"

#include <cctype>
#include <optional>
#include <vector>

#include "json/decode.h"
#include "utils/utf8.h"

namespace tarqo::log::mask {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) i++;
  return i;
}

// The end of the string token starting at the quote at i, or npos.
size_t SkipString(std::string_view s, size_t i) {
  for (i++; i < s.size(); i++) {
    if (s[i] == '\\') {
      i++;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// After the '{' or ',' of an object: the position after the ':' of the next
// member's name, or npos. With key, also the name's text as written.
size_t SkipName(std::string_view s, size_t i, std::string_view* key = nullptr) {
  i = SkipSpace(s, i);
  if (i >= s.size() || s[i] != '"') return std::string_view::npos;
  size_t end = SkipString(s, i);
  if (end == std::string_view::npos) return end;
  if (key) *key = s.substr(i, end - i);
  i = SkipSpace(s, end);
  if (i >= s.size() || s[i] != ':') return std::string_view::npos;
  return i + 1;
}

// The end of the scalar starting at i, or npos.
size_t SkipScalar(std::string_view s, size_t i) {
  if (s[i] == '"') return SkipString(s, i);
  size_t start = i;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '-' || s[i] == '+' ||
                          s[i] == '.')) {
    i++;
  }
  return i == start ? std::string_view::npos : i;
}

// The end of the value starting at i (white space skipped first), or npos.
// Containers are walked with a stack of their closing brackets, so that any
// nesting the JSON reader takes is walked without deep recursion.
size_t SkipValue(std::string_view s, size_t i) {
  std::string closers;
  for (;;) {
    i = SkipSpace(s, i);
    if (i >= s.size()) return std::string_view::npos;
    char c = s[i];
    if (c == '{' || c == '[') {
      if (closers.size() >= static_cast<size_t>(json::kMaxDepth)) return std::string_view::npos;
      char close = c == '{' ? '}' : ']';
      i = SkipSpace(s, i + 1);
      if (i < s.size() && s[i] == close) {
        i++;
      } else {
        closers += close;
        if (close == '}' && (i = SkipName(s, i)) == std::string_view::npos) return i;
        continue;
      }
    } else if ((i = SkipScalar(s, i)) == std::string_view::npos) {
      return i;
    }
    // After a value: close containers until one goes on with another member.
    for (;;) {
      if (closers.empty()) return i;
      i = SkipSpace(s, i);
      if (i >= s.size()) return std::string_view::npos;
      if (s[i] == closers.back()) {
        closers.pop_back();
        i++;
        continue;
      }
      if (s[i] != ',') return std::string_view::npos;
      i++;
      if (closers.back() == '}' && (i = SkipName(s, i)) == std::string_view::npos) return i;
      break;
    }
  }
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text of a string token (quotes included in tok).
std::string Unquote(std::string_view tok) {
  std::string out;
  for (size_t i = 1; i + 1 < tok.size(); i++) {
    char c = tok[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    c = tok[++i];
    switch (c) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        int v = 0;
        for (int k = 1; k <= 4 && i + k < tok.size(); k++) v = v * 16 + std::max(0, Hex(tok[i + k]));
        i += 4;
        if (v < 0x80) {
          out += static_cast<char>(v);
        } else if (v < 0x800) {
          out += static_cast<char>(0xC0 | (v >> 6));
          out += static_cast<char>(0x80 | (v & 0x3F));
        } else {
          out += static_cast<char>(0xE0 | (v >> 12));
          out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (v & 0x3F));
        }
        break;
      }
      default: out += c;
    }
  }
  return out;
}

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < path.size(); i++) {
    if (path[i] == '\\' && i + 1 < path.size()) {
      parts.back() += path[++i];
    } else if (path[i] == '.') {
      parts.emplace_back();
    } else {
      parts.back() += path[i];
    }
  }
  return parts;
}

// The span [start, end) of the value at parts[k..] inside the value at i.
std::optional<std::pair<size_t, size_t>> Find(std::string_view s, size_t i, const std::vector<std::string>& parts,
                                              size_t k) {
  i = SkipSpace(s, i);
  if (k == parts.size()) {
    size_t end = SkipValue(s, i);
    if (end == std::string_view::npos) return std::nullopt;
    return std::make_pair(i, end);
  }
  if (i >= s.size()) return std::nullopt;
  const std::string& want = parts[k];
  if (s[i] == '{') {
    i = SkipSpace(s, i + 1);
    if (i < s.size() && s[i] == '}') return std::nullopt;
    for (;;) {
      i = SkipSpace(s, i);
      if (i >= s.size() || s[i] != '"') return std::nullopt;
      size_t keyEnd = SkipString(s, i);
      if (keyEnd == std::string_view::npos) return std::nullopt;
      std::string key = Unquote(s.substr(i, keyEnd - i));
      i = SkipSpace(s, keyEnd);
      if (i >= s.size() || s[i] != ':') return std::nullopt;
      i = SkipSpace(s, i + 1);
      if (key == want) return Find(s, i, parts, k + 1);
      i = SkipValue(s, i);
      if (i == std::string_view::npos) return std::nullopt;
      i = SkipSpace(s, i);
      if (i >= s.size() || s[i] != ',') return std::nullopt;
      i++;
    }
  }
  if (s[i] == '[') {
    if (want.empty() || want.find_first_not_of("0123456789") != std::string::npos || want.size() > 9) {
      return std::nullopt;
    }
    int index = std::stoi(want);
    i = SkipSpace(s, i + 1);
    if (i < s.size() && s[i] == ']') return std::nullopt;
    for (int n = 0;; n++) {
      i = SkipSpace(s, i);
      if (n == index) return Find(s, i, parts, k + 1);
      i = SkipValue(s, i);
      if (i == std::string_view::npos) return std::nullopt;
      i = SkipSpace(s, i);
      if (i >= s.size() || s[i] != ',') return std::nullopt;
      i++;
    }
  }
  return std::nullopt;
}

// Names compare without regard to case, as records read their keys (and
// headers are masked), so that every spelling a reader accepts is masked.
bool IsCredential(const std::string& lowerKey, bool inBearer) {
  return lowerKey == "client_secret" || lowerKey == "private_key" || lowerKey == "private_key_passphrase" ||
         (inBearer && lowerKey == "token");
}

// Copies the value at i to out, masking credentials; returns the end or npos.
// Everything below a "bearer" member, lists included, is in a bearer. Like
// SkipValue it keeps a stack of the open containers instead of recursing.
size_t CopyMasked(std::string_view s, size_t i, std::string& out) {
  struct Open {
    char close;
    bool inBearer;
  };
  std::vector<Open> open;
  bool inBearer = false;  // of the value about to be copied
  enum { kValue, kMember, kAfter } next = kValue;
  for (;;) {
    size_t j = SkipSpace(s, i);
    out.append(s.substr(i, j - i));
    i = j;
    if (next == kAfter && open.empty()) return i;
    if (i >= s.size()) return std::string_view::npos;
    char c = s[i];
    if (next == kValue) {
      if (c == '{' || c == '[') {
        if (open.size() >= static_cast<size_t>(json::kMaxDepth)) return std::string_view::npos;
        open.push_back({c == '{' ? '}' : ']', inBearer});
        out += c;
        i++;
        next = kMember;
        continue;
      }
      size_t end = SkipScalar(s, i);
      if (end == std::string_view::npos) return end;
      out.append(s.substr(i, end - i));
      i = end;
      next = kAfter;
      continue;
    }
    // After an opening bracket or a comma (kMember) or after a value (kAfter).
    if (c == open.back().close) {
      out += c;
      i++;
      open.pop_back();
      next = kAfter;
      continue;
    }
    if (next == kAfter) {
      if (c != ',') return std::string_view::npos;
      out += c;
      i++;
      next = kMember;
      continue;
    }
    inBearer = open.back().inBearer;
    next = kValue;
    if (open.back().close == ']') continue;
    std::string_view name;
    j = SkipName(s, i, &name);
    if (j == std::string_view::npos) return j;
    out.append(s.substr(i, j - i));
    i = j;
    std::string key = utf8::ToLower(Unquote(name));
    if (!IsCredential(key, inBearer)) {
      inBearer = inBearer || key == "bearer";
      continue;
    }
    size_t end = SkipValue(s, i);
    if (end == std::string_view::npos) return end;
    out.append(s.substr(i, SkipSpace(s, i) - i));
    out.append(kMasked);
    i = end;
    next = kAfter;
  }
}

}  // namespace

Result<std::string> MaskPath(std::string_view json, std::string_view path) {
  size_t end = SkipValue(json, 0);
  if (end == std::string_view::npos || SkipSpace(json, end) != json.size()) {
    return Error::New("invalid json");
  }
  if (path.empty()) return Error::New("path cannot be empty");
  auto span = Find(json, 0, SplitPath(path), 0);
  if (!span) return std::string(json);
  std::string out(json.substr(0, span->first));
  out += kMasked;
  out.append(json.substr(span->second));
  return out;
}

Result<std::string> MaskCredentials(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  size_t end = CopyMasked(json, 0, out);
  // A text that cannot be walked whole is refused rather than passed on unmasked.
  if (end == std::string_view::npos || SkipSpace(json, end) != json.size()) return Error::New("invalid json");
  out.append(json.substr(end));
  return out;
}

std::string EscapePathName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '.' || c == '\\' || c == '*' || c == '?') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace tarqo::log::mask
