// The binary snapshot encoding: one JSON document stored so that any value
// inside it can be read in place.
//
// Every record begins with a type byte (RecordType in reader.h); arrays and
// objects carry tables of 4-byte big-endian offsets to their members, object
// names are sorted so a member is found by binary search, and repeated
// texts, numbers and object key lists are written once and referred to by
// offset. Offsets are absolute in one space (a snapshot, then any delta
// appended behind it) and signed 32-bit, so no record may start at or beyond
// 2 GiB; -1, -2 and -3 stand for null, false and true inside tables.
//
// The readers check every read against the bytes of the space: damaged or
// hostile input gives an error, never a read outside the space. Containers
// nest at most kMaxDepth levels through one reader chain, so a cycle of
// offsets ends in an error instead of running away.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/reader.h"
#include "json/sjson/sjson.h"
#include "json/value.h"
#include "utils/ferrors/result.h"
#include "utils/multi_reader.h"

namespace tarqo::json {

// The largest offset a record may start at.
inline constexpr int64_t kMaxRecordOffset = INT32_MAX;

// "json: offset beyond 2 GiB": an encoding or delta that would place a
// record where a signed 32-bit offset cannot reach.
const Error& ErrOffsetRange();

namespace detail {

// The bytes of a space as consecutive pieces, reached without a call into
// the space per read. A reader keeps the pieces it was made with; reads past
// them fall back to the space, which may have grown since.
class ByteSpace {
 public:
  explicit ByteSpace(std::shared_ptr<MultiReader> space);
  ByteSpace(std::shared_ptr<MultiReader> space, std::vector<ByteView> segments);

  int64_t Len() const { return len_; }
  // The first piece, where a snapshot without delta lies whole.
  const char* FirstData() const { return first_; }
  uint64_t FirstLen() const { return firstLen_; }
  // The last piece, where records appended to a space lie.
  const char* LastData() const { return last_; }
  int64_t LastStart() const { return lastStart_; }
  uint64_t LastLen() const { return lastLen_; }
  const std::shared_ptr<MultiReader>& Space() const { return space_; }
  const std::vector<ByteView>& Segments() const { return segs_; }

  // n bytes at off: a pointer into memory when they lie in one piece, else
  // copied into tmp. Null when the range passes the end (then *err tells
  // whether nothing or only a part was there: EOF or unexpected EOF).
  const char* Get(int64_t off, size_t n, std::string& tmp, Error* err) const {
    if (const char* p = Fast(off, n)) return p;
    return GetSlow(off, n, tmp, err);
  }
  // n bytes at off when they lie in the first or the last piece, else null.
  const char* Fast(int64_t off, size_t n) const {
    if (off >= 0 && static_cast<uint64_t>(off) + n <= firstLen_) return first_ + off;
    if (off >= lastStart_ && static_cast<uint64_t>(off - lastStart_) + n <= lastLen_) return last_ + (off - lastStart_);
    return nullptr;
  }

 private:
  const char* GetSlow(int64_t off, size_t n, std::string& tmp, Error* err) const;

