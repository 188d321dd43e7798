#include "json/write.h"

#include <emmintrin.h>

#include <algorithm>

#include "json/internal.h"

namespace tarqo::json {

namespace detail {

TextOut::TextOut(std::string* s, ByteSink* sink) : s_(s), sink_(sink) {
  p_ = s->data() + s->size();
  lim_ = p_;
}

void TextOut::Grow(size_t n) {
  size_t used = static_cast<size_t>(p_ - s_->data());
  // Doubling, but within the capacity the string already has, so that
  // reusing a string does not clear all of its storage at once.
  size_t want = std::max({used + n, s_->size() * 2, size_t(256)});
  if (want > s_->capacity() && used + n <= s_->capacity()) want = s_->capacity();
  s_->resize(want);
  p_ = s_->data() + used;
  lim_ = s_->data() + s_->size();
}

void TextOut::Finish() {
  if (p_) s_->resize(static_cast<size_t>(p_ - s_->data()));
  lim_ = p_ = s_->data() + s_->size();
}

bool TextOut::Flush() {
  if (err) return false;
  if (!sink_) return true;
  size_t n = static_cast<size_t>(p_ - s_->data());
  if (n == 0) return true;
  err = sink_->Write(std::string_view(s_->data(), n));
  if (err) return false;
  flushed += static_cast<int64_t>(n);
  p_ = s_->data();
  return true;
}

bool WriteBinaryView(TextOut& out, const File& v);

}  // namespace detail

namespace {

const char kHex[] = "0123456789abcdef";

// Index of the first byte that needs a closer look: below 0x20, '"', '\\',
// 0x80 and above, and with `html` also '<', '>', '&'.
#if defined(__SANITIZE_ADDRESS__)
#define TARQO_JSON_OVERREAD 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define TARQO_JSON_OVERREAD 0
#endif
#endif
#ifndef TARQO_JSON_OVERREAD
#define TARQO_JSON_OVERREAD 1
#endif

template <bool html>
inline unsigned UnsafeMask(__m128i x) noexcept {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i bslash = _mm_set1_epi8('\\');
  const __m128i ctl = _mm_set1_epi8(0x1f);
  __m128i m = _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, bslash));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_max_epu8(x, ctl), ctl));
  if constexpr (html) {
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('<')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('>')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('&')));
  }
  return static_cast<unsigned>(_mm_movemask_epi8(m) | _mm_movemask_epi8(x));
}

template <bool html>
size_t ScanSafe(const char* p, size_t n) noexcept {
  size_t i = 0;
#if TARQO_JSON_OVERREAD
  // A short text is checked with one 16-byte load when that load stays
  // within the page (bytes past the text are masked off).
  if (n < 16 && (reinterpret_cast<uintptr_t>(p) & 4095) <= 4096 - 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    unsigned mask = UnsafeMask<html>(x) & ((1u << n) - 1);
    return mask ? static_cast<size_t>(__builtin_ctz(mask)) : n;
  }
#endif
  for (; i + 16 <= n; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    unsigned mask = UnsafeMask<html>(x);
    if (mask) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
  for (; i < n; i++) {
    auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return i;
    if (html && (c == '<' || c == '>' || c == '&')) return i;
  }
  return n;
}

// Length of the valid UTF-8 sequence at p (n bytes available), or 0 when
// the byte starts none. Surrogates and overlong forms are invalid.
inline size_t Utf8Len(const unsigned char* p, size_t n, char32_t* rune) noexcept {
  unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) {
    if (n >= 2 && (p[1] & 0xC0) == 0x80) {
      *rune = (char32_t(c & 0x1F) << 6) | (p[1] & 0x3F);
      return 2;
    }
    return 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    char32_t r = (char32_t(c & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    *rune = r;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    char32_t r = (char32_t(c & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
                 (p[3] & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return 0;
    *rune = r;
    return 4;
  }
  return 0;
}

template <bool html, bool lineSep>
void PutEscaped(detail::TextOut& out, std::string_view s) {
  out.Put('"');
  const char* p = s.data();
  size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    size_t k = ScanSafe<html>(p + i, n - i);
    out.Ensure(k + 6);
    out.PutUnchecked(p + i, k);
    i += k;
    if (i >= n) break;
    auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.PutUnchecked("\\\"", 2); break;
        case '\\': out.PutUnchecked("\\\\", 2); break;
        case '\b': out.PutUnchecked("\\b", 2); break;
        case '\f': out.PutUnchecked("\\f", 2); break;
        case '\n': out.PutUnchecked("\\n", 2); break;
        case '\r': out.PutUnchecked("\\r", 2); break;
        case '\t': out.PutUnchecked("\\t", 2); break;
        default: {
          char e[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.PutUnchecked(e, 6);
        }
      }
      i++;
      continue;
    }
    // A non-ASCII byte: copy a valid sequence, replace an invalid byte.
    char32_t r = 0;
    size_t len = Utf8Len(reinterpret_cast<const unsigned char*>(p + i), n - i, &r);
    if (len == 0) {
      out.PutUnchecked("\\ufffd", 6);
      i++;
      continue;
    }
    if (lineSep && (r == 0x2028 || r == 0x2029)) {
      out.PutUnchecked(r == 0x2028 ? "\\u2028" : "\\u2029", 6);
    } else {
      out.PutUnchecked(p + i, len);
    }
    i += len;
  }
  out.Put('"');
}

}  // namespace

size_t FirstNonPlain(std::string_view s) noexcept {
  // Plain: 0x20..0x7F except '"' and '\\' (DEL is plain).
  return ScanSafe<false>(s.data(), s.size());
}

namespace detail {

void PutQuoted(TextOut& out, std::string_view s, Escape mode) {
  switch (mode) {
    case Escape::Document:
      if (FirstNonPlain(s) == s.size()) {
        out.Ensure(s.size() + 2);
        out.PutUnchecked('"');
        out.PutUnchecked(s.data(), s.size());
        out.PutUnchecked('"');
        return;
      }
      PutEscaped<true, true>(out, s);
      return;
    case Escape::HTMLSafe: PutEscaped<true, true>(out, s); return;
    case Escape::Log: PutEscaped<false, false>(out, s); return;
  }
}

void PutStringJSON(TextOut& out, std::string_view text, bool quoted) {
  if (FirstNonPlain(text) == text.size()) {
    out.Ensure(text.size() + 2);
    if (quoted) out.PutUnchecked('"');
    out.PutUnchecked(text.data(), text.size());
    if (quoted) out.PutUnchecked('"');
    return;
  }
  PutEscaped<true, true>(out, text);
}

}  // namespace detail

void AppendQuoted(std::string& out, std::string_view s, Escape mode) {
  detail::TextOut o(&out);
  detail::PutQuoted(o, s, mode);
}

void writeStringJSON(std::string& out, std::string_view text, bool quoted) {
  detail::TextOut o(&out);
  detail::PutStringJSON(o, text, quoted);
}

std::string marshalStringJSON(std::string_view text, bool quoted) {
  std::string out;
  out.reserve(text.size() + 2);
  writeStringJSON(out, text, quoted);
  return out;
}

void AppendHTMLEscaped(std::string& out, std::string_view s) {
  size_t start = 0;
  for (size_t i = 0; i < s.size(); i++) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '<' || c == '>' || c == '&') {
      out.append(s.data() + start, i - start);
      char e[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(e, 6);
      start = i + 1;
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) & ~1) == 0xA8) {
      out.append(s.data() + start, i - start);
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      start = i + 1;
    }
  }
  out.append(s.data() + start, s.size() - start);
}

