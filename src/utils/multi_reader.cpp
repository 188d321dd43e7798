/*
 * Serves reads from one byte space made of two parts, which are either byte lists (ab_, bb_) or
 * nested readers (am_, bm_); a set ab_ marks the first form. An offset is shifted by base_ and
 * compared with n_, where the first part ends: below it the first part answers, from it on the
 * second does, at the offset less n_. Ranges across the boundary are put together from both.
 * Append swaps in a new byte list, and the joined form hands the bytes down to its last reader.
 */
#include "utils/multi_reader.h"

#include <algorithm>
#include <cstring>

#include "utils/io.h"

namespace tarqo {

namespace {

// Created once and never deleted, so the reference stays valid even while other statics are
// destroyed at exit.
const Error& ErrNegativeOffset() {
  static const Error* e = new Error(Error::New("bytes.Reader.ReadAt: negative offset"));
  return *e;
}

// Builds a new list instead of growing a, because earlier views own a and point into it. Each
// append therefore copies all of a.
std::shared_ptr<const std::string> Concat(std::string_view a, std::string_view b) {
  auto s = std::make_shared<std::string>();
  s->reserve(a.size() + b.size());
  s->append(a);
  s->append(b);
  return s;
}

}  // namespace

BytesReader NewBytesReader(std::string bytes) {
  return BytesReader(std::make_shared<const std::string>(std::move(bytes)));
}

ReadAtResult BytesReader::ReadAt(std::span<char> p, int64_t off) const {
  if (off < 0) return {0, ErrNegativeOffset()};
  // Also keeps Len() - off positive for the conversion to size_t below.
  if (off >= Len()) return {0, ErrEOF()};
  // With 10 bytes, off 8 and room for 4, n is 2 and the result carries ErrEOF().
  size_t n = std::min(p.size(), static_cast<size_t>(Len() - off));
  std::memcpy(p.data(), s_->data() + off, n);
  return {n, n < p.size() ? ErrEOF() : Error()};
}

// A count of 0 at off == Len() is in range and gives an empty view.
Result<ByteView> BytesReader::Bytes(int64_t off, int64_t count) const {
  // Compared without adding: a hostile count near the top of int64 must not wrap.
  if (off < 0 || count < 0 || off > Len() || count > Len() - off) return ErrEOF();
  return ByteView(s_, static_cast<size_t>(off), static_cast<size_t>(count));
}

std::shared_ptr<MultiReader> MultiReader::FromBytesReader(BytesReader r) {
  std::shared_ptr<MultiReader> m(new MultiReader);
  m->n_ = r.Len();
  m->ab_ = std::move(r);
  // Present though empty: later appends then go to bb_, and the first list need not be copied.
  m->bb_ = BytesReader();
  return m;
}

// Both readers are shared, not copied, so an append through this space also grows second for its
// other holders. Bytes of first from offset n on stay hidden.
std::shared_ptr<MultiReader> MultiReader::FromMultiReaders(std::shared_ptr<MultiReader> first, int64_t n,
                                                           std::shared_ptr<MultiReader> second) {
  std::shared_ptr<MultiReader> m(new MultiReader);
  m->n_ = n;
  m->am_ = std::move(first);
  m->bm_ = std::move(second);
  return m;
}

Result<ByteView> MultiReader::Bytes(int64_t off, int64_t count) const {
  int64_t o = off + base_;
  if (off < 0 || count < 0) return ErrEOF();
  auto firstBytes = [&](int64_t at, int64_t len) { return ab_ ? ab_->Bytes(at, len) : am_->Bytes(at, len); };
  bool hasSecond = ab_ ? bb_.has_value() : bm_ != nullptr;
  auto secondBytes = [&](int64_t at, int64_t len) { return ab_ ? bb_->Bytes(at, len) : bm_->Bytes(at, len); };
  // Subtracting keeps a huge count from overflowing. An empty range at exactly n_ is answered by
  // the first part, so it works without a second.
  if (o <= n_ && count <= n_ - o) return firstBytes(o, count);
  // The range crosses the boundary and must be copied. With n_ = 8, Bytes(4, 6) takes 4 bytes from
  // the first part and 2 from the start of the second.
  if (o < n_) {
    auto head = firstBytes(o, n_ - o);
    if (!head.ok()) return head;
    if (!hasSecond) return ErrEOF();
    auto tail = secondBytes(0, count - (n_ - o));
    if (!tail.ok()) return tail;
    std::string joined;
    joined.reserve(static_cast<size_t>(count));
    joined.append(head->view());
    joined.append(tail->view());
    return ByteView(std::move(joined));
  }
  if (!hasSecond) return ErrEOF();
  return secondBytes(o - n_, count);
}

ReadAtResult MultiReader::ReadAt(std::span<char> p, int64_t off) const {
  if (off < 0) return {0, ErrNegativeOffset()};
  int64_t o = off + base_;
  bool hasSecond = ab_ ? bb_.has_value() : bm_ != nullptr;
  auto firstRead = [&](std::span<char> q, int64_t at) { return ab_ ? ab_->ReadAt(q, at) : am_->ReadAt(q, at); };
  auto secondRead = [&](std::span<char> q, int64_t at) { return ab_ ? bb_->ReadAt(q, at) : bm_->ReadAt(q, at); };
  // An empty buffer succeeds at any offset from 0 up, even past the end, where BytesReader::ReadAt
  // would give ErrEOF().
  if (p.empty()) return {};
  if (o < n_) {
    size_t inFirst = std::min(p.size(), static_cast<size_t>(n_ - o));
    ReadAtResult head = firstRead(p.subspan(0, inFirst), o);
    // The first part ended before n_; going on would join bytes that are not neighbours.
    if (head.n < inFirst) return head;
    if (inFirst == p.size()) return {head.n, Error()};
    if (!hasSecond) return {head.n, ErrEOF()};
    ReadAtResult tail = secondRead(p.subspan(inFirst), 0);
    return {head.n + tail.n, tail.err};
  }
  if (!hasSecond) return {0, ErrEOF()};
  return secondRead(p, o - n_);
}

int64_t MultiReader::Len() const {
  if (ab_) return ab_->Len() - base_ + (bb_ ? bb_->Len() : 0);
  // Uses n_, not the length of am_, because the space may take only the beginning of the first
  // reader.
  return n_ - base_ + (bm_ ? bm_->Len() : 0);
}

void MultiReader::Segments(std::vector<ByteView>& out) const {
  auto add = [&](const ByteView& v) {
    if (!v.empty()) out.push_back(v);
  };
  if (ab_) {
    auto whole = [](const BytesReader& r) { return ByteView(r.Data(), 0, r.Data()->size()); };
    ByteView a = whole(*ab_);
    // Capped because substr throws when the start lies past the end.
    add(a.Sub(static_cast<size_t>(std::min<int64_t>(base_, a.size())), std::string_view::npos));
    if (bb_) add(whole(*bb_));
    return;
  }
  // The first space counts from base_ up to n_.
  std::vector<ByteView> first;
  // Collected apart, since these pieces must be cut to the range from base_ to n_. With n_ = 10
  // and pieces of 6 and 8 bytes, the second is cut to 4.
  am_->Segments(first);
  int64_t at = 0;
  for (const ByteView& v : first) {
    int64_t from = std::max<int64_t>(base_, at), to = std::min<int64_t>(n_, at + static_cast<int64_t>(v.size()));
    if (from < to) add(v.Sub(static_cast<size_t>(from - at), static_cast<size_t>(to - from)));
    at += static_cast<int64_t>(v.size());
  }
  if (bm_) bm_->Segments(out);
}

void MultiReader::Append(std::string_view bytes) {
  if (ab_) {
    if (bb_) {
      bb_ = BytesReader(Concat(*bb_->Data(), bytes));
    } else {
      ab_ = BytesReader(Concat(*ab_->Data(), bytes));
      // n_ has to grow with the list, or reads would still stop at the old boundary.
      n_ += static_cast<int64_t>(bytes.size());
    }
    return;
  }
  if (bm_) {
    bm_->Append(bytes);
  } else {
    am_->Append(bytes);
    n_ += static_cast<int64_t>(bytes.size());
  }
}

}  // namespace tarqo