  std::shared_ptr<MultiReader> space_;
  std::vector<ByteView> segs_;
  std::vector<int64_t> starts_;
  const char* first_ = nullptr;
  uint64_t firstLen_ = 0;
  const char* last_ = nullptr;
  int64_t lastStart_ = 0;
  uint64_t lastLen_ = 0;
  int64_t len_ = 0;
};

// Low-level reads of the encoding. Offsets are those of the data itself
// (readType and readByte read the byte at the offset).
Result<int> readByteSlow(const ByteSpace& s, int64_t offset);
Result<int32_t> readBE32Slow(const ByteSpace& s, int64_t offset);
inline Result<int> readByte(const ByteSpace& s, int64_t offset) {
  if (const char* p = s.Fast(offset, 1)) return static_cast<int>(static_cast<uint8_t>(*p));
  return readByteSlow(s, offset);
}
inline Result<int> readType(const ByteSpace& s, int64_t offset) { return readByte(s, offset); }
inline Result<int32_t> readBE32(const ByteSpace& s, int64_t offset) {
  if (const char* p = s.Fast(offset, 4)) {
    const auto* q = reinterpret_cast<const uint8_t*>(p);
    return static_cast<int32_t>((uint32_t(q[0]) << 24) | (uint32_t(q[1]) << 16) | (uint32_t(q[2]) << 8) | q[3]);
  }
  return readBE32Slow(s, offset);
}
Result<double> readFloat(const ByteSpace& s, int64_t offset);
// A uvarint / zig-zag varint at offset; *next receives the offset after it.
Result<uint64_t> readUvarint(const ByteSpace& s, int64_t offset, int64_t* next);
Result<int64_t> readVarintSlow(const ByteSpace& s, int64_t offset, int64_t* next);
inline Result<int64_t> readVarint(const ByteSpace& s, int64_t offset, int64_t* next) {
  // One-byte varints (most counts and lengths) without a call.
  if (const char* p = s.Fast(offset, 1); p && static_cast<uint8_t>(*p) < 0x80) {
    uint64_t u = static_cast<uint8_t>(*p);
    if (next) *next = offset + 1;
    return static_cast<int64_t>((u >> 1) ^ (0 - (u & 1)));
  }
  return readVarintSlow(s, offset, next);
}
// Length-prefixed bytes ("byte array ...") or text ("string ...") messages.
Result<std::string> readBytes(const ByteSpace& s, int64_t offset);
Result<std::string> readString(const ByteSpace& s, int64_t offset);
// The same without a copy when the bytes lie in one piece (else in tmp).
Result<std::string_view> readStringView(const ByteSpace& s, int64_t offset, std::string& tmp);
Result<std::string_view> readBytesView(const ByteSpace& s, int64_t offset, std::string& tmp);
// Bytewise order of the length-prefixed bytes at offset against key.
Result<int> compareBytes(const ByteSpace& s, int64_t offset, std::string_view key);

// The zig-zag varint at q, whose ten bytes are all readable: its length in
// bytes, or 0 when it runs past ten bytes or past 64 bits.
[[gnu::always_inline]] inline int ZigZagVarint(const uint8_t* q, int64_t* v) {
  uint64_t u = 0;
  for (int i = 0; i < 10; i++) {
    u |= uint64_t(q[i] & 0x7f) << (7 * i);
    if (q[i] < 0x80) {
      if (i == 9 && q[i] > 1) return 0;
      *v = static_cast<int64_t>((u >> 1) ^ (0 - (u & 1)));
      return i + 1;
    }
  }
  return 0;
}

// Reads for walkers over whole snapshots: inline, bounds-checked, without
// error values; each gives false when the bytes are not all there (or, for
// lengths, when they are negative).
class Cursor {
 public:
  explicit Cursor(const ByteSpace& s) : s_(s), first_(s.FirstData()), firstLen_(s.FirstLen()) {}

  [[gnu::always_inline]] bool Type(int64_t off, int* t) const {
    if (off >= 0 && static_cast<uint64_t>(off) < firstLen_) [[likely]] {
      *t = static_cast<uint8_t>(first_[off]);
      return true;
    }
    return TypeSlow(off, t);
  }
  [[gnu::always_inline]] bool BE32(int64_t off, int32_t* v) const {
    if (off >= 0 && static_cast<uint64_t>(off) + 4 <= firstLen_) [[likely]] {
      uint32_t u;
      std::memcpy(&u, first_ + off, 4);
      *v = static_cast<int32_t>(__builtin_bswap32(u));
      return true;
    }
    return BE32Slow(off, v);
  }
  // A zig-zag varint; *next is the offset after it.
  [[gnu::always_inline]] bool Varint(int64_t off, int64_t* v, int64_t* next) const {
    if (off >= 0 && static_cast<uint64_t>(off) < firstLen_) [[likely]] {
      const auto* q = reinterpret_cast<const uint8_t*>(first_ + off);
      // Counts and lengths below 64 take one byte.
      if (q[0] < 0x80) [[likely]] {
        *v = static_cast<int64_t>((q[0] >> 1) ^ (0 - (q[0] & 1)));
        *next = off + 1;
        return true;
      }
      if (static_cast<uint64_t>(off) + 10 <= firstLen_) {
        int n = ZigZagVarint(q, v);
        if (n == 0) return false;
        *next = off + n;
        return true;
      }
    }
    return VarintSlow(off, v, next);
  }
  // Length-prefixed bytes (a text, a name, a number or a blob).
  [[gnu::always_inline]] bool Text(int64_t off, std::string_view* out) const {
    // Below 64 bytes the length takes one byte (even: not negative).
    if (off >= 0 && static_cast<uint64_t>(off) < firstLen_) [[likely]] {
      uint8_t b = static_cast<uint8_t>(first_[off]);
      if (b < 0x80 && !(b & 1) && static_cast<uint64_t>(off) + 1 + (b >> 1) <= firstLen_) [[likely]] {
        *out = std::string_view(first_ + off + 1, b >> 1);
        return true;
      }
    }
    return TextSlow(off, out);
  }

