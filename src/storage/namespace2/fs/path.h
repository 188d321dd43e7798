// Namespace paths: a list of segments, the empty list being the namespace root.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarqo::fs {

// A Path is an immutable value: a window onto a shared block that holds the
// segments' end offsets and bytes in one allocation, so copies and the
// operations that shorten a path (Directory, TrimPrefix, Slice) allocate
// nothing. Segments are any bytes, the empty text included.
class Path {
 public:
  class Iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    Iterator() = default;
    std::string_view operator*() const noexcept { return (*path_)[i_]; }
    std::string_view operator[](difference_type n) const noexcept { return (*path_)[i_ + n]; }
    Iterator& operator++() noexcept { ++i_; return *this; }
    Iterator operator++(int) noexcept { Iterator t = *this; ++i_; return t; }
    Iterator& operator--() noexcept { --i_; return *this; }
    Iterator operator--(int) noexcept { Iterator t = *this; --i_; return t; }
    Iterator& operator+=(difference_type n) noexcept { i_ += n; return *this; }
    Iterator& operator-=(difference_type n) noexcept { i_ -= n; return *this; }
    friend Iterator operator+(Iterator a, difference_type n) noexcept { return a += n; }
    friend Iterator operator+(difference_type n, Iterator a) noexcept { return a += n; }
    friend Iterator operator-(Iterator a, difference_type n) noexcept { return a -= n; }
    friend difference_type operator-(const Iterator& a, const Iterator& b) noexcept {
      return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
    }
    friend bool operator==(const Iterator& a, const Iterator& b) noexcept { return a.i_ == b.i_; }
    friend auto operator<=>(const Iterator& a, const Iterator& b) noexcept { return a.i_ <=> b.i_; }

   private:
    friend class Path;
    Iterator(const Path* p, size_t i) : path_(p), i_(i) {}
    const Path* path_ = nullptr;
    size_t i_ = 0;
  };

  // The root (no segments).
  Path() = default;
  Path(std::initializer_list<std::string_view> segments);
  explicit Path(const std::vector<std::string>& segments);
  explicit Path(const std::vector<std::string_view>& segments);

  size_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  std::string_view operator[](size_t i) const noexcept {
    const uint32_t* ends = Ends();
    size_t j = off_ + i;
    uint32_t start = j == 0 ? 0 : ends[j - 1];
    return std::string_view(Chars() + start, ends[j] - start);
  }
  Iterator begin() const noexcept { return Iterator(this, 0); }
  Iterator end() const noexcept { return Iterator(this, len_); }
  std::string_view back() const noexcept { return (*this)[len_ - 1]; }

  // The segments joined by "/", without a leading "/"; the root gives "".
  std::string String() const;
  // The last segment; "" for the root.
  std::string FileName() const { return len_ == 0 ? std::string() : std::string(back()); }
  // All segments but the last (sharing storage); the root for the root.
  Path Directory() const noexcept { return len_ == 0 ? *this : Slice(0, len_ - 1); }
  // True when prefix's segments begin this path (the root begins every path).
  bool Contains(const Path& prefix) const noexcept;
  // Segment-wise byte order; when one path begins the other, the difference of
  // their lengths (so a path sorts before the paths below it).
  int CompareTo(const Path& other) const noexcept;
  bool Equals(const Path& other) const noexcept;
  // The segments after prefix when this path contains it, else this path.
  Path TrimPrefix(const Path& prefix) const noexcept;
  // A path with storage of its own holding the same segments.
  Path Copy() const;

  // Segments [from, to), sharing storage.
  Path Slice(size_t from, size_t to) const noexcept;
  Path Slice(size_t from) const noexcept { return Slice(from, len_); }
  // This path followed by segment / by other (new storage).
  Path Append(std::string_view segment) const;
  Path Join(const Path& other) const;
  std::vector<std::string> Segments() const { return std::vector<std::string>(begin(), end()); }

  friend bool operator==(const Path& a, const Path& b) noexcept { return a.Equals(b); }
  friend bool operator<(const Path& a, const Path& b) noexcept { return a.CompareTo(b) < 0; }

 private:
  friend class PathBuffer;
  friend Path NewPath(std::string_view text);
  // Block layout: capacity; ends[capacity]; then the bytes.
  Path(std::shared_ptr<const uint32_t[]> block, uint32_t off, uint32_t len) noexcept
      : block_(std::move(block)), off_(off), len_(len) {}
  const uint32_t* Ends() const noexcept { return block_.get() + 1; }
  const char* Chars() const noexcept { return reinterpret_cast<const char*>(block_.get() + 1 + block_[0]); }
  // Bytes of the segments [0, len) of this window's block up to its end.
  size_t CharsUsed() const noexcept { return len_ == 0 ? 0 : Ends()[off_ + len_ - 1]; }
  template <class Seq>
  static Path Build(const Seq& segments, size_t n);

  std::shared_ptr<const uint32_t[]> block_;
  uint32_t off_ = 0;
  uint32_t len_ = 0;
};

// Parses a path text: one leading "/" and every trailing "/" are dropped, and
// the rest is split at each "/" ("a//b" has an empty middle segment).
Path NewPath(std::string_view text);

// Matches one segment against a pattern where "*" is any run of bytes and "?"
// exactly one byte. Greedy from left to right: a literal after "*" is taken at
// its first occurrence and never retried, so "*a?b" does not match "aXaYb".
bool MatchesWildcards(std::string_view segment, std::string_view pattern);

// The path of a walk: segments are pushed and popped as the walk goes down and
// up, and View() shows the current path without copying. A view shares the
// buffer, so it shows later pushes at its positions: keep a Copy() of a path
// beyond the call it was handed to.
class PathBuffer {
 public:
  PathBuffer() = default;
  explicit PathBuffer(const Path& start);
  void Push(std::string_view segment);
  void Pop() noexcept { --len_; }
  size_t size() const noexcept { return len_; }
  Path View() const noexcept { return Path(block_, 0, static_cast<uint32_t>(len_)); }

 private:
  void Grow(size_t segments, size_t chars);
  std::shared_ptr<uint32_t[]> block_;
  size_t segCap_ = 0;
  size_t charCap_ = 0;
  size_t len_ = 0;
};

}  // namespace tarqo::fs

template <>
struct std::hash<tarqo::fs::Path> {
  size_t operator()(const tarqo::fs::Path& p) const noexcept;
};
