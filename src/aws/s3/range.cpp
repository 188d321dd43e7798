#include "aws/s3/range.h"

#include <charconv>

namespace tarqo::aws::s3 {

namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool Literal(std::string_view lit) {
    if (s_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }

  // Spaces, a sign and at least one digit, as one 64-bit value.
  bool Int(int64_t* v) {
    if (!SkipSpace()) return false;
    size_t start = pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) pos_++;
    size_t digits = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') pos_++;
    if (pos_ == digits) return false;
    // from_chars takes a minus but no plus.
    const char* b = s_.data() + start;
    if (*b == '+') b++;
    auto r = std::from_chars(b, s_.data() + pos_, *v);
    return r.ec == std::errc() && r.ptr == s_.data() + pos_;
  }

 private:
  // Skips white space; a line break is not space here and fails the scan.
  bool SkipSpace() {
    while (pos_ < s_.size()) {
      if (s_[pos_] == '\r' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n') {
        pos_++;
        continue;
      }
      if (s_[pos_] == '\n') return false;
      size_t n = SpaceAt(pos_);
      if (n == 0) break;
      pos_ += n;
    }
    return true;
  }

  // The byte length of the white-space character at i, or 0.
  size_t SpaceAt(size_t i) const {
    auto at = [&](size_t k) { return static_cast<unsigned char>(s_[i + k]); };
    size_t left = s_.size() - i;
    unsigned char c = at(0);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    if (c == 0xC2 && left >= 2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
    if (left < 3) return 0;
    uint32_t r = (uint32_t(c) << 16) | (uint32_t(at(1)) << 8) | at(2);
    if (r == 0xE19A80) return 3;                     // U+1680
    if (r >= 0xE28080 && r <= 0xE2808A) return 3;    // U+2000..U+200A
    if (r == 0xE280A8 || r == 0xE280A9) return 3;    // U+2028, U+2029
    if (r == 0xE280AF || r == 0xE2819F) return 3;    // U+202F, U+205F
    if (r == 0xE38080) return 3;                     // U+3000
    return 0;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

bool ScanRange(std::string_view text, ByteRange* out) {
  Scanner s(text);
  ByteRange r;
  if (!s.Literal("bytes=") || !s.Int(&r.first) || !s.Literal("-") || !s.Int(&r.last)) return false;
  *out = r;
  return true;
}

}  // namespace tarqo::aws::s3
