/*
 * Builds, compares and matches paths whose segments lie packed in one shared block: a capacity,
 * the running end offset of each segment, then the bytes without separators. For a/bc the ends are
 * 1 and 3 and the bytes are abc. A Path is a window (block, offset, length) onto such a block, so
 * Slice and TrimPrefix copy nothing, while Append, and Join of two non-empty paths, build a new
 * block. PathBuffer fills a block with spare capacity segment by segment. MatchesWildcards works
 * on a single segment and needs no block.
 */
#include "storage/namespace2/fs/path.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace tarqo::fs {

namespace {
[[noreturn]] void TooLong() {
  std::fprintf(stderr, "path too long\n");
  std::abort();
}

// A block for n segments of total bytes: the capacity, the ends, the bytes.
std::shared_ptr<uint32_t[]> NewBlock(size_t n, size_t bytes) {
  // Ends are stored as uint32_t, so this bound is what lets callers narrow their byte offsets
  // without wrapping.
  if (n >= std::numeric_limits<uint32_t>::max() / 8 || bytes >= std::numeric_limits<uint32_t>::max()) {
    TooLong();
  }
  // The byte area is rounded up to whole words: 2 segments with 5 bytes take 1 + 2 + 2 = 5 words.
  size_t words = 1 + n + (bytes + sizeof(uint32_t) - 1) / sizeof(uint32_t);
  auto block = std::make_shared_for_overwrite<uint32_t[]>(words);
  block[0] = static_cast<uint32_t>(n);
  return block;
}

uint32_t* EndsOf(uint32_t* block) { return block + 1; }
// The bytes start after all cap end slots, used or not, so cap must be the capacity the block was
// made with, not the current number of segments.
char* CharsOf(uint32_t* block, size_t cap) { return reinterpret_cast<char*>(block + 1 + cap); }
}  // namespace

template <class Seq>
Path Path::Build(const Seq& segments, size_t n) {
  if (n == 0) return Path();
  size_t bytes = 0;
  for (const auto& s : segments) bytes += std::string_view(s).size();
  auto block = NewBlock(n, bytes);
  uint32_t* ends = EndsOf(block.get());
  char* chars = CharsOf(block.get(), n);
  uint32_t at = 0;
  size_t i = 0;
  for (const auto& s : segments) {
    std::string_view v(s);
    // An empty view may have a null data pointer, which memcpy must not get; the segment still
    // gets its end.
    if (!v.empty()) std::memcpy(chars + at, v.data(), v.size());
    at += static_cast<uint32_t>(v.size());
    ends[i++] = at;
  }
  return Path(std::move(block), 0, static_cast<uint32_t>(n));
}

Path::Path(std::initializer_list<std::string_view> segments) {
  *this = Build(segments, segments.size());
}

Path::Path(const std::vector<std::string>& segments) { *this = Build(segments, segments.size()); }

Path::Path(const std::vector<std::string_view>& segments) { *this = Build(segments, segments.size()); }

std::string Path::String() const {
  std::string out;
  if (len_ == 0) return out;
  // After a Slice the block may hold bytes before this window; they are left out of the reserved
  // size, and len_ - 1 is added for the separators.
  uint32_t start = off_ == 0 ? 0 : Ends()[off_ - 1];
  out.reserve(CharsUsed() - start + len_ - 1);
  for (size_t i = 0; i < len_; ++i) {
    if (i > 0) out.push_back('/');
    out += (*this)[i];
  }
  return out;
}

bool Path::Contains(const Path& prefix) const noexcept {
  if (prefix.len_ > len_) return false;
  if (prefix.block_ == block_ && prefix.off_ == off_) return true;
  for (size_t i = 0; i < prefix.len_; ++i) {
    if ((*this)[i] != prefix[i]) return false;
  }
  return true;
}