 private:
  // Reads that reach past the first piece, and longer varints and texts.
  [[gnu::noinline]] bool TypeSlow(int64_t off, int* t) const;
  [[gnu::noinline]] bool BE32Slow(int64_t off, int32_t* v) const;
  [[gnu::noinline]] bool VarintSlow(int64_t off, int64_t* v, int64_t* next) const;
  [[gnu::noinline]] bool TextSlow(int64_t off, std::string_view* out) const;

  // The first piece (a snapshot) inline; the others through the space.
  const ByteSpace& s_;
  const char* first_;
  uint64_t firstLen_;
  mutable std::string tmp_;
};

}  // namespace detail

// The deepest nesting of containers that the readers open.
inline constexpr int kMaxSnapshotDepth = 10000;

// --- Writing -------------------------------------------------------------------

// Zig-zag varint; length-prefixed text and bytes.
void writeVarInt(int64_t value, std::string& buffer);
void writeString(std::string_view text, std::string& buffer);
void writeBytes(std::string_view bytes, std::string& buffer);
void appendBE32(std::string& buffer, int32_t v);
void putBE32(std::string& buffer, size_t at, int32_t v);

// The deduplication cache of one encoding run. Each Cache call returns the
// offset stored for an equal key, or stores the given one and returns it:
// the caller writes a record exactly when it gets its own offset back.
class encodingCache {
 public:
  int32_t CacheString(std::string_view text, int32_t offset) { return strings_.Cache(text, offset); }
  int32_t CacheNumber(std::string_view text, int32_t offset) { return numbers_.Cache(text, offset); }
  int32_t CacheObjectType(const std::vector<std::string_view>& names, int32_t offset);
  // names: every second entry of a compact binary JSON item list.
  int32_t CacheObjectTypeSJSON(const std::vector<std::string_view>& items, int32_t offset);
  // Forgets every entry, as a new cache, keeping small tables for reuse.
  void Reset();

 private:
  // Texts to offsets in one open-addressing table; the texts themselves
  // are kept back to back in one buffer. The hash only picks the slot:
  // a hit needs the same bytes.
  class textTable {
   public:
    int32_t Cache(std::string_view text, int32_t offset);
    void Reset();

   private:
    struct slot {
      uint32_t hash;
      int32_t offset;  // -1: empty
      uint32_t at;
      uint32_t len;
    };
    void grow();
    std::vector<slot> slots_;
    size_t used_ = 0;
    std::string texts_;
  };
  struct objectTypeEntry {
    std::vector<std::string> properties;
    int32_t offset;
  };
  int32_t cacheObjectType(uint32_t key, size_t n, const std::string_view* names, size_t stride, int32_t offset);

