/*
 * Turns JSON text, from memory or a byte stream, into document values, or only checks it. Decoder
 * keeps the first reading error in err_ and leaves the work to Impl, whose window of unread bytes
 * is refilled from the source as it runs dry. Strings and numbers come back as short-lived views;
 * finished values wait on a handle stack until their closing bracket turns them into one node.
 * Nesting is tracked in a vector of frames, not by recursion. The Unmarshal methods instead walk
 * one container and let a callback read each value through the same decoder.
 */
#include "json/decode.h"

#include <emmintrin.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "json/internal.h"
#include "json/number.h"
#include "utils/sprintf.h"
#include "utils/utf8.h"

namespace tarqo::json {

namespace detail {
void SortEntries(ObjectMapNode* m);
}  // namespace detail

using detail::Access;

namespace {

// Character classes.
constexpr uint8_t kWs = 1;
constexpr uint8_t kNum = 2;

// Lookup table filled at compile time. Bytes that are neither white space nor number characters
// stay 0, so one load classifies a byte.
struct Classes {
  uint8_t c[256] = {};
  constexpr Classes() {
    c[static_cast<unsigned char>(' ')] = kWs;
    c[static_cast<unsigned char>('\t')] = kWs;
    c[static_cast<unsigned char>('\n')] = kWs;
    c[static_cast<unsigned char>('\r')] = kWs;
    // These are the characters that may occur somewhere in a number, not a grammar: 1-2 is one run
    // here and is refused later as a whole.
    for (char ch : std::string_view("0123456789+-.eE")) c[static_cast<unsigned char>(ch)] = kNum;
  }
};
constexpr Classes kClass;

inline bool IsWs(char ch) { return kClass.c[static_cast<unsigned char>(ch)] == kWs; }
inline bool IsNumChar(char ch) { return kClass.c[static_cast<unsigned char>(ch)] == kNum; }

// Index of the first '"', '\\' or control byte.
inline size_t ScanString(const char* p, size_t n) noexcept {
  size_t i = 0;
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i bslash = _mm_set1_epi8('\\');
  const __m128i ctl = _mm_set1_epi8(0x1f);
  // Sixteen bytes at a time while a full block remains. Stopping at i + 16 <= n keeps the load
  // inside the buffer.
  for (; i + 16 <= n; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i m = _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, bslash));
    // SSE2 has no unsigned byte compare, so max(x, 0x1f) == 0x1f stands in for x <= 0x1f. Bytes
    // from 0x80 up therefore count as content, not as negative numbers.
    m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_max_epu8(x, ctl), ctl));
    int mask = _mm_movemask_epi8(m);
    // Bit k of the mask belongs to byte k, so the lowest set bit is the first match.
    if (mask) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
  for (; i < n; i++) {
    auto c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20) return i;
  }
  // A result of n means no match; the caller sees that as having reached the end of its window.
  return n;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A character in a message, as Go's JSON reader quotes it: 'x', '\n', '\''.
std::string CharText(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  // The quoted text has double quotes around it; they are cut off and single ones put in their
  // place. The two quote characters are handled above because they need the opposite escaping.
  std::string q = Quote(std::string_view(&c, 1));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Values under construction, as raw 16-byte handles that can be moved into
// a node's storage with one copy.
class ValueStack {
 public:
  ~ValueStack() { Truncate(0); std::free(slots_); }
  size_t size() const { return top_; }
  void Push(File&& f) {
    if (top_ == cap_) Grow();
    // The raw copy hands ownership to the slot. The source is then rebuilt as an empty handle
    // without running its destructor, which would release a value the slot now holds.
    std::memcpy(static_cast<void*>(slots_ + top_), static_cast<const void*>(&f), sizeof(File));
    new (&f) File();
    top_++;
  }
  // Moves handles [from, top) to dst (raw memory) and forgets them.
  void MoveOut(size_t from, void* dst) {
    // No destructors run here: dst becomes the owner, and lowering top_ keeps Truncate from
    // destroying the same handles again.
    std::memcpy(dst, static_cast<const void*>(slots_ + from), sizeof(File) * (top_ - from));
    top_ = from;
  }
  // The stack must not be empty. The slot is given up by lowering top_, so the returned handle is
  // the sole owner.
  File Pop() {
    File f;
    top_--;
    std::memcpy(static_cast<void*>(&f), static_cast<const void*>(slots_ + top_), sizeof(File));
    return f;
  }
  void Truncate(size_t n) {
    while (top_ > n) {
      top_--;
      slots_[top_].~File();
    }
  }

 private:
  void Grow() {
    size_t cap = cap_ ? cap_ * 2 : 64;
    // Handles may change address as plain bytes, which is what lets realloc move them. If it
    // fails, slots_ still owns the old block and the destructor can clean up.
    void* mem = std::realloc(static_cast<void*>(slots_), sizeof(File) * cap);
    if (!mem) throw std::bad_alloc();
    slots_ = static_cast<File*>(mem);
    cap_ = cap;
  }
  File* slots_ = nullptr;
  size_t top_ = 0;
  size_t cap_ = 0;
};

// One open container. base is the value stack's height when it was opened, so everything from base
// up belongs to it; object chooses between the rules for members and for elements.
struct Frame {
  size_t base;
  bool object;
};

// 16384 bytes. Decode compares the unread rest of the input with it, and a rest of exactly this
// size no longer counts as small.
constexpr ptrdiff_t kSmallInput = 16 << 10;

}  // namespace

