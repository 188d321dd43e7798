#include "utils/utf8.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <cstring>

namespace tarqo::utf8 {

Rune DecodeRune(std::string_view s, size_t pos) {
  auto c0 = static_cast<unsigned char>(s[pos]);
  if (c0 < 0x80) return {c0, 1};
  size_t left = s.size() - pos;
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[pos + k]); };
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < left && at(k) >= lo && at(k) <= hi;
  };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (at(1) & 0x3F)), 2};
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80, hi = c0 == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2))
      return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F)), 3};
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80, hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3))
      return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) |
                                    (at(3) & 0x3F)),
              4};
  }
  return {kRuneError, 1};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

namespace {
// The length of the ASCII prefix of s from pos, eight bytes at a time.
size_t AsciiRun(std::string_view s, size_t pos) {
  size_t i = pos;
  for (uint64_t w; i + 8 <= s.size(); i += 8) {
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ULL) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) i++;
  return i - pos;
}
}  // namespace

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) {
    // A run of ASCII counts a rune a byte, without decoding.
    const size_t run = AsciiRun(s, i);
    i += run;
    n += run;
    if (i == s.size()) break;
    i += DecodeRune(s, i).len;
  }
  return n;
}

std::string ReplaceInvalid(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t n = AsciiRun(s, i);
    out.append(s.data() + i, n);
    i += n;
    if (i == s.size()) break;
    Rune r = DecodeRune(s, i);
    if (r.cp == kRuneError && r.len == 1) AppendRune(out, kRuneError);
    else out.append(s.data() + i, r.len);
    i += r.len;
  }
  return out;
}

bool Valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    i += AsciiRun(s, i);
    if (i == s.size()) break;
    Rune r = DecodeRune(s, i);
    if (r.cp == kRuneError && r.len == 1) return false;
    i += r.len;
  }
  return true;
}

namespace {

// The C library's case tables of its UTF-8 "C" locale: Unicode's simple case
// mapping, as Go's unicode package has it.
locale_t UnicodeLocale() {
  static locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return l;
}

template <char32_t (*Map)(char32_t)>
std::string MapRunes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    AppendRune(out, Map(r.cp));
    i += r.len;
  }
  return out;
}

}  // namespace

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  locale_t l = UnicodeLocale();
  return l ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), l)) : r;
}

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  locale_t l = UnicodeLocale();
  return l ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), l)) : r;
}

namespace {

// One member of the rune's simple case-folding class: the lower case of its
// upper case joins k, K and the Kelvin sign, s, S and the long s, and the
// Greek letters with their symbol forms. The dotted capital I and the
// dotless small i fold to nothing else.
char32_t FoldClass(char32_t r) {
  if (r == 0x130 || r == 0x131) return r;
  return ToLowerRune(ToUpperRune(r));
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (ca != cb && ToLowerRune(ca) != ToLowerRune(cb)) return false;
      ++i;
      ++j;
      continue;
    }
    const Rune ra = DecodeRune(a, i), rb = DecodeRune(b, j);
    if (ra.cp != rb.cp && FoldClass(ra.cp) != FoldClass(rb.cp)) return false;
    i += ra.len;
    j += rb.len;
  }
  return i == a.size() && j == b.size();
}

std::string ToUpper(std::string_view s) { return MapRunes<ToUpperRune>(s); }
std::string ToLower(std::string_view s) { return MapRunes<ToLowerRune>(s); }

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (!IsSpace(r.cp)) break;
    s.remove_prefix(r.len);
  }
  while (!s.empty()) {
    // The last rune starts at most three continuation bytes back.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start--;
    Rune r = DecodeRune(s, start);
    if (start + r.len != s.size() || !IsSpace(r.cp)) break;
    s.remove_suffix(r.len);
  }
  return s;
}

}  // namespace tarqo::utf8