  std::unordered_map<uint32_t, std::vector<objectTypeEntry>> objectTypes_;
  textTable strings_;
  textTable numbers_;
};

inline encodingCache newEncodingCache() { return encodingCache(); }

// One object member handed to serializeObject.
struct objectEntry {
  std::string_view name;
  File value;
};

// Appends the encoding of value to buffer, whose first byte has offset base,
// and returns the value's offset (or an earlier record's, or -1, -2, -3 for
// null, false and true inside a container). An absent value is null.
Result<int32_t> serialize(const File& value, encodingCache& cache, std::string& buffer, int32_t base);
Result<int32_t> serialize(const sjson::Value& value, encodingCache& cache, std::string& buffer, int32_t base);
Result<int32_t> serializeString(std::string_view text, encodingCache& cache, std::string& buffer, int32_t base);
Result<int32_t> serializeBool(bool value, encodingCache& cache, std::string& buffer, int32_t base);
Result<int32_t> serializeNumber(std::string_view text, encodingCache& cache, std::string& buffer, int32_t base);
Result<int32_t> serializeArray(const std::vector<File>& elements, encodingCache& cache, std::string& buffer,
                               int32_t base);
// entries in ascending byte order of their names.
Result<int32_t> serializeObject(const std::vector<objectEntry>& entries, encodingCache& cache, std::string& buffer,
                                int32_t base);
Result<int32_t> serializeSJSONArray(sjson::Array& array, encodingCache& cache, std::string& buffer, int32_t base);
Result<int32_t> serializeSJSONObject(sjson::Object& object, encodingCache& cache, std::string& buffer,
                                     int32_t base);

class snapshotReader;

// Encodes a value into a new snapshot (base 0, a fresh cache).
Result<std::string> Marshal(const File& value);

struct Translation {
  std::shared_ptr<snapshotReader> reader;  // over a bytes-form space of the encoding
  int64_t length = 0;
};
Result<Translation> translate(const File& value);
Result<Translation> translate(const sjson::Value& value);

// --- Reading --------------------------------------------------------------------

namespace detail {

// The content reads shared by the snapshot readers.
template <class Base>
class SpaceReads : public Base {
 public:
  SpaceReads(std::shared_ptr<const ByteSpace> space, int depth) : space_(std::move(space)), depth_(depth) {}

  Result<std::shared_ptr<const arrayReader>> ReadArray(int64_t offset) const override;
  Result<std::string> ReadBytes(int64_t offset) const override { return readBytes(*space_, offset + 1); }
  Result<double> ReadFloat(int64_t offset) const override { return readFloat(*space_, offset + 1); }
  Result<std::shared_ptr<const objectReader>> ReadObject(int64_t offset) const override;
  Result<std::string> ReadString(int64_t offset) const override { return readString(*space_, offset + 1); }
  Result<std::string_view> ReadStringView(int64_t offset, std::string& tmp) const override {
    return readStringView(*space_, offset + 1, tmp);
  }
  Result<int> ReadType(int64_t offset) const override { return readType(*space_, offset); }
  Result<int64_t> ReadVarInt(int64_t offset) const override { return readVarint(*space_, offset + 1, nullptr); }
  Error WriteTo(ByteSink& w, int64_t* written) const override;

  // The space and its bytes.
  const std::shared_ptr<MultiReader>& Reader() const { return space_->Space(); }
  const ByteSpace& Bytes() const { return *space_; }
  const std::shared_ptr<const ByteSpace>& BytesPtr() const { return space_; }
  ReadAtResult ReadAt(std::span<char> p, int64_t offset) const { return space_->Space()->ReadAt(p, offset); }
  int Depth() const { return depth_; }

 protected:
  std::shared_ptr<const ByteSpace> space_;
  int depth_;
};

}  // namespace detail

// Reads records at any offset of a space.
class snapshotReader final : public detail::SpaceReads<contentReader> {
 public:
  using SpaceReads::SpaceReads;
};

class snapshotArrayReader final : public detail::SpaceReads<arrayReader> {
 public:
  snapshotArrayReader(std::shared_ptr<const detail::ByteSpace> space, int depth, int64_t n, int64_t offsets,
                      int64_t offset = -1)
      : SpaceReads(std::move(space), depth), n_(n), offsets_(offsets), offset_(offset) {}
  Result<int64_t> ArrayLen() const override { return n_; }
  Result<int64_t> ArrayValueOffset(int64_t index) const override;
  Error ForEachElement(int64_t from, int64_t n, const std::function<bool(int64_t)>& fn) const override;