class Decoder::Impl {
 public:
  // With src_ left null, Fill refuses at once, so the end of this window is the end of the input.
  Impl(std::string_view data) : p_(data.data()), end_(data.data() + data.size()), start_(data.data()) {}
  Impl(ByteSource* src, size_t bufSize) : src_(src) {
    if (bufSize < 16) bufSize = 16;
    buf_.resize(bufSize);
    // An empty window makes the first read go through Fill.
    p_ = end_ = start_ = buf_.data();
  }

  // Skips white space; false at the end of the input (or a read error, in err).
  bool SkipWs() {
    while (true) {
      while (p_ < end_) {
        if (!IsWs(*p_)) return true;
        p_++;
      }
      if (!Fill()) return false;
    }
  }

  // Bytes dropped by earlier refills plus those passed in the current window. If 500 of 512 bytes
  // are consumed when Fill runs, consumedBase_ becomes 500 and p_ returns to start_, so the sum is
  // unchanged.
  int64_t Offset() const { return consumedBase_ + (p_ - start_); }

  template <bool kBuild>
  Error ParseValue(File* out);

  Error ParseStringInto(std::string_view* view);
  Error ParseNumber(std::string_view* text);
  Error ExpectLiteral(std::string_view lit);

  // The offset is taken from p_ at the time of the call, so whether p_ has already moved past the
  // bad character decides what is reported.
  Error SyntaxError(std::string msg) const { return Error::New(Sprintf("json: %s at offset %d", msg, Offset())); }
  Error UnexpectedEnd() const { return Error::New("json: unexpected end of JSON input"); }

  // Makes at least n bytes available at p_; false when the input ends first.
  bool Need(size_t n) {
    // Loops because a source may deliver fewer bytes than asked for. A refill moves the window, so
    // pointers taken before this call may no longer be valid.
    while (static_cast<size_t>(end_ - p_) < n) {
      if (!Fill()) return false;
    }
    return true;
  }

  // Reads more input, keeping [p_, end_). False at the end of the input or
  // on a read error (then readErr_ is set).
  bool Fill() {
    if (!src_ || srcDone_) return false;
    size_t keep = static_cast<size_t>(end_ - p_);
    size_t off = static_cast<size_t>(p_ - buf_.data());
    // Must be added up before start_ and p_ are reset, or Offset would lose the consumed bytes.
    consumedBase_ += p_ - start_;
    // A full window would leave a read of zero bytes, which looks like the end of the input. The
    // offset was saved above because resize can move the storage.
    if (keep == buf_.size()) buf_.resize(buf_.size() * 2);
    std::memmove(buf_.data(), buf_.data() + off, keep);
    auto n = src_->Read(buf_.data() + keep, buf_.size() - keep);
    // The window is made valid before the result is looked at, so the kept bytes stay readable
    // even when the read fails or gives nothing.
    start_ = p_ = buf_.data();
    end_ = buf_.data() + keep;
    if (!n.ok()) {
      readErr_ = n.error();
      // The source is not asked again after an error or an end.
      srcDone_ = true;
      return false;
    }
    if (*n == 0) {
      srcDone_ = true;
      return false;
    }
    end_ += *n;
    return true;
  }

