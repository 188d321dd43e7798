#include "json/write.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "json/internal.h"
#include "json/number.h"
#include "json/write_parallel.h"

namespace tarqo::json {

namespace detail {

TextOut::TextOut(std::string* s, ByteSink* sink) : s_(s), sink_(sink) {
  start_ = s->size();
  p_ = s->data() + start_;
  lim_ = p_;
}

void TextOut::Grow(size_t n) {
  size_t used = static_cast<size_t>(p_ - s_->data());
  // The string is extended by what is asked, or by as much as this writer
  // has written so far: many short writers appending to one long string
  // (one per quoted text) each clear only about what they write, and a long
  // writer still grows by doubling. Capacity doubles on its own.
  size_t wrote = used >= start_ ? used - start_ : used;
  size_t want = used + std::max({n, wrote, size_t(64)});
  if (want > s_->capacity()) s_->reserve(std::max(want, s_->capacity() * 2));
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

}  // namespace detail

namespace {

const char kHex[] = "0123456789abcdef";

// Index of the first byte that needs a closer look: below 0x20, '"', '\\',
// 0x80 and above, and with `html` also '<', '>', '&'.
// Sanitizers see the within-page over-read as an access to freed or foreign memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARQO_JSON_OVERREAD 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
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

// The C1 controls and the bidirectional embeddings, overrides and isolates:
// invisible, yet they drive a terminal or reorder what it shows.
bool IsInvisibleControl(char32_t r) {
  return (r >= 0x80 && r <= 0x9f) || (r >= 0x202a && r <= 0x202e) || (r >= 0x2066 && r <= 0x2069);
}

// "\\u" and four hexadecimal digits of a code point below U+10000.
std::string_view UnicodeEscape(char32_t r, char (&e)[6]) {
  e[0] = '\\';
  e[1] = 'u';
  for (int k = 0; k < 4; k++) e[2 + k] = kHex[(r >> (12 - 4 * k)) & 0xF];
  return {e, 6};
}

template <bool html, bool lineSep, bool controls = false>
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
    if ((lineSep && (r == 0x2028 || r == 0x2029)) || (controls && IsInvisibleControl(r))) {
      char e[6];
      out.PutUnchecked(UnicodeEscape(r, e).data(), 6);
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
    case Escape::Log: PutEscaped<false, false, true>(out, s); return;
    case Escape::Shown: PutEscaped<true, true, true>(out, s); return;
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

std::string EscapeInvisibleControls(std::string_view json) {
  std::string out;
  size_t done = 0;
  for (size_t i = 0; i < json.size(); i++) {
    const auto c = static_cast<unsigned char>(json[i]);
    // Only C2 80..9F, E2 80 AA..AE and E2 81 A6..A9 start one.
    if (c != 0xC2 && c != 0xE2) continue;
    char32_t r = 0;
    const size_t len = Utf8Len(reinterpret_cast<const unsigned char*>(json.data() + i), json.size() - i, &r);
    if (len == 0 || !IsInvisibleControl(r)) continue;
    if (out.empty()) out.reserve(json.size() + 16);
    out.append(json.substr(done, i - done));
    char e[6];
    out.append(UnicodeEscape(r, e));
    i += len - 1;
    done = i + 1;
  }
  if (done == 0) return std::string(json);
  out.append(json.substr(done));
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

namespace {

std::string IntText(int64_t v) {
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
  return std::string(buf, static_cast<size_t>(n));
}

// The writer walks containers with a stack of its own, so that deep
// documents (and damaged stored ones) cannot exhaust the machine stack.
class Writer {
 public:
  explicit Writer(TextOut& out) : out_(out) { stack_.reserve(16); }

  bool Run() {
    while (!stack_.empty() && !out_.err) {
      Frame& f = stack_.back();
      // In-memory containers: scalars are written in a tight loop; a nested
      // container is opened and the outer loop goes on with it.
      if (f.kind == kSlice || f.kind == kMap) {
        bool opened = false;
        while (f.i < f.n) {
          int64_t i = f.i++;
          if (i > 0) out_.Put(',');
          const File* v;
          if (f.kind == kMap) {
            const Entry& e = static_cast<const Entry*>(f.data)[i];
            PutQuoted(out_, Access::Text(e.name), Escape::Document);
            out_.Put(':');
            v = &e.value;
          } else {
            v = &static_cast<const File*>(f.data)[i];
          }
          // The next element's node is fetched while this one is written:
          // writing a large document waits mostly on reading its nodes.
          if (f.i < f.n) {
            const File& next = f.kind == kMap ? static_cast<const Entry*>(f.data)[f.i].value
                                              : static_cast<const File*>(f.data)[f.i];
            if (Node* nn = Access::NodeOf(next)) __builtin_prefetch(nn);
          }
          uint8_t t = Access::TagOf(*v);
          if (t == kArrayNode || t == kObjectNode) {
            Value(*v);  // f may move
            opened = true;
            break;
          }
          Value(*v);
          if (!out_.Check()) return false;
        }
        if (opened) {
          out_.Check();
          continue;
        }
      }
      if (f.i == f.n) {
        if (f.close) out_.Put(f.object ? '}' : ']');
        owned_.resize(owned_.size() - f.owned);
        stack_.pop_back();
        continue;
      }
      int64_t i = f.i++;
      if (i > 0) out_.Put(',');
      // Value and Stored may grow the stack and move f: everything they
      // need is taken from it first (containers and readers do not move).
      switch (f.kind) {
        case kSlice: Value(static_cast<const File*>(f.data)[i]); break;
        case kMap: {
          const Entry& e = static_cast<const Entry*>(f.data)[i];
          PutQuoted(out_, Access::Text(e.name), Escape::Document);
          out_.Put(':');
          Value(e.value);
          break;
        }
        case kStoredArray: {
          const auto& reader = *static_cast<const arrayReader*>(f.data);
          Stored(reader, Must(reader.ArrayValueOffset(f.from + i)));
          break;
        }
        case kStoredObject: {
          const auto& reader = *static_cast<const objectReader*>(f.data);
          const auto& offs = *static_cast<const ObjectOffsets*>(f.extra);
          PutStringJSON(out_, offs.names[static_cast<size_t>(i)], true);
          out_.Put(':');
          Stored(reader, offs.valueOffsets[static_cast<size_t>(i)]);
          break;
        }
      }
      out_.Check();
    }
    return !out_.err;
  }

  // Writes a value, or opens its container.
  void Value(const File& v) {
    switch (Access::TagOf(v)) {
      case kAbsent:
      case kNull: out_.Put("null"); return;
      case kFalse: out_.Put("false"); return;
      case kTrue: out_.Put("true"); return;
      case kSmallStr:
      case kArenaStr:
      case kStrNode: PutQuoted(out_, Access::Text(v), Escape::Document); return;
      case kSmallNum:
      case kArenaNum:
      case kNumNode: PutStringJSON(out_, Access::Text(v), false); return;
      case kBlobNode: out_.Put(static_cast<const Blob&>(v).Value()); return;
      case kArrayNode: {
        out_.Put('[');
        if (auto* s = Access::SliceOf(v)) {
          stack_.push_back({kSlice, false, true, 0, 0, s->len, 0, s->Items(), nullptr});
        } else {
          auto* b = ArrayBinaryOf(v);
          int64_t n = b->len >= 0 ? b->len : Must(b->content->ArrayLen());
          OpenStoredArray(b->content, b->offset, n);
        }
        return;
      }
      case kObjectNode: {
        out_.Put('{');
        if (auto* m = Access::MapOf(v)) {
          stack_.push_back({kMap, true, true, 0, 0, m->len, 0, m->entries, nullptr});
        } else {
          OpenStoredObject(ObjectBinaryOf(v)->content);
        }
        return;
      }
    }
  }

  // Opens members [from, to) of an in-memory container: its opening
  // bracket when from is 0, its closing one when to is its end.
  void Range(const File& v, int64_t from, int64_t to) {
    bool object = Access::TagOf(v) == kObjectNode;
    int64_t n;
    const void* data;
    if (object) {
      auto* m = Access::MapOf(v);
      n = m->len;
      data = m->entries;
    } else {
      auto* s = Access::SliceOf(v);
      n = s->len;
      data = s->Items();
    }
    if (from == 0) out_.Put(object ? '{' : '[');
    stack_.push_back({object ? kMap : kSlice, object, to == n, 0, from, to, 0, data, nullptr});
  }

  // Writes the stored item at a value offset, or opens its container.
  void Stored(const contentReader& r, int64_t offset) {
    switch (offset) {
      case -1: out_.Put("null"); return;
      case -2: out_.Put("false"); return;
      case -3: out_.Put("true"); return;
      default: break;
    }
    if (offset < 0) Corrupted("json: corrupted file");
    int type = Must(r.ReadType(offset));
    switch (type) {
      case kRecNull: out_.Put("null"); return;
      case kRecFalse: out_.Put("false"); return;
      case kRecTrue: out_.Put("true"); return;
      case kRecString: PutStringJSON(out_, Must(r.ReadString(offset)), true); return;
      case kRecStringInt: PutStringJSON(out_, IntText(Must(r.ReadVarInt(offset))), true); return;
      case kRecNumber: {
        std::string text = Must(r.ReadString(offset));
        if (!IsValidNumber(text)) Corrupted("json: corrupted binary");
        PutStringJSON(out_, text, false);
        return;
      }
      case kRecArray: {
        out_.Put('[');
        auto a = Must(r.ReadArray(offset));
        int64_t n = Must(a->ArrayLen());
        OpenStoredArray(std::move(a), 0, n);
        return;
      }
      case kRecObject:
      case kRecThinObject:
      case kRecDeltaObject: {
        out_.Put('{');
        OpenStoredObject(Must(r.ReadObject(offset)));
        return;
      }
      case kRecBlob: out_.Put(Must(r.ReadBytes(offset))); return;
      default: Corrupted("json: corrupted binary");
    }
  }

 private:
  enum FrameKind : uint8_t { kSlice, kMap, kStoredArray, kStoredObject };
  struct Frame {
    FrameKind kind;
    bool object;
    bool close;     // the closing bracket after the last member
    uint8_t owned;  // entries of owned_ that belong to this frame
    int64_t i;
    int64_t n;
    int64_t from;
    const void* data;   // elements, entries or the reader
    const void* extra;  // the member offsets of a stored object
  };

  void OpenStoredArray(std::shared_ptr<const arrayReader> a, int64_t from, int64_t n) {
    const void* data = a.get();
    owned_.push_back(std::move(a));
    stack_.push_back({kStoredArray, false, true, 1, 0, n, from, data, nullptr});
  }

  void OpenStoredObject(std::shared_ptr<const objectReader> r) {
    auto offs = std::make_shared<ObjectOffsets>(Must(r->objectNameValueOffsets()));
    int64_t n = static_cast<int64_t>(offs->names.size());
    const void* data = r.get();
    const void* extra = offs.get();
    owned_.push_back(std::move(r));
    owned_.push_back(std::move(offs));
    stack_.push_back({kStoredObject, true, true, 2, 0, n, 0, data, extra});
  }

  TextOut& out_;
  std::vector<Frame> stack_;
  std::vector<std::shared_ptr<const void>> owned_;  // readers of the stored frames
};

}  // namespace

bool WriteValue(TextOut& out, const File& v) {
  ReadBudget budget;
  Writer w(out);
  w.Value(v);
  return w.Run();
}

bool WriteStored(TextOut& out, const contentReader& r, int64_t offset) {
  ReadBudget budget;
  Writer w(out);
  w.Stored(r, offset);
  return w.Run();
}

}  // namespace detail

namespace {

// Members of an in-memory container (-1 for anything else).
int64_t InMemoryLen(const File& v) {
  if (auto* m = detail::Access::MapOf(v)) return m->len;
  if (auto* s = detail::Access::SliceOf(v)) return s->len;
  return -1;
}

}  // namespace

std::string MarshalJSONParallel(const File& v, int threads) {
  // Fewer members than this for each thread are not worth starting one.
  constexpr int64_t kPartMin = 1024;
  int64_t n = InMemoryLen(v);
  int parts = static_cast<int>(std::min<int64_t>(threads, n / kPartMin));
  if (parts < 2) return v.MarshalJSON();
  std::vector<std::string> text(static_cast<size_t>(parts));
  std::vector<std::exception_ptr> failed(static_cast<size_t>(parts));
  auto write = [&](int p) {
    try {
      detail::ReadBudget budget;
      detail::TextOut out(&text[static_cast<size_t>(p)]);
      detail::Writer w(out);
      w.Range(v, n * p / parts, n * (p + 1) / parts);
      w.Run();
    } catch (...) {
      failed[static_cast<size_t>(p)] = std::current_exception();
    }
  };
  {
    // Joined on the way out, also when a thread cannot be started.
    std::vector<std::jthread> workers;
    workers.reserve(static_cast<size_t>(parts - 1));
    for (int p = 1; p < parts; p++) workers.emplace_back(write, p);
    write(0);
  }
  for (const auto& e : failed) {
    if (e) std::rethrow_exception(e);
  }
  size_t total = 0;
  for (const auto& t : text) total += t.size();
  std::string out = std::move(text[0]);
  out.reserve(total);
  for (size_t p = 1; p < text.size(); p++) out += text[p];
  return out;
}

}  // namespace tarqo::json