  int64_t n() const { return n_; }
  // The record's offset.
  int64_t Offset() const { return offset_; }

 private:
  int64_t n_;
  int64_t offsets_;  // the element table
  int64_t offset_;
};

class snapshotObjectReader final : public detail::SpaceReads<objectReader> {
 public:
  snapshotObjectReader(std::shared_ptr<const detail::ByteSpace> space, int depth, int64_t n, int64_t noffsets,
                       int64_t voffsets, int64_t offset = -1)
      : SpaceReads(std::move(space), depth), n_(n), noffsets_(noffsets), voffsets_(voffsets), offset_(offset) {}
  // The record's offset.
  int64_t Offset() const { return offset_; }

  int64_t ObjectLen() const override { return n_; }
  Result<std::vector<std::string>> ObjectNames() const override;
  Result<std::optional<int64_t>> ObjectNameOffset(std::string_view name) const override;
  Result<std::optional<int64_t>> ObjectValueOffset(std::string_view name) const override;
  Result<ObjectOffsets> objectNameOffsetsValueOffsets() const override;
  Result<ObjectOffsets> objectNameValueOffsets() const override;
  Error ForEachMember(const std::function<bool(std::string_view, int64_t)>& fn) const override;

  // Member i by position: its name offset, its name (in tmp when it had to
  // be copied) and its value offset.
  Result<int64_t> NameOffsetAt(int64_t i) const;
  Result<std::string_view> NameAt(int64_t i, std::string& tmp) const;
  Result<int64_t> ValueOffsetAt(int64_t i) const;
  // The index of the member, or -1.
  Result<int64_t> objectNameIndex(std::string_view name) const;

 private:
  Result<ObjectOffsets> offsets(bool withNames) const;
  int64_t n_;
  int64_t noffsets_;
  int64_t voffsets_;
  int64_t offset_;
};

std::shared_ptr<snapshotReader> newSnapshotReader(std::shared_ptr<MultiReader> space);
Result<std::shared_ptr<snapshotArrayReader>> newSnapshotArrayReader(std::shared_ptr<MultiReader> space,
                                                                    int64_t offset);
Result<std::shared_ptr<snapshotObjectReader>> newSnapshotObjectReader(std::shared_ptr<MultiReader> space,
                                                                      int64_t offset);

namespace detail {
// Where a container's tables lie: n entries, the name (or element) table
// and the value table, checked to be within the space.
struct Tables {
  int64_t n = 0;
  int64_t names = 0;
  int64_t values = 0;
};
Result<Tables> arrayTables(const ByteSpace& s, int64_t offset);
// Types 8 and 9.
Result<Tables> objectTables(const ByteSpace& s, int64_t offset);
// The same over bytes already gathered, at a nesting depth.
Result<std::shared_ptr<snapshotArrayReader>> openSnapshotArray(std::shared_ptr<const ByteSpace> s, int64_t offset,
                                                               int depth);
Result<std::shared_ptr<snapshotObjectReader>> openSnapshotObject(std::shared_ptr<const ByteSpace> s,
                                                                 int64_t offset, int depth);
// "json: nesting too deep" when depth passes kMaxSnapshotDepth.
Error CheckDepth(int depth);
}  // namespace detail

// Sequential reads over a space (Go's binaryReader).
class binaryReader {
 public:
  binaryReader(std::shared_ptr<MultiReader> source, int64_t offset);
  // Reads up to p.size() bytes and advances by the count read.
  ReadAtResult Read(std::span<char> p);
  Result<uint8_t> ReadByte();
  int64_t Offset() const { return offset_; }
  Result<uint64_t> ReadUvarint();
  Result<int64_t> ReadVarint();

 private:
  detail::ByteSpace space_;
  int64_t offset_;
};
inline binaryReader newBinaryReader(std::shared_ptr<MultiReader> source, int64_t offset) {
  return binaryReader(std::move(source), offset);
}

// The error of a varint longer than 64 bits.
const Error& ErrVarintOverflow();

// The snapshot's root value as a view (-1 when the space is empty).
Result<File> OpenSnapshot(std::shared_ptr<MultiReader> space);

}  // namespace tarqo::json