  const char* p_;
  const char* end_;
  const char* start_;
  int64_t consumedBase_ = 0;
  ByteSource* src_ = nullptr;
  bool srcDone_ = false;
  Error readErr_;
  std::string buf_;
  // Shared by strings and numbers, so a view into it lasts only until the next string or number is
  // read.
  std::string scratch_;
  ValueStack stack_;
  std::vector<Frame> frames_;
  detail::Arena arena_;
};

// Reads a string after its opening quote. The view points into the input
// when the string had no escapes and did not cross a refill, else into scratch_.
Error Decoder::Impl::ParseStringInto(std::string_view* view) {
  bool useScratch = false;
  while (true) {
    // Start of the plain run not yet saved. It is taken anew on every round, since refills and
    // escapes both move p_.
    const char* s = p_;
    size_t k = ScanString(p_, static_cast<size_t>(end_ - p_));
    p_ += k;
    if (p_ == end_) {
      if (!useScratch) scratch_.clear();
      // Fill overwrites the window, so the part read so far must be saved first. For input in
      // memory, getting here means the closing quote is missing.
      scratch_.append(s, p_);
      useScratch = true;
      if (!Fill()) return readErr_ ? readErr_ : UnexpectedEnd();
      continue;
    }
    char c = *p_;
    if (c == '"') {
      if (useScratch) {
        scratch_.append(s, p_);
        *view = scratch_;
      } else {
        *view = std::string_view(s, static_cast<size_t>(p_ - s));
      }
      p_++;
      return Error();
    }
    // ScanString stops at a quote, a backslash or a control byte, so what remains here is a raw
    // control byte, which JSON does not allow in strings.
    if (c != '\\') return SyntaxError("invalid character " + CharText(c) + " in string literal");
    // Cleared only on the first escape or refill; later ones add to what is already there.
    if (!useScratch) scratch_.clear();
    useScratch = true;
    scratch_.append(s, p_);
    p_++;
    if (!Need(1)) return readErr_ ? readErr_ : UnexpectedEnd();
    char e = *p_++;
    switch (e) {
      case '"': scratch_ += '"'; break;
      case '\\': scratch_ += '\\'; break;
      case '/': scratch_ += '/'; break;
      case 'b': scratch_ += '\b'; break;
      case 'f': scratch_ += '\f'; break;
      case 'n': scratch_ += '\n'; break;
      case 'r': scratch_ += '\r'; break;
      case 't': scratch_ += '\t'; break;
      case 'u': {
        auto hex4 = [&](char32_t* r) -> Error {
          if (!Need(4)) return readErr_ ? readErr_ : UnexpectedEnd();
          char32_t v = 0;
          for (int i = 0; i < 4; i++) {
            int h = HexVal(p_[i]);
            if (h < 0) return SyntaxError("invalid character " + CharText(p_[i]) + " in \\u hexadecimal character escape");
            // Builds the value digit by digit: 00e9 gives 0, 0, 14, then 14 * 16 + 9 = 233.
            v = v * 16 + static_cast<char32_t>(h);
          }
          p_ += 4;
          *r = v;
          return Error();
        };
        char32_t r;
        TARQO_RETURN_IF_ERROR(hex4(&r));
        if (r >= 0xD800 && r < 0xDC00) {
          // A high surrogate needs a low one right after it.
          if (Need(6) && p_[0] == '\\' && p_[1] == 'u') {
            // Stays valid through hex4, because Need(6) already has all six bytes in the window
            // and no refill can happen.
            const char* save = p_;
            p_ += 2;
            char32_t lo;
            TARQO_RETURN_IF_ERROR(hex4(&lo));
            if (lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              p_ = save;
              r = 0xFFFD;
            }
          } else {
            r = 0xFFFD;
          }
        } else if (r >= 0xDC00 && r < 0xE000) {
          // A low surrogate with no high one before it is replaced, not refused.
          r = 0xFFFD;
        }
        utf8::AppendRune(scratch_, r);
        break;
      }
      default: return SyntaxError("invalid character " + CharText(e) + " in string escape code");
    }
  }
}

