// One offset-addressed byte space over two parts: a stored snapshot followed
// by its delta, or a byte list followed by bytes appended to it. Offsets of
// the binary snapshot encoding are absolute in such a space.
//
// Parts are never changed in place: Append builds new byte lists, so views
// handed out earlier stay valid and unchanged. Any number of tasks may read
// one space while nobody appends to it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/ferrors/result.h"

namespace tarqo {

// Bytes that share the memory of the list they were cut from and keep it alive.
class ByteView {
 public:
  ByteView() = default;
  ByteView(std::shared_ptr<const std::string> owner, size_t offset, size_t size)
      : owner_(std::move(owner)), view_(std::string_view(*owner_).substr(offset, size)) {}
  explicit ByteView(std::string bytes)
      : owner_(std::make_shared<const std::string>(std::move(bytes))), view_(*owner_) {}

  std::string_view view() const { return view_; }
  operator std::string_view() const { return view_; }  // NOLINT: a view of bytes
  const char* data() const { return view_.data(); }
  size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  // Whether the two views share one byte list (no copy was made).
  bool SharesWith(const ByteView& o) const { return owner_ == o.owner_; }
  // A part of this view, sharing its memory.
  ByteView Sub(size_t offset, size_t size) const {
    ByteView v;
    v.owner_ = owner_;
    v.view_ = view_.substr(offset, size);
    return v;
  }

 private:
  std::shared_ptr<const std::string> owner_;
  std::string_view view_;
};

struct ReadAtResult {
  size_t n = 0;
  Error err;
};

class BytesReader {
 public:
  BytesReader() : s_(std::make_shared<const std::string>()) {}
  explicit BytesReader(std::shared_ptr<const std::string> s) : s_(std::move(s)) {}

  // Copies from off into p; fewer bytes than asked also give ErrEOF().
  ReadAtResult ReadAt(std::span<char> p, int64_t off) const;
  int64_t Len() const { return static_cast<int64_t>(s_->size()); }
  // count bytes from off, sharing memory; ErrEOF() past the end.
  Result<ByteView> Bytes(int64_t off, int64_t count) const;
  const std::shared_ptr<const std::string>& Data() const { return s_; }

 private:
  std::shared_ptr<const std::string> s_;
};

BytesReader NewBytesReader(std::string bytes);

class MultiReader {
 public:
  // Bytes form: the reader's bytes followed by later appends.
  static std::shared_ptr<MultiReader> FromBytesReader(BytesReader r);
  // Joined form: offsets 0 to n - 1 of first followed by the whole of second
  // (which may be null).
  static std::shared_ptr<MultiReader> FromMultiReaders(std::shared_ptr<MultiReader> first, int64_t n,
                                                       std::shared_ptr<MultiReader> second);

  // count bytes from off: shared with the part when the range lies in one,
  // else a new list; ErrEOF() when the range ends past the space.
  Result<ByteView> Bytes(int64_t off, int64_t count) const;
  // Fills p from off; the count copied, with ErrEOF() when the space ended first.
  ReadAtResult ReadAt(std::span<char> p, int64_t off) const;
  int64_t Len() const;
  // Appends to the last part of the space. Not safe against concurrent readers.
  void Append(std::string_view bytes);
  // The bytes of the space as consecutive pieces that share its memory, so
  // that readers can reach them without a call per read.
  void Segments(std::vector<ByteView>& out) const;

 private:
  MultiReader() = default;

  int64_t base_ = 0;
  int64_t n_ = 0;
  std::optional<BytesReader> ab_, bb_;
  std::shared_ptr<MultiReader> am_, bm_;
};

inline std::shared_ptr<MultiReader> NewMultiReaderFromBytesReader(BytesReader r) {
  return MultiReader::FromBytesReader(std::move(r));
}
inline std::shared_ptr<MultiReader> NewMultiReaderFromMultiReaders(std::shared_ptr<MultiReader> first, int64_t n,
                                                                  std::shared_ptr<MultiReader> second) {
  return MultiReader::FromMultiReaders(std::move(first), n, std::move(second));
}

}  // namespace tarqo