std::string Indent(std::string_view s, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(s.size() * 2);
  int depth = 0;
  bool needIndent = false;  // an element follows an opening bracket
  auto newline = [&](int d) {
    out += '\n';
    out += prefix;
    for (int i = 0; i < d; i++) out += indent;
  };
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t i = 0;
  while (i < s.size() && ws(s[i])) i++;
  // Trailing white space is kept as it is.
  size_t end = s.size();
  while (end > i && ws(s[end - 1])) end--;
  std::string_view tail = s.substr(end);
  s = s.substr(0, end);
  for (; i < s.size(); i++) {
    char c = s[i];
    if (ws(c)) continue;
    if (needIndent && c != ']' && c != '}') {
      needIndent = false;
      depth++;
      newline(depth);
    }
    switch (c) {
      case '"': {
        size_t j = i + 1;
        while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
        out.append(s.substr(i, j + 1 - i));
        i = j;
        break;
      }
      case '{':
      case '[':
        out += c;
        needIndent = true;
        break;
      case ',':
        out += c;
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (needIndent) {
          needIndent = false;  // an empty container
        } else {
          depth--;
          newline(depth);
        }
        out += c;
        break;
      default: out += c;
    }
  }
  out += tail;
  return out;
}

namespace detail {

bool WriteValue(TextOut& out, const File& v) {
  switch (Access::TagOf(v)) {
    case kAbsent:
    case kNull: out.Put("null"); return true;
    case kFalse: out.Put("false"); return true;
    case kTrue: out.Put("true"); return true;
    case kSmallStr:
    case kArenaStr:
    case kStrNode: PutQuoted(out, Access::Text(v), Escape::Document); return true;
    case kSmallNum:
    case kArenaNum:
    case kNumNode: PutStringJSON(out, Access::Text(v), false); return true;
    case kBlobNode: out.Put(static_cast<const Blob&>(v).Value()); return true;
    case kArrayNode: {
      auto* s = Access::SliceOf(v);
      if (!s) return WriteBinaryView(out, v);
      out.Put('[');
      File* items = s->Items();
      for (uint32_t i = 0; i < s->len; i++) {
        if (i) out.Put(',');
        WriteValue(out, items[i]);
        if (!out.Check()) return false;
      }
      out.Put(']');
      return true;
    }
    case kObjectNode: {
      auto* m = Access::MapOf(v);
      if (!m) return WriteBinaryView(out, v);
      out.Put('{');
      for (uint32_t i = 0; i < m->len; i++) {
        if (i) out.Put(',');
        PutQuoted(out, Access::Text(m->entries[i].name), Escape::Document);
        out.Put(':');
        WriteValue(out, m->entries[i].value);
        if (!out.Check()) return false;
      }
      out.Put('}');
      return true;
    }
  }
  return true;
}

}  // namespace detail

}  // namespace tarqo::json