namespace {

// The end of the run of decimal digits starting at p, eight bytes at a time.
inline const char* DigitsEnd(const char* p, const char* e) {
  constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ull;
  constexpr uint64_t kZero = 0x3030303030303030ull;
  while (e - p >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    // A byte is a digit when its high nibble is 3, also after adding 6.
    // (A carry out of a non-digit byte only spoils bytes after it.)
    uint64_t bad = ((v & kHigh) ^ kZero) | (((v + 0x0606060606060606ull) & kHigh) ^ kZero);
    // The lowest nonzero byte is the first non-digit, as x86 loads the first character into the
    // low byte. In 123,4567 the comma (0x2c) leaves bit 28 set, and 28 >> 3 is 3. Adding 6 catches
    // bytes such as ':', where 0x3a becomes 0x40.
    if (bad) return p + (__builtin_ctzll(bad) >> 3);
    p += 8;
  }
  while (p < e && *p >= '0' && *p <= '9') p++;
  return p;
}

}  // namespace

// Reads the longest run of number characters and checks it against the JSON grammar.
Error Decoder::Impl::ParseNumber(std::string_view* text) {
  const char* s = p_;
  const char* q = p_;
  const char* e = end_;
  // Fast path: the grammar straight off the buffer.
  if (q < e && *q == '-') q++;
  if (q < e && *q >= '0' && *q <= '9') {
    // A leading zero stands alone. In 01 the next character is still a number character, so the
    // fast path gives up and the slow one refuses the whole run.
    if (*q == '0') {
      q++;
    } else {
      q = DigitsEnd(q, e);
    }
    bool ok = true;
    if (q < e && *q == '.') {
      q++;
      const char* d = q;
      q = DigitsEnd(q, e);
      // At least one digit must follow the point, and likewise the exponent sign below; 1. and 1e
      // fall through to the slow path.
      ok = q != d;
    }
    if (ok && q < e && (*q == 'e' || *q == 'E')) {
      q++;
      if (q < e && (*q == '+' || *q == '-')) q++;
      const char* d = q;
      q = DigitsEnd(q, e);
      ok = q != d;
    }
    // Accepts only when a byte that cannot continue the number is in view. At the window's end
    // more digits might follow after a refill. p_ has not moved until here, so the slow path
    // starts again from the first character.
    if (ok && q < e && !IsNumChar(*q)) {
      *text = std::string_view(s, static_cast<size_t>(q - s));
      p_ = q;
      return Error();
    }
  }
  // The run reaches the end of the buffer or is malformed.
  bool useScratch = false;
  while (true) {
    while (p_ < end_ && IsNumChar(*p_)) p_++;
    if (p_ < end_ || !src_) break;
    if (!useScratch) scratch_.clear();
    useScratch = true;
    scratch_.append(s, p_);
    bool more = Fill();
    // Also right when Fill fails: the run is then empty and the append after the loop adds
    // nothing.
    s = p_;
    if (!more) break;
  }
  if (useScratch) {
    scratch_.append(s, p_);
    *text = scratch_;
  } else {
    *text = std::string_view(s, static_cast<size_t>(p_ - s));
  }
  // Checked before the grammar, so a number cut short by a failed read is reported as the read
  // error.
  if (readErr_) return readErr_;
  if (!IsValidNumber(*text)) return SyntaxError(Sprintf("invalid number %q", *text));
  return Error();
}

// On a mismatch p_ stays at the first letter, so the reported offset is where the literal starts.
Error Decoder::Impl::ExpectLiteral(std::string_view lit) {
  // Too little input does not yet mean a cut-off literal: txe is a wrong character, while tru is
  // an unexpected end. Fewer than lit.size() bytes remain, so lit[i] stays in range.
  if (!Need(lit.size())) {
    // Compare what is there, for a precise message.
    for (size_t i = 0; p_ + i < end_; i++) {
      if (p_[i] != lit[i]) {
        return SyntaxError("invalid character " + CharText(p_[i]) + " in literal " + std::string(lit) +
                           " (expecting " + CharText(lit[i]) + ")");
      }
    }
    return readErr_ ? readErr_ : UnexpectedEnd();
  }
  for (size_t i = 0; i < lit.size(); i++) {
    if (p_[i] != lit[i]) {
      return SyntaxError("invalid character " + CharText(p_[i]) + " in literal " + std::string(lit) +
                         " (expecting " + CharText(lit[i]) + ")");
    }
  }
  p_ += lit.size();
  return Error();
}