// Compares segment by segment, so a/b sorts before a-b although '-' is less than '/' as text. When
// one path is a prefix of the other, the shorter comes first; only the sign of the result has
// meaning.
int Path::CompareTo(const Path& other) const noexcept {
  size_t n = std::min(len_, other.len_);
  for (size_t i = 0; i < n; ++i) {
    int c = (*this)[i].compare(other[i]);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return static_cast<int>(len_) - static_cast<int>(other.len_);
}

bool Path::Equals(const Path& other) const noexcept { return len_ == other.len_ && Contains(other); }

Path Path::TrimPrefix(const Path& prefix) const noexcept {
  return Contains(prefix) ? Slice(prefix.len_, len_) : *this;
}

// Packs just this window into a block of its own, so a short slice no longer keeps a long path's
// block alive.
Path Path::Copy() const { return Build(*this, len_); }

Path Path::Slice(size_t from, size_t to) const noexcept {
  if (from >= to) return Path();
  return Path(block_, off_ + static_cast<uint32_t>(from), static_cast<uint32_t>(to - from));
}

Path Path::Append(std::string_view segment) const {
  std::vector<std::string_view> segs(begin(), end());
  segs.push_back(segment);
  return Build(segs, segs.size());
}

Path Path::Join(const Path& other) const {
  if (other.len_ == 0) return *this;
  if (len_ == 0) return other;
  std::vector<std::string_view> segs;
  segs.reserve(size_t(len_) + other.len_);
  segs.insert(segs.end(), begin(), end());
  segs.insert(segs.end(), other.begin(), other.end());
  return Build(segs, segs.size());
}

Path NewPath(std::string_view text) {
  // One leading slash goes, but trailing ones all go: "//a/" becomes an empty segment followed by
  // a.
  if (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return Path();
  size_t n = 1 + static_cast<size_t>(std::count(text.begin(), text.end(), '/'));
  // The bytes are the text without its separators.
  auto block = NewBlock(n, text.size() - (n - 1));
  uint32_t* ends = EndsOf(block.get());
  char* chars = CharsOf(block.get(), n);
  uint32_t at = 0;
  size_t i = 0;
  for (char c : text) {
    if (c == '/') {
      ends[i++] = at;
    } else {
      chars[at++] = c;
    }
  }
  // No separator follows the last segment, so the loop has not stored its end.
  ends[i] = at;
  return Path(std::move(block), 0, static_cast<uint32_t>(n));
}

bool MatchesWildcards(std::string_view segment, std::string_view pattern) {
  // '*' and '?' are ASCII and never occur inside a multi-byte UTF-8 sequence,
  // so reading the pattern byte by byte sees the same characters.
  size_t pos = 0;
  size_t litStart = 0;  // the literal run is pattern[litStart, i)
  char last = 0;        // the last wildcard seen, or 0
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c != '*' && c != '?') continue;
    std::string_view lit = pattern.substr(litStart, i - litStart);
    if (last == '*') {
      size_t at = segment.find(lit, pos);
      if (at == std::string_view::npos) return false;
      pos = at + lit.size();
    } else {
      // The code keeps pos <= segment.size(), since substr throws beyond that; the check after '?'
      // is part of this.
      if (segment.substr(pos).substr(0, lit.size()) != lit) return false;
      pos += lit.size();
    }
    if (c == '?') {
      ++pos;
      if (pos > segment.size()) return false;
    }
    litStart = i + 1;
    last = c;
  }
  std::string_view lit = pattern.substr(litStart);
  std::string_view rest = segment.substr(pos);
  // The size check stops the subtraction from wrapping and the literal from reusing matched bytes:
  // "a" against "a*a" has an empty rest and fails.
  if (last == '*') return rest.size() >= lit.size() && rest.substr(rest.size() - lit.size()) == lit;
  return rest == lit;
}

PathBuffer::PathBuffer(const Path& start) {
  for (std::string_view s : start) Push(s);
}

void PathBuffer::Grow(size_t segments, size_t chars) {
  size_t segCap = std::max({size_t(8), segCap_ * 2, segments});
  size_t charCap = std::max({size_t(128), charCap_ * 2, chars});
  auto nb = NewBlock(segCap, charCap);
  if (len_ > 0) {
    const uint32_t* oldEnds = EndsOf(block_.get());
    std::memcpy(EndsOf(nb.get()), oldEnds, sizeof(uint32_t) * len_);
    // Ends count from the start of the bytes and can be copied unchanged, but the bytes themselves
    // move because the new capacity shifts where they begin. The old segCap_ is needed here, so it
    // is updated only afterwards.
    std::memcpy(CharsOf(nb.get(), segCap), CharsOf(block_.get(), segCap_), oldEnds[len_ - 1]);
  }
  // Views handed out keep the old block alive with what they showed.
  block_ = std::move(nb);
  segCap_ = segCap;
  charCap_ = charCap;
}

void PathBuffer::Push(std::string_view segment) {
  size_t used = len_ == 0 ? 0 : EndsOf(block_.get())[len_ - 1];
  // Either area can run out first. Passing the exact need lets one segment longer than the doubled
  // capacity still fit.
  if (len_ == segCap_ || used + segment.size() > charCap_) Grow(len_ + 1, used + segment.size());
  char* chars = CharsOf(block_.get(), segCap_);
  if (!segment.empty()) std::memcpy(chars + used, segment.data(), segment.size());
  EndsOf(block_.get())[len_++] = static_cast<uint32_t>(used + segment.size());
}

}  // namespace tarqo::fs

size_t std::hash<tarqo::fs::Path>::operator()(const tarqo::fs::Path& p) const noexcept {
  size_t h = 1469598103934665603ull;
  for (std::string_view s : p) {
    // Hashes contents, not block or offset, so equal paths in different blocks get the same hash,
    // as Equals requires; mixing in the previous h makes segment order count.
    h ^= std::hash<std::string_view>()(s) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  }
  return h;
}