namespace {

// Takes the handles from base up off the stack, in text order, and leaves the stack at height base
// for the caller to push the result.
File BuildArray(ValueStack& stack, size_t base) {
  size_t n = stack.size() - base;
  auto* a = detail::NewArraySliceNode(static_cast<uint32_t>(n));
  // The slots were zeroed; the handles move in as raw bytes.
  stack.MoveOut(base, static_cast<void*>(a->buf->Items()));
  a->len = static_cast<uint32_t>(n);
  return Access::FromNode<File>(detail::kArrayNode, a);
}

File BuildObject(ValueStack& stack, size_t base) {
  // Keys and values alternate on the stack, which matches the layout of the entries, so one copy
  // fills them all. For {"a":1,"b":2} four handles give n = 2.
  size_t n = (stack.size() - base) / 2;
  auto* m = detail::NewObjectMapNode(static_cast<uint32_t>(n));
  stack.MoveOut(base, static_cast<void*>(m->entries));
  m->len = static_cast<uint32_t>(n);
  // Runs last, as it is handed only the node and needs the entries and their count in place.
  // Repeated names are still among the entries at this point.
  detail::SortEntries(m);
  return Access::FromNode<File>(detail::kObjectNode, m);
}

}  // namespace

// Parses one value. With kBuild the value is stored into *out; without,
// it is only checked.
template <bool kBuild>
Error Decoder::Impl::ParseValue(File* out) {
  frames_.clear();
  // Height on entry. A failure destroys every handle above it, so half-built containers are
  // released.
  const size_t stackBase = stack_.size();
  Error err;
  std::string_view sv;

  auto fail = [&](Error e) {
    stack_.Truncate(stackBase);
    frames_.clear();
    return e;
  };
  auto endErr = [&]() { return readErr_ ? readErr_ : UnexpectedEnd(); };

  // Input that ends before a value starts gives ErrEOF; once a value is expected inside a
  // container, the same end is an unexpected end.
  if (!SkipWs()) return readErr_ ? readErr_ : ErrEOF();

value:
  if (!SkipWs()) return fail(endErr());
  switch (*p_) {
    case '"':
      p_++;
      if ((err = ParseStringInto(&sv))) return fail(err);
      if constexpr (kBuild) stack_.Push(detail::MakeText(false, sv.data(), sv.size()));
      goto after;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      // p_ is left on the first character, unlike for strings, because the sign or digit is part
      // of the text.
      if ((err = ParseNumber(&sv))) return fail(err);
      if constexpr (kBuild) stack_.Push(detail::MakeText(true, sv.data(), sv.size()));
      goto after;
    case 't':
      if ((err = ExpectLiteral("true"))) return fail(err);
      if constexpr (kBuild) stack_.Push(Bool(true));
      goto after;
    case 'f':
      if ((err = ExpectLiteral("false"))) return fail(err);
      if constexpr (kBuild) stack_.Push(Bool(false));
      goto after;
    case 'n':
      if ((err = ExpectLiteral("null"))) return fail(err);
      if constexpr (kBuild) stack_.Push(Null());
      goto after;
    case '[':
      p_++;
      // Tested before the push, so 10000 open containers are accepted and the next one is refused.
      if (frames_.size() >= static_cast<size_t>(kMaxDepth)) return fail(SyntaxError("exceeded max depth"));
      frames_.push_back({stack_.size(), false});
      if (!SkipWs()) return fail(endErr());
      // The empty array has to be recognised here, because the value step refuses ']'. That is
      // also what makes [1,] an error.
      if (*p_ == ']') {
        p_++;
        frames_.pop_back();
        if constexpr (kBuild) stack_.Push(detail::Access::FromNode<File>(detail::kArrayNode, detail::NewArraySliceNode(0)));
        goto after;
      }
      goto value;
    case '{':
      p_++;
      if (frames_.size() >= static_cast<size_t>(kMaxDepth)) return fail(SyntaxError("exceeded max depth"));
      frames_.push_back({stack_.size(), true});
      if (!SkipWs()) return fail(endErr());
      if (*p_ == '}') {
        p_++;
        frames_.pop_back();
        if constexpr (kBuild) stack_.Push(detail::Access::FromNode<File>(detail::kObjectNode, detail::NewObjectMapNode(0)));
        goto after;
      }
      // White space is already skipped, as the key step expects p_ to be on a character.
      goto key;
    default:
      return fail(Error::New("unexpected value type: 0"));
  }

key:
  if (*p_ != '"') return fail(SyntaxError("invalid character " + CharText(*p_) + " looking for beginning of object key string"));
  p_++;
  if ((err = ParseStringInto(&sv))) return fail(err);
  if constexpr (kBuild) stack_.Push(detail::MakeText(false, sv.data(), sv.size()));
  if (!SkipWs()) return fail(endErr());
  if (*p_ != ':') return fail(SyntaxError("invalid character " + CharText(*p_) + " after object key"));
  p_++;
  goto value;

// Reached after each complete value, whether a scalar or a closed container, which then counts as
// an element of its parent.
after:
  if (frames_.empty()) {
    // With no container open, exactly one handle lies above stackBase: the finished value.
    if constexpr (kBuild) *out = stack_.Pop();
    return Error();
  }
  if (!SkipWs()) return fail(endErr());
  if (frames_.back().object) {
    if (*p_ == ',') {
      p_++;
      if (!SkipWs()) return fail(endErr());
      // Goes to the key step, which accepts only a quote, so a comma before '}' is an error.
      goto key;
    }
    if (*p_ == '}') {
      p_++;
      if constexpr (kBuild) {
        // Must come before pop_back, since base is read from the frame.
        File obj = BuildObject(stack_, frames_.back().base);
        stack_.Push(std::move(obj));
      }
      frames_.pop_back();
      goto after;
    }
    return fail(SyntaxError("invalid character " + CharText(*p_) + " after object key:value pair"));
  }
  if (*p_ == ',') {
    p_++;
    goto value;
  }
  if (*p_ == ']') {
    p_++;
    if constexpr (kBuild) {
      // For [1,[2,3]] the inner array has base 1: it takes 2 and 3 off the stack and is pushed as
      // one handle, so the outer one, with base 0, finds two elements.
      File arr = BuildArray(stack_, frames_.back().base);
      stack_.Push(std::move(arr));
    }
    frames_.pop_back();
    goto after;
  }
  return fail(SyntaxError("invalid character " + CharText(*p_) + " after array element"));
}

// --- Decoder ----------------------------------------------------------------------------

Decoder::Decoder(std::string_view data) : impl_(std::make_unique<Impl>(data)) {}
Decoder::Decoder(ByteSource* source, size_t bufSize) : impl_(std::make_unique<Impl>(source, bufSize)) {}
Decoder::~Decoder() = default;

int64_t Decoder::Offset() const { return impl_->Offset(); }

Result<Json> Decoder::Decode() {
  if (err_) return err_;
  File v;
  // A small document in memory is built on the heap: arena chunks live as
  // long as any node in them, and a small kept document should not hold one.
  bool small = !impl_->src_ && impl_->end_ - impl_->p_ < kSmallInput;
  if (small) {
    err_ = impl_->ParseValue<true>(&v);
  } else {
    // Nodes are taken from the decoder's arena while scope lives. Streams always come this way,
    // since their length is not known beforehand.
    detail::ArenaScope scope(&impl_->arena_);
    err_ = impl_->ParseValue<true>(&v);
  }
  if (err_) return err_;
  return v.AsJson();
}

Error Decoder::Skip() {
  if (err_) return err_;
  // Runs the same grammar with building compiled out, so nothing is pushed and the null target is
  // never written.
  err_ = impl_->ParseValue<false>(nullptr);
  return err_;
}

// A failed read ends SkipWs as well and gives true; the next reading call then returns that error.
bool Decoder::AtEnd() { return !impl_->SkipWs(); }

Result<std::string> Decoder::UnmarshalString() {
  if (err_) return err_;
  Impl& d = *impl_;
  if (!d.SkipWs()) {
    err_ = d.readErr_ ? d.readErr_ : ErrEOF();
    return err_;
  }
  if (*d.p_ == 'n') {
    if ((err_ = d.ExpectLiteral("null"))) return err_;
    return std::string();
  }
  if (*d.p_ != '"') {
    err_ = d.SyntaxError("expected a string or null, found " + CharText(*d.p_));
    return err_;
  }
  d.p_++;
  std::string_view sv;
  if ((err_ = d.ParseStringInto(&sv))) return err_;
  // Copied, since the view points into the window or scratch_, which later reads overwrite.
  return std::string(sv);
}

Error Decoder::UnmarshalObject(const std::function<Error(std::string_view, Decoder&)>& fn) {
  if (err_) return err_;
  Impl& d = *impl_;
  auto end = [&]() { return d.readErr_ ? d.readErr_ : d.UnexpectedEnd(); };
  if (!d.SkipWs()) return err_ = (d.readErr_ ? d.readErr_ : ErrEOF());
  if (*d.p_ == 'n') return err_ = d.ExpectLiteral("null");
  if (*d.p_ != '{') return err_ = d.SyntaxError("expected an object or null, found " + CharText(*d.p_));
  d.p_++;
  if (!d.SkipWs()) return err_ = end();
  if (*d.p_ == '}') {
    d.p_++;
    return Error();
  }
  while (true) {
    if (*d.p_ != '"') {
      return err_ = d.SyntaxError("invalid character " + CharText(*d.p_) + " looking for beginning of object key string");
    }
    d.p_++;
    std::string_view sv;
    if ((err_ = d.ParseStringInto(&sv))) return err_;
    // The callback reads the value through this same decoder, which can refill the window or reuse
    // scratch_, so the name needs its own copy.
    std::string name(sv);
    if (!d.SkipWs()) return err_ = end();
    if (*d.p_ != ':') return err_ = d.SyntaxError("invalid character " + CharText(*d.p_) + " after object key");
    d.p_++;
    // An error from the callback is passed on but not stored in err_; only the decoder's own
    // errors stay.
    if (Error e = fn(name, *this)) return e;
    // Stops when the decoder failed even though the callback returned no error.
    if (err_) return err_;
    if (!d.SkipWs()) return err_ = end();
    if (*d.p_ == ',') {
      d.p_++;
      if (!d.SkipWs()) return err_ = end();
      // The loop starts again at the quote check, so {"a":1,} is refused at the brace.
      continue;
    }
    if (*d.p_ == '}') {
      d.p_++;
      return Error();
    }
    return err_ = d.SyntaxError("invalid character " + CharText(*d.p_) + " after object key:value pair");
  }
}

Error Decoder::UnmarshalArray(const std::function<Error(Decoder&)>& fn) {
  if (err_) return err_;
  Impl& d = *impl_;
  auto end = [&]() { return d.readErr_ ? d.readErr_ : d.UnexpectedEnd(); };
  if (!d.SkipWs()) return err_ = (d.readErr_ ? d.readErr_ : ErrEOF());
  if (*d.p_ == 'n') return err_ = d.ExpectLiteral("null");
  if (*d.p_ != '[') return err_ = d.SyntaxError("expected an array or null, found " + CharText(*d.p_));
  d.p_++;
  if (!d.SkipWs()) return err_ = end();
  if (*d.p_ == ']') {
    d.p_++;
    return Error();
  }
  while (true) {
    // The callback must consume exactly one element. If it reads nothing, the element's first
    // character is reported below as invalid after an array element.
    if (Error e = fn(*this)) return e;
    if (err_) return err_;
    if (!d.SkipWs()) return err_ = end();
    if (*d.p_ == ',') {
      d.p_++;
      // White space after the comma is left to the callback's own read.
      continue;
    }
    if (*d.p_ == ']') {
      d.p_++;
      return Error();
    }
    return err_ = d.SyntaxError("invalid character " + CharText(*d.p_) + " after array element");
  }
}

Result<Json> DecodeText(std::string_view text) {
  Decoder d(text);
  auto v = d.Decode();
  if (!v.ok()) return v;
  // AtEnd skips white space first, so Offset is then the index of the first extra character and
  // lies within text: for "1 x" it is 2.
  if (!d.AtEnd()) {
    return Error::New(Sprintf("json: invalid character %s after top-level value at offset %d",
                              CharText(text[static_cast<size_t>(d.Offset())]), d.Offset()));
  }
  return v;
}

Error ValidateJson(std::string_view data) {
  Decoder d(data);
  if (Error e = d.Skip()) return e;
  if (d.AtEnd()) return Error();
  // The position just past the first extra character, as the reader reports it.
  auto head = static_cast<size_t>(d.Offset()) + 1;
  // Shows up to ten bytes, ending with the extra character. For "{} x" the offset is 3, head is 4
  // and peek is 0, so all four bytes are shown; with head 25, peek is 15.
  size_t peek = head > 10 ? head - 10 : 0;
  return Error::New(Sprintf("extra characters after JSON end: parsing #%d byte, around ...|%s|..., whole buffer ...|%s|...",
                            head, data.substr(peek, head - peek), data));
}

}  // namespace tarqo::json
