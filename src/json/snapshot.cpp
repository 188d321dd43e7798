/*
 * Turns values into a compact binary form and reads that form back in place. A record is a type
 * byte with its data; arrays and objects hold tables of 4-byte big-endian offsets, so a value can
 * be reached without reading its siblings. Writing goes from the serialize functions through one
 * encoder per kind of value into encWalk, which fills the offset tables as the values get their
 * places, while encodingCache lets equal strings, numbers and member name lists share one record.
 * Reading goes through ByteSpace, which gives contiguous bytes out of a buffer in pieces, to the
 * readers, which check a container's tables when they open it. A count kept per thread and a depth
 * limit bound the work that shared or deeply nested records can cause.
 */
#include "json/snapshot.h"

#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "json/internal.h"
#include "json/number.h"
#include "json/stored.h"
#include "utils/ferrors/ferrors.h"
#include "utils/io.h"
#include "utils/sprintf.h"

namespace tarqo::json {

// The error is allocated once and not freed, so the reference stays valid even while other statics
// are destroyed at exit.
const Error& ErrOffsetRange() {
  static const Error* e = new Error(Error::New("json: offset beyond 2 GiB"));
  return *e;
}

const Error& ErrVarintOverflow() {
  static const Error* e = new Error(Error::New("binary: varint overflows a 64-bit integer"));
  return *e;
}

namespace detail {

// A depth equal to kMaxSnapshotDepth still passes. The outermost container has depth 1, so the
// limit is the number of containers that may lie inside one another.
Error CheckDepth(int depth) {
  if (depth > kMaxSnapshotDepth) return Error::New("json: nesting too deep");
  return Error();
}

namespace {
// The running count of one thread: used grows by the members of each opened container plus one,
// and len is the largest byte length reported so far.
struct Budget {
  bool open = false;
  int64_t used = 0;
  int64_t len = 0;
};
constinit thread_local Budget tlsBudget;
}  // namespace

// Only the outermost ReadBudget on a thread resets the count and closes it again. One created
// inside it changes nothing, so nested operations draw on the same allowance.
ReadBudget::ReadBudget() : outer_(!tlsBudget.open) {
  if (outer_) tlsBudget = Budget{true, 0, 0};
}

ReadBudget::~ReadBudget() {
  if (outer_) tlsBudget.open = false;
}

// Charges the opening of a container with n members in a space of len bytes. With no ReadBudget
// alive on this thread nothing is counted and the call succeeds.
Error ChargeVisits(int64_t n, int64_t len) {
  Budget& b = tlsBudget;
  if (!b.open) return Error();
  // The extra one makes empty containers cost something too; otherwise a huge number of references
  // to an empty array would be free.
  b.used += n + 1;
  if (len > b.len) b.len = len;
  // Both conditions must hold: small inputs may use up to kVisitsFloor whatever their length, and
  // beyond it the allowance grows with the bytes. Dividing used, rather than multiplying len,
  // cannot overflow.
  if (b.used > kVisitsFloor && b.used / kVisitsPerByte > b.len) {
    static const Error* e = new Error(Error::New("json: shared values expand too far"));
    return *e;
  }
  return Error();
}

namespace {

std::vector<ByteView> SegmentsOf(const MultiReader& m) {
  std::vector<ByteView> segs;
  m.Segments(segs);
  return segs;
}

}  // namespace

// space is copied and not moved here, because the second argument dereferences it and the order in
// which arguments are evaluated is not fixed.
ByteSpace::ByteSpace(std::shared_ptr<MultiReader> space) : ByteSpace(space, SegmentsOf(*space)) {}

// Records where each piece starts, for the binary search in GetSlow: pieces of 5, 3 and 7 bytes
// give starts 0, 5, 8 and a length of 15. The first and last pieces are also kept apart, so that
// they can be tested without a search.
ByteSpace::ByteSpace(std::shared_ptr<MultiReader> space, std::vector<ByteView> segments)
    : space_(std::move(space)), segs_(std::move(segments)) {
  starts_.reserve(segs_.size());
  for (const ByteView& v : segs_) {
    starts_.push_back(len_);
    len_ += static_cast<int64_t>(v.size());
  }
  if (!segs_.empty()) {
    first_ = segs_[0].data();
    firstLen_ = segs_[0].size();
    last_ = segs_.back().data();
    lastLen_ = segs_.back().size();
    lastStart_ = starts_.back();
  }
}

// Gives a pointer to n contiguous bytes at off: into the piece itself when they lie in one, else
// to a copy in tmp. The result may therefore depend on tmp, which must stay alive and unchanged
// while it is used. Null means failure, with the reason in err if the caller passed one.
const char* ByteSpace::GetSlow(int64_t off, size_t n, std::string& tmp, Error* err) const {
  if (off < 0) {
    if (err) *err = ErrEOF();
    return nullptr;
  }
  if (static_cast<uint64_t>(off) + n > static_cast<uint64_t>(len_)) {
    // The space may have grown since these pieces were taken.
    if (space_ && space_->Len() > len_ && n <= static_cast<uint64_t>(space_->Len() - std::min(off, space_->Len()))) {
      // The bytes are copied into tmp because b ends with this block.
      auto b = space_->Bytes(off, static_cast<int64_t>(n));
      if (b.ok()) {
        tmp.assign(b->view());
        return tmp.data();
      }
    }
    // A read that starts at or after the end is a plain end of data; one that starts inside and is
    // cut off is unexpected. With 10 bytes, offset 10 gives the first and 4 bytes at offset 8 the
    // second.
    if (err) *err = off >= len_ ? ErrEOF() : ErrUnexpectedEOF();
    return nullptr;
  }
  // Null would mean failure, so an empty read gives some non-null pointer even when there are no
  // pieces.
  if (n == 0) return first_ ? first_ : "";
  // The piece that holds off.
  size_t i = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), off) - starts_.begin()) - 1;
  // The search finds the first start beyond off, and the piece before it holds off. With starts 0,
  // 5, 8 and off 6 it finds index 2, so i is 1 and in is 1. Among pieces with the same start it
  // picks the last, which skips empty ones.
  int64_t in = off - starts_[i];
  if (static_cast<uint64_t>(in) + n <= segs_[i].size()) return segs_[i].data() + in;
  tmp.resize(n);
  size_t got = 0;
  // The range crosses pieces. The length check above guarantees that the pieces from i on hold n
  // bytes, so i cannot run past the end. With pieces of 5 and 3 bytes, 4 bytes at offset 3 are
  // taken as 2 and 2.
  while (got < n) {
    size_t take = std::min(n - got, segs_[i].size() - static_cast<size_t>(in));
    std::memcpy(tmp.data() + got, segs_[i].data() + in, take);
    got += take;
    i++;
    in = 0;
  }
  return tmp.data();
}

Result<int> readByteSlow(const ByteSpace& s, int64_t offset) {
  std::string tmp;
  Error err;
  const char* p = s.Get(offset, 1, tmp, &err);
  if (!p) return err;
  // The step through uint8_t keeps the result in 0 to 255; a plain char may be signed and would
  // turn FF into -1.
  return static_cast<int>(static_cast<uint8_t>(*p));
}

// Four bytes, highest first: 00 00 01 02 gives 258. A set top bit gives a negative number, which
// is how the codes for constants in offset tables come back.
Result<int32_t> readBE32Slow(const ByteSpace& s, int64_t offset) {
  std::string tmp;
  Error err;
  const char* p = s.Get(offset, 4, tmp, &err);
  if (!p) return err;
  uint32_t v = (uint32_t(uint8_t(p[0])) << 24) | (uint32_t(uint8_t(p[1])) << 16) | (uint32_t(uint8_t(p[2])) << 8) |
               uint32_t(uint8_t(p[3]));
  return static_cast<int32_t>(v);
}

// The eight bytes are the bit pattern of the double, highest byte first: 3F F0 followed by six
// zero bytes gives 1.0.
Result<double> readFloat(const ByteSpace& s, int64_t offset) {
  std::string tmp;
  Error err;
  const char* p = s.Get(offset, 8, tmp, &err);
  if (!p) return err;
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | uint8_t(p[i]);
  return std::bit_cast<double>(v);
}

// Decodes groups of seven bits, lowest first, where a set top bit means that more follow: AC 02
// gives 0x2C + (2 << 7) = 300. next may be null and is written only on success, so a caller can
// pass its own position and keep it on failure.
Result<uint64_t> readUvarint(const ByteSpace& s, int64_t offset, int64_t* next) {
  uint64_t x = 0;
  unsigned shift = 0;
  // Ten bytes in one piece: decoded in place.
  if (const char* q = s.Fast(offset, 10)) {
    for (int i = 0; i < 10; i++) {
      uint8_t b = static_cast<uint8_t>(q[i]);
      if (b < 0x80) {
        // Nine bytes carry 63 bits, so the tenth has room for bit 63 alone; anything above 1 would
        // not fit in 64 bits.
        if (i == 9 && b > 1) return ErrVarintOverflow();
        if (next) *next = offset + i + 1;
        return x | uint64_t(b) << shift;
      }
      x |= uint64_t(b & 0x7f) << shift;
      shift += 7;
    }
    return ErrVarintOverflow();
  }
  std::string tmp;
  // Near the end of the space or across pieces the bytes are fetched one by one, because a valid
  // number may be shorter than the ten bytes asked for above.
  for (int i = 0; i < 10; i++) {
    Error err;
    const char* p = s.Get(offset + i, 1, tmp, &err);
    // Running out after the first byte means a truncated number. At the first byte the plain end
    // of data is kept, so a caller can tell that nothing was there.
    if (!p) return i > 0 && Is(err, ErrEOF()) ? ErrUnexpectedEOF() : err;
    uint8_t b = static_cast<uint8_t>(*p);
    if (b < 0x80) {
      if (i == 9 && b > 1) return ErrVarintOverflow();
      if (next) *next = offset + i + 1;
      return x | uint64_t(b) << shift;
    }
    x |= uint64_t(b & 0x7f) << shift;
    shift += 7;
  }
  return ErrVarintOverflow();
}

Result<int64_t> readVarintSlow(const ByteSpace& s, int64_t offset, int64_t* next) {
  TARQO_ASSIGN_OR_RETURN(uint64_t u, readUvarint(s, offset, next));
  // The lowest bit is the sign: 4 gives 2, and 3 gives 1 with all bits flipped, which is -2. It
  // undoes the mapping in writeVarInt.
  return static_cast<int64_t>((u >> 1) ^ (0 - (u & 1)));
}

namespace {

// The error texts of one kind of length-prefixed data; notRead wraps the cause.
struct LenMsgs {
  const char* invalid;
  const char* notRead;
};
constexpr LenMsgs kStringMsgs{"string length invalid", "string not read: %w"};
constexpr LenMsgs kBytesMsgs{"byte array length invalid", "byte array not read: %w"};

// Reads a signed varint length and then that many bytes. The view points into the space or into
// tmp, so both must outlive it and tmp must not be reused before it is done with.
Result<std::string_view> readPrefixed(const ByteSpace& s, int64_t offset, std::string& tmp, const LenMsgs& m) {
  int64_t at = 0;
  auto n = readVarint(s, offset, &at);
  if (!n.ok()) return Errorf(m.notRead, n.error());
  if (*n < 0) return Error::New(m.invalid);
  // No bytes are fetched for length zero, so an empty text may be the last thing in the space.
  if (*n == 0) return std::string_view();
  Error err;
  const char* p = s.Get(at, static_cast<size_t>(*n), tmp, &err);
  if (!p) return Errorf(m.notRead, err);
  return std::string_view(p, static_cast<size_t>(*n));
}

}  // namespace

Result<std::string_view> readStringView(const ByteSpace& s, int64_t offset, std::string& tmp) {
  return readPrefixed(s, offset, tmp, kStringMsgs);
}

Result<std::string_view> readBytesView(const ByteSpace& s, int64_t offset, std::string& tmp) {
  return readPrefixed(s, offset, tmp, kBytesMsgs);
}

// The view may point into the local tmp, so the text is copied before returning.
Result<std::string> readString(const ByteSpace& s, int64_t offset) {
  std::string tmp;
  TARQO_ASSIGN_OR_RETURN(std::string_view v, readPrefixed(s, offset, tmp, kStringMsgs));
  return std::string(v);
}

Result<std::string> readBytes(const ByteSpace& s, int64_t offset) {
  std::string tmp;
  TARQO_ASSIGN_OR_RETURN(std::string_view v, readPrefixed(s, offset, tmp, kBytesMsgs));
  return std::string(v);
}

// Gives -1 when the stored bytes sort before key, 0 when equal and 1 when after. Bytes compare as
// unsigned, the order in which object names have to be stored.
Result<int> compareBytes(const ByteSpace& s, int64_t offset, std::string_view key) {
  std::string tmp;
  TARQO_ASSIGN_OR_RETURN(std::string_view v, readPrefixed(s, offset, tmp, kBytesMsgs));
  int c = v.compare(key);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The Cursor reads report failure as false and drop the error. A caller that needs the reason
// repeats the read through the checked functions, as ForEachElement does.
bool Cursor::TypeSlow(int64_t off, int* t) const {
  if (const char* p = s_.Fast(off, 1)) {
    *t = static_cast<uint8_t>(*p);
    return true;
  }
  auto r = readType(s_, off);
  if (!r.ok()) return false;
  *t = *r;
  return true;
}

bool Cursor::BE32Slow(int64_t off, int32_t* v) const {
  auto r = readBE32(s_, off);  // inline for the last piece
  if (!r.ok()) return false;
  *v = *r;
  return true;
}

bool Cursor::VarintSlow(int64_t off, int64_t* v, int64_t* next) const {
  // Ten bytes are the longest a varint can be, so decoding needs no bounds checks once they lie in
  // one piece.
  if (const char* p = s_.Fast(off, 10)) {
    int n = ZigZagVarint(reinterpret_cast<const uint8_t*>(p), v);
    if (n == 0) return false;
    *next = off + n;
    return true;
  }
  auto r = readVarint(s_, off, next);
  if (!r.ok()) return false;
  *v = *r;
  return true;
}

// A text that crosses pieces is assembled in tmp_, and the next such text overwrites it, so out
// has to be used or copied before then.
bool Cursor::TextSlow(int64_t off, std::string_view* out) const {
  int64_t len, at;
  if (VarintSlow(off, &len, &at) && len >= 0) {
    if (const char* p = s_.Fast(at, static_cast<size_t>(len))) {
      *out = std::string_view(p, static_cast<size_t>(len));
      return true;
    }
  }
  // Reached when the text is not in one piece and also when its length is bad; the checked read
  // joins the first and rejects the second.
  auto r = readBytesView(s_, off, tmp_);
  if (!r.ok()) return false;
  *out = *r;
  return true;
}

}  // namespace detail

using detail::ByteSpace;

// --- Writing -----------------------------------------------------------------------

namespace {

// The counterpart of readUvarint: 300 is written as AC 02. Ten groups of seven bits cover all 64
// bits, so tmp cannot overflow.
void writeUvarint(uint64_t v, std::string& buf) {
  char tmp[10];
  int n = 0;
  while (v >= 0x80) {
    tmp[n++] = static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  tmp[n++] = static_cast<char>(v);
  buf.append(tmp, static_cast<size_t>(n));
}

}  // namespace

// Moves the sign into the lowest bit so that small negative numbers stay short: 3 becomes 6 and -3
// becomes 5. The left shift is done unsigned, where losing the top bit is well defined.
void writeVarInt(int64_t value, std::string& buffer) {
  writeUvarint((static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63), buffer);
}

// The length is a signed varint, so "abc" is written as 06 61 62 63; readPrefixed expects exactly
// this.
void writeString(std::string_view text, std::string& buffer) {
  writeVarInt(static_cast<int64_t>(text.size()), buffer);
  buffer.append(text);
}

void writeBytes(std::string_view bytes, std::string& buffer) { writeString(bytes, buffer); }

void appendBE32(std::string& buffer, int32_t v) {
  char b[4];
  uint32_t u = static_cast<uint32_t>(v);
  b[0] = static_cast<char>(u >> 24);
  b[1] = static_cast<char>(u >> 16);
  b[2] = static_cast<char>(u >> 8);
  b[3] = static_cast<char>(u);
  buffer.append(b, 4);
}

// Overwrites four bytes that must already be in the buffer. at is an index into the buffer, while
// v is usually an offset that includes the base.
void putBE32(std::string& buffer, size_t at, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  buffer[at] = static_cast<char>(u >> 24);
  buffer[at + 1] = static_cast<char>(u >> 16);
  buffer[at + 2] = static_cast<char>(u >> 8);
  buffer[at + 3] = static_cast<char>(u);
}

namespace {

uint32_t Hash32(std::string_view s) { return XXH32(s.data(), s.size(), 0); }

}  // namespace

// Looks text up and gives the offset of its earlier record, or enters it under offset and gives
// that back. Callers tell the cases apart by comparing the result with offset, and on a match must
// write the record there. offset must not be negative, since a negative one marks a free slot.
int32_t encodingCache::textTable::Cache(std::string_view text, int32_t offset) {
  // At most half of the slots are in use, so the probing below always meets a free one. With 64
  // slots the table grows before the 33rd text is entered; a table without slots grows at the
  // first call.
  if ((used_ + 1) * 2 > slots_.size()) grow();
  uint32_t h = Hash32(text);
  size_t mask = slots_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    slot& sl = slots_[i];
    if (sl.offset < 0) {
      // The text is remembered by its position in texts_, not by pointer, because appending may
      // move the storage.
      sl = slot{h, offset, static_cast<uint32_t>(texts_.size()), static_cast<uint32_t>(text.size())};
      texts_.append(text);
      used_++;
      return offset;
    }
    // Different texts can share a hash, so the bytes decide. Comparing hash and length first
    // avoids most of those comparisons.
    if (sl.hash == h && sl.len == text.size() && std::memcmp(texts_.data() + sl.at, text.data(), text.size()) == 0) {
      return sl.offset;
    }
  }
}

void encodingCache::textTable::Reset() {
  // A table grown large for one run is not kept for the next.
  if (slots_.size() > 1024) {
    slots_ = {};
    texts_ = {};
  } else {
    std::fill(slots_.begin(), slots_.end(), slot{0, -1, 0, 0});
    texts_.clear();
  }
  used_ = 0;
}

// Cached offsets mean something only in the byte space they were given out for; used in another
// one they would point at unrelated bytes.
void encodingCache::Reset() {
  objectTypes_.clear();
  strings_.Reset();
  numbers_.Reset();
}

// Sizes are 64 and its doublings, a power of two, which the masking of hashes relies on. The texts
// stay where they are and used_ does not change.
void encodingCache::textTable::grow() {
  std::vector<slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 64 : old.size() * 2, slot{0, -1, 0, 0});
  size_t mask = slots_.size() - 1;
  for (const slot& sl : old) {
    if (sl.offset < 0) continue;
    // The stored hash is placed anew under the wider mask: hash 100 sits at 36 of 64 slots and at
    // 100 of 128. No texts are compared, since the entries are already distinct.
    size_t i = sl.hash & mask;
    while (slots_[i].offset >= 0) i = (i + 1) & mask;
    slots_[i] = sl;
  }
}

// Finds an equal list of names in the bucket of key or adds this one, with the same convention for
// the result as textTable::Cache. stride is the distance between names, so a flat list of names
// and values can be used without copying it.
int32_t encodingCache::cacheObjectType(uint32_t key, size_t n, const std::string_view* names, size_t stride,
                                       int32_t offset) {
  auto& bucket = objectTypes_[key];
  for (const objectTypeEntry& e : bucket) {
    if (e.properties.size() != n) continue;
    bool same = true;
    // Names are compared in order. The key is a sum, so a,b and b,a land in the same bucket and
    // must be told apart here.
    for (size_t i = 0; i < n && same; i++) same = e.properties[i] == names[i * stride];
    if (same) return e.offset;
  }
  objectTypeEntry e{{}, offset};
  e.properties.reserve(n);
  // The names are copied, because the caller's views may end long before the cache does.
  for (size_t i = 0; i < n; i++) e.properties.emplace_back(names[i * stride]);
  bucket.push_back(std::move(e));
  return offset;
}

int32_t encodingCache::CacheObjectType(const std::vector<std::string_view>& names, int32_t offset) {
  uint32_t key = 0;
  for (std::string_view n : names) key += Hash32(n);
  return cacheObjectType(key, names.size(), names.data(), 1, offset);
}

// items alternates name and value frame, so only even positions are hashed and compared. The key
// is formed as in CacheObjectType, so both share entries for equal name lists.
int32_t encodingCache::CacheObjectTypeSJSON(const std::vector<std::string_view>& items, int32_t offset) {
  uint32_t key = 0;
  size_t n = items.size() / 2;
  for (size_t i = 0; i < n; i++) key += Hash32(items[2 * i]);
  return cacheObjectType(key, n, items.data(), 2, offset);
}

namespace {

// A container whose header is written and whose values are not yet all:
// valueAt(i) encodes value i, or writes the header of a container and leaves
// it in Enc::opened for the walk to fill.
struct Open {
  // The offset of the container's record, base included; it goes into the parent's table once the
  // container is complete.
  int32_t pos;
  // The index in the buffer of the first value slot, base not included. With base 100, an array of
  // two at the start of the buffer has pos 100 and slots 2, after its type byte and count.
  size_t slots;
  size_t n;
  size_t next = 0;
  // Runs after the function that made it has returned, so it has to own what it captures or refer
  // to something that outlives the walk.
  std::function<Result<int32_t>(size_t)> valueAt;
};

// One encoding call: the buffer, its base and the nesting depth.
struct Enc {
  Enc(encodingCache& c, std::string& b, int32_t base) : cache(c), buf(b), base(base) {}
  encodingCache& cache;
  std::string& buf;
  // The offset of the buffer's first byte in the whole byte space. Offsets in records include it,
  // indexes into buf do not.
  int32_t base;
  int depth = 0;  // of the containers open
  std::optional<Open> opened;  // the container an encoding call just opened
  // Name lists reused per nesting level (a deque: growing it moves none).
  std::deque<std::vector<std::string_view>> names;

  // Gives an emptied list for one level. The next object opened at that level overwrites it, so a
  // list is good for writing a header and not for later use in valueAt.
  std::vector<std::string_view>& NamesAt(int level) {
    if (names.size() <= static_cast<size_t>(level)) names.resize(static_cast<size_t>(level) + 1);
    names[static_cast<size_t>(level)].clear();
    return names[static_cast<size_t>(level)];
  }

  // The offset of the next byte, or an error beyond 2 GiB.
  Result<int32_t> Pos() const {
    // Computed in 64 bits, so that the limit is tested before the value is narrowed.
    int64_t p = int64_t(base) + static_cast<int64_t>(buf.size());
    if (p > kMaxRecordOffset) return ErrOffsetRange();
    return static_cast<int32_t>(p);
  }
};

Result<int32_t> encValue(Enc& e, const File& v);
Result<int32_t> encSJSON(Enc& e, const sjson::Value& v);

// Constants take no bytes inside a container: their table slot holds a negative code, which no
// real offset can be. At the very start of the space there is no slot to hold it, so the type byte
// is written: [null] stores -1 in its table, while null alone becomes a one-byte record.
Result<int32_t> encConst(Enc& e, uint8_t type, int32_t inlineCode) {
  TARQO_ASSIGN_OR_RETURN(int32_t pos, e.Pos());
  if (pos > e.base) return inlineCode;
  e.buf.push_back(static_cast<char>(type));
  return pos;
}

// Accepts a text only if printing its integer gives the same text again. "42" passes; "007" fails,
// since storing it as a number would lose its zeros.
bool CanonicalInt(std::string_view text, int64_t* v) {
  auto p = ParseInt64(text);
  if (!p) return false;
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, *p);
  if (std::string_view(buf, static_cast<size_t>(r.ptr - buf)) != text) return false;
  *v = *p;
  return true;
}

Result<int32_t> encString(Enc& e, std::string_view text) {
  TARQO_ASSIGN_OR_RETURN(int32_t pos, e.Pos());
  // The cache already holds pos as the place of this text, so the record has to be written at
  // once, with nothing appended in between.
  int32_t cached = e.cache.CacheString(text, pos);
  if (cached != pos) return cached;
  int64_t iv;
  // Texts that are canonical integers are stored as a varint: "42" takes the type byte and 54.
  if (CanonicalInt(text, &iv)) {
    e.buf.push_back(static_cast<char>(kRecStringInt));
    writeVarInt(iv, e.buf);
  } else {
    e.buf.push_back(static_cast<char>(kRecString));
    writeString(text, e.buf);
  }
  return pos;
}

// Number texts are cached apart from strings, because 1 and "1" need records of different types.
// The text is kept as given, so 1 and 1.0 remain distinct.
Result<int32_t> encNumber(Enc& e, std::string_view text) {
  TARQO_ASSIGN_OR_RETURN(int32_t pos, e.Pos());
  int32_t cached = e.cache.CacheNumber(text, pos);
  if (cached != pos) return cached;
  e.buf.push_back(static_cast<char>(kRecNumber));
  writeString(text, e.buf);
  return pos;
}

// Blobs do not go through the cache, so equal ones are written once each.
Result<int32_t> encBlob(Enc& e, std::string_view bytes) {
  TARQO_ASSIGN_OR_RETURN(int32_t pos, e.Pos());
  e.buf.push_back(static_cast<char>(kRecBlob));
  writeBytes(bytes, e.buf);
  return pos;
}

// Writes n zeroed slots; gives the buffer index of the first.
size_t reserveTables(Enc& e, size_t slots) {
  // An index survives the growth of the buffer where a pointer would not. The zeros are
  // placeholders until putBE32 fills each slot.
  size_t at = e.buf.size();
  e.buf.append(slots * 4, '\0');
  return at;
}

// Containers are written as a walk with a stack of open ones, not by recursion,
// so that the deepest document fits a small thread stack.
Result<int32_t> encWalk(Enc& e, Result<int32_t> first) {
  std::vector<Open> open;
  Result<int32_t> r = std::move(first);
  // Each round handles one result r. For [[1],2] the outer array is opened, then the inner one;
  // the offset of 1 goes into the inner table, which completes it, so the inner offset goes into
  // slot 0 of the outer table, and valueAt(1) then encodes 2.
  for (;;) {
    if (!r.ok()) return r;
    int32_t off = *r;
    // Set means that r is the offset of a header whose values are still to come. The slot in the
    // parent is filled later, when this container is closed.
    if (e.opened) {
      open.push_back(std::move(*e.opened));
      e.opened.reset();
      e.depth++;
    } else {
      // With nothing open, r is the root itself: a scalar, an earlier record or an empty
      // container.
      if (open.empty()) return off;
      putBE32(e.buf, open.back().slots + 4 * open.back().next++, off);
    }
    // A loop, because the last value of one container may also complete its parent: in [[[1]]] the
    // offset of 1 closes all three.
    while (open.back().next == open.back().n) {
      off = open.back().pos;
      open.pop_back();
      e.depth--;
      if (open.empty()) return off;
      putBE32(e.buf, open.back().slots + 4 * open.back().next++, off);
    }
    // The function runs from inside the vector, so it must not add to open, which could move it
    // while it runs. A container it opens is handed over through e.opened and pushed in the next
    // round.
    r = open.back().valueAt(open.back().next);
  }
}

// An empty container is complete with its header: e.opened stays unset and encWalk takes it as a
// finished value. There is one place for an opened container, so an encoding step may open at most
// one.
Result<int32_t> openContainer(Enc& e, int32_t pos, size_t slots, size_t n,
                              std::function<Result<int32_t>(size_t)> valueAt) {
  if (n > 0) e.opened = Open{pos, slots, n, 0, std::move(valueAt)};
  return pos;
}

Result<int32_t> encArray(Enc& e, size_t n, std::function<Result<int32_t>(size_t)> valueAt) {
  TARQO_ASSIGN_OR_RETURN(int32_t pos, e.Pos());
  // e.depth counts the containers already open, so this one would be one deeper. The check comes
  // before the first byte is written.
  TARQO_RETURN_IF_ERROR(detail::CheckDepth(e.depth + 1));
  e.buf.push_back(static_cast<char>(kRecArray));
  writeVarInt(static_cast<int64_t>(n), e.buf);
  // The table follows the count directly: three elements take a type byte, 06 and twelve bytes of
  // slots.
  size_t table = reserveTables(e, n);
  return openContainer(e, pos, table, n, std::move(valueAt));
}

// names: the member names in ascending byte order; valueAt(i) encodes the
// value of member i.
Result<int32_t> encObject(Enc& e, const std::vector<std::string_view>& names, int32_t cachedType,
                          std::function<Result<int32_t>(size_t)> valueAt) {
  TARQO_ASSIGN_OR_RETURN(int32_t pos, e.Pos());
  TARQO_RETURN_IF_ERROR(detail::CheckDepth(e.depth + 1));
  size_t n = names.size();
  size_t values;
  // cachedType equal to pos means that this list of names is new, so the full form is written here
  // for later objects to refer to. The caller must have obtained it at the current position, with
  // nothing appended since.
  if (cachedType == pos) {
    e.buf.push_back(static_cast<char>(kRecObject));
    writeVarInt(static_cast<int64_t>(n), e.buf);
    size_t nameTable = reserveTables(e, 2 * n);
    // The name table comes first, then the value table, then the names. With two members at index
    // 0 the tables start at 2 and 10 and the first name at 18.
    values = nameTable + 4 * n;
    for (size_t i = 0; i < n; i++) {
      TARQO_ASSIGN_OR_RETURN(int32_t at, e.Pos());
      putBE32(e.buf, nameTable + 4 * i, at);
      // Names are bare length-prefixed texts without a type byte, unlike string values, and do not
      // go through the string cache.
      writeString(names[i], e.buf);
    }
  } else {
    // The thin form keeps just its own value offsets and takes names and count from the full
    // object at cachedType. Its table starts five bytes in, where objectTables looks for it.
    e.buf.push_back(static_cast<char>(kRecThinObject));
    appendBE32(e.buf, cachedType);
    values = reserveTables(e, n);
  }
  return openContainer(e, pos, values, n, std::move(valueAt));
}

// Copies a stored value of our own readers straight from its bytes. The
// values of an open container outlive this call: src is shared with them.
Result<int32_t> encStored(Enc& e, const std::shared_ptr<const detail::Src>& src, int64_t off, bool element) {
  // Records are decoded and written anew instead of being copied as raw bytes, because the offsets
  // in them hold only in the space they came from.
  TARQO_ASSIGN_OR_RETURN(int t, src->Type(off));
  std::string tmp;
  switch (t) {
    case kRecNull: return encConst(e, kRecNull, -1);
    case kRecFalse: return encConst(e, kRecFalse, -2);
    case kRecTrue: return encConst(e, kRecTrue, -3);
    case kRecString: {
      // The text may lie in tmp, which lives until encString has copied it into the buffer.
      TARQO_ASSIGN_OR_RETURN(std::string_view text, src->Text(off, false, tmp));
      return encString(e, text);
    }
    case kRecStringInt: {
      // The integer is turned back into its decimal text, so that it shares the cache with equal
      // strings from other sources.
      TARQO_ASSIGN_OR_RETURN(int64_t v, src->Int(off));
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v);
      return encString(e, std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
    }
    case kRecNumber: {
      TARQO_ASSIGN_OR_RETURN(std::string_view text, src->Text(off, false, tmp));
      return encNumber(e, text);
    }
    case kRecBlob: {
      // Array elements are JSON values: a blob is stored as null.
      if (element) return encConst(e, kRecNull, -1);
      TARQO_ASSIGN_OR_RETURN(std::string_view bytes, src->Text(off, true, tmp));
      return encBlob(e, bytes);
    }
    case kRecArray: {
      std::vector<int64_t> elems;
      TARQO_RETURN_IF_ERROR(src->Elements(off, elems));
      size_t n = elems.size();
      // The closure owns the element offsets and a share of src, since it runs after this call has
      // returned.
      return encArray(e, n, [&e, src, elems = std::move(elems)](size_t i) { return encStored(e, src, elems[i], true); });
    }
    case kRecObject:
    case kRecThinObject:
    case kRecDeltaObject: {
      // All three object forms come out as a full or a thin record here. The member list is
      // shared, because the closure needs its value offsets after this call.
      auto m = std::make_shared<detail::Src::Members>();
      TARQO_RETURN_IF_ERROR(src->Object(off, *m));
      TARQO_ASSIGN_OR_RETURN(int32_t pos, e.Pos());
      int32_t cached = e.cache.CacheObjectType(m->names, pos);
      return encObject(e, m->names, cached,
                       [&e, src, m](size_t i) { return encStored(e, src, m->valueOffsets[i], false); });
    }
    default: return Error::New("json: corrupted binary");
  }
}

// A stored value met inside a value: src shares the reader of keep, which holds the bytes.
Result<int32_t> encLocated(Enc& e, const detail::StoredAt& at, bool element, File keep) {
  // Keeps a value and a reader over its bytes together. keep is declared first and so destroyed
  // last, after src, which refers to those bytes.
  struct Held {
    Held(File k, const detail::StoredAt& at) : keep(std::move(k)), src(*at.bytes, at.layer) {}
    File keep;
    detail::Src src;
  };
  auto held = std::make_shared<Held>(std::move(keep), at);
  // This pointer leads to src but owns the whole Held, so a closure that keeps it also keeps the
  // File alive.
  return encStored(e, std::shared_ptr<const detail::Src>(held, &held->src), at.offset, element);
}

Result<int32_t> encEntries(Enc& e, std::shared_ptr<const std::vector<objectEntry>> entries) {
  TARQO_ASSIGN_OR_RETURN(int32_t pos, e.Pos());
  // The list of this level is free to use: encObject needs the names just for the header, before
  // any value is encoded.
  std::vector<std::string_view>& names = e.NamesAt(e.depth);
  names.reserve(entries->size());
  for (const objectEntry& en : *entries) names.push_back(en.name);
  int32_t t = e.cache.CacheObjectType(names, pos);
  // Holding entries in the closure keeps the values alive for the walk.
  return encObject(e, names, t, [&e, entries](size_t i) { return encValue(e, (*entries)[i].value); });
}

// Takes the cheapest route the value allows: entries in memory are read in place, an object whose
// stored bytes can be located is encoded from them, and everything else is first collected into a
// list of entries.
Result<int32_t> encObjectValue(Enc& e, const File& v) {
  if (auto* m = detail::Access::MapOf(v)) {
    // In memory: names and values straight from the entry list.
    TARQO_ASSIGN_OR_RETURN(int32_t pos, e.Pos());
    std::vector<std::string_view>& names = e.NamesAt(e.depth);
    names.reserve(m->len);
    for (uint32_t i = 0; i < m->len; i++) names.push_back(detail::Access::Text(m->entries[i].name));
    int32_t t = e.cache.CacheObjectType(names, pos);
    // keep holds a File for the same value, so that m stays valid until the last member is
    // encoded.
    return encObject(e, names, t, [&e, m, keep = v](size_t i) { return encValue(e, m->entries[i].value); });
  }
  Object o = v.AsObject();
  auto entries = std::make_shared<std::vector<objectEntry>>();
  if (auto r = o.BinaryReader()) {
    if (auto at = detail::Locate(r.get())) return encLocated(e, *at, false, v);
    // A view is re-encoded member by member (the names serve only the header).
    Result<ObjectOffsets> offs = r->objectNameValueOffsets();
    if (!offs.ok()) return offs.error();
    entries->reserve(offs->names.size());
    // Corruption met while a member is opened comes out of CatchCorruption as an ordinary error,
    // which is returned before anything of this object is written.
    Error failed = CatchCorruption([&] {
      for (size_t i = 0; i < offs->names.size(); i++) {
        entries->push_back(objectEntry{offs->names[i], newFile(*r, offs->valueOffsets[i])});
      }
    });
    if (failed) return failed;
    return encEntries(e, entries);
  }
  entries->reserve(static_cast<size_t>(o.Len()));
  o.ForEach([&](std::string_view name, const File& v) { entries->push_back(objectEntry{name, v}); });
  return encEntries(e, entries);
}

Result<int32_t> encArrayValue(Enc& e, const File& v) {
  if (auto* sl = detail::Access::SliceOf(v)) {
    // items points into the slice, which the copy of v in the closure keeps alive.
    const File* items = sl->Items();
    return encArray(e, sl->len, [&e, items, keep = v](size_t i) {
      // Array elements are JSON values: a blob is stored as null.
      return items[i].IsBlob() ? encValue(e, File()) : encValue(e, items[i]);
    });
  }
  Array a = v.AsArray();
  if (auto* b = detail::ArrayBinaryOf(v); b && b->offset == 0 && b->len < 0) {
    // A whole stored array (not a slice of one).
    if (auto at = detail::Locate(b->content.get())) return encLocated(e, *at, true, v);
  }
  // For the remaining arrays, slices of stored ones among them, the elements are collected first,
  // so corruption is reported before the header is written.
  std::vector<File> elems;
  Error failed = CatchCorruption([&] {
    elems.reserve(static_cast<size_t>(a.Len()));
    a.ForEach([&](int64_t, const File& v) { elems.push_back(v.AsJson()); });
  });
  if (failed) return failed;
  size_t n = elems.size();
  return encArray(e, n, [&e, elems = std::move(elems)](size_t i) { return encValue(e, elems[i]); });
}

Result<int32_t> encValue(Enc& e, const File& v) {
  switch (v.kind()) {
    case Kind::Absent:
    // An absent value is stored like null, so the two cannot be told apart after reading.
    case Kind::Null: return encConst(e, kRecNull, -1);
    case Kind::Bool: return v.AsJson().BoolValue() ? encConst(e, kRecTrue, -3) : encConst(e, kRecFalse, -2);
    case Kind::String: return encString(e, v.AsJson().Text());
    case Kind::Float: return encNumber(e, v.AsJson().Text());
    case Kind::Array: return encArrayValue(e, v);
    case Kind::Object: return encObjectValue(e, v);
    case Kind::Blob: return encBlob(e, v.AsBlob().Value());
  }
  return Errorf("json: unsupported data type %T", v);
}

// A compact document refers to repeated values, which are written out in
// full here: count them as reads of its bytes, with a larger allowance per
// byte since its frames are small. The 2 GiB offset limit comes first for
// any input of more than half a megabyte.
constexpr int64_t kCompactBytes = 16;

// The records of a compact document are reused between siblings: the walk
// finishes each value before it decodes the next, and keep holds the record.
Result<int32_t> encSJSONArray(Enc& e, sjson::Array& a, std::shared_ptr<sjson::Array> keep) {
  TARQO_ASSIGN_OR_RETURN(const std::vector<std::string_view>* items, a.ItemsTmp());
  // Charged at each visit, so a value that is referred to twice counts twice; that bounds how far
  // a small document can expand.
  TARQO_RETURN_IF_ERROR(detail::ChargeVisits(static_cast<int64_t>(items->size()),
                                             static_cast<int64_t>(a.Data().size()) * kCompactBytes));
  // Decoding an element may reuse this record's list: keep our own copy.
  std::vector<std::string_view> frames = *items;
  size_t n = frames.size();
  // keep owns the record behind a when it came from a decoded value. The top-level call passes
  // null, and its caller's array must then outlive the walk.
  return encArray(e, n, [&e, &a, keep = std::move(keep), frames = std::move(frames)](size_t i) -> Result<int32_t> {
    TARQO_ASSIGN_OR_RETURN(sjson::Value v, a.DecodeTmp(frames[i]));
    return encSJSON(e, v);
  });
}

Result<int32_t> encSJSONObject(Enc& e, sjson::Object& o, std::shared_ptr<sjson::Object> keep) {
  // Sorted by key, as encObject requires; the list holds key and value frame in turn, so there are
  // half as many members as items.
  TARQO_ASSIGN_OR_RETURN(const std::vector<std::string_view>* itemsPtr, o.ItemsTmp(true));
  std::vector<std::string_view> items = *itemsPtr;
  size_t n = items.size() / 2;
  TARQO_RETURN_IF_ERROR(detail::ChargeVisits(static_cast<int64_t>(n),
                                             static_cast<int64_t>(o.Data().size()) * kCompactBytes));
  // A repeated key would break the ascending order that lookups need: the later value wins.
  std::vector<std::string_view> names;
  std::vector<std::string_view> values;
  names.reserve(n);
  values.reserve(n);
  for (size_t i = 0; i < n; i++) {
    // After sorting, equal keys are neighbours, so looking at the last name is enough. The items
    // a:1, a:3, b:2 become names a, b with values 3, 2. This relies on equal keys arriving in
    // member order.
    if (!names.empty() && names.back() == items[2 * i]) {
      values.back() = items[2 * i + 1];
      continue;
    }
    names.push_back(items[2 * i]);
    values.push_back(items[2 * i + 1]);
  }
  TARQO_ASSIGN_OR_RETURN(int32_t pos, e.Pos());
  int32_t t = e.cache.CacheObjectType(names, pos);
  return encObject(e, names, t, [&e, &o, keep = std::move(keep), values = std::move(values)](size_t i) -> Result<int32_t> {
    TARQO_ASSIGN_OR_RETURN(sjson::Value v, o.DecodeTmp(values[i]));
    return encSJSON(e, v);
  });
}

Result<int32_t> encSJSON(Enc& e, const sjson::Value& v) {
  using K = sjson::Value::Kind;
  switch (v.kind) {
    case K::Null: return encConst(e, kRecNull, -1);
    case K::False: return encConst(e, kRecFalse, -2);
    case K::True: return encConst(e, kRecTrue, -3);
    case K::String: return encString(e, v.text);
    case K::Number: return encNumber(e, v.number);
    // The record is passed both as a reference to work on and as an owner to keep, because v
    // itself is gone before the elements are encoded.
    case K::Array: return encSJSONArray(e, *v.array, v.array);
    case K::Object: return encSJSONObject(e, *v.object, v.object);
  }
  return Error::New("json: unsupported data type");
}

}  // namespace

// Appends value to buffer and gives its offset, base included. The result may also be an offset
// from before this call, if the cache knew the value, or a negative code for a constant. After an
// error the buffer and the cache keep what was entered so far.
Result<int32_t> serialize(const File& value, encodingCache& cache, std::string& buffer, int32_t base) {
  // The budget has to span the whole walk, since stored members are opened step by step while it
  // runs.
  detail::ReadBudget budget;
  Enc e{cache, buffer, base};
  return encWalk(e, encValue(e, value));
}

Result<int32_t> serialize(const sjson::Value& value, encodingCache& cache, std::string& buffer, int32_t base) {
  detail::ReadBudget budget;
  Enc e{cache, buffer, base};
  return encWalk(e, encSJSON(e, value));
}

// A string opens no container, so neither a walk nor a budget is needed; the same goes for
// booleans and numbers.
Result<int32_t> serializeString(std::string_view text, encodingCache& cache, std::string& buffer, int32_t base) {
  Enc e{cache, buffer, base};
  return encString(e, text);
}

Result<int32_t> serializeBool(bool value, encodingCache& cache, std::string& buffer, int32_t base) {
  Enc e{cache, buffer, base};
  return value ? encConst(e, kRecTrue, -3) : encConst(e, kRecFalse, -2);
}

Result<int32_t> serializeNumber(std::string_view text, encodingCache& cache, std::string& buffer, int32_t base) {
  Enc e{cache, buffer, base};
  return encNumber(e, text);
}

Result<int32_t> serializeArray(const std::vector<File>& elements, encodingCache& cache, std::string& buffer,
                               int32_t base) {
  detail::ReadBudget budget;
  Enc e{cache, buffer, base};
  // Capturing by reference is enough, because the walk ends before this function returns.
  return encWalk(e, encArray(e, elements.size(), [&](size_t i) { return encValue(e, elements[i]); }));
}

// The entries must come in ascending byte order of their names, without repeats: nothing sorts
// them here, and lookups in the result use binary search.
Result<int32_t> serializeObject(const std::vector<objectEntry>& entries, encodingCache& cache, std::string& buffer,
                                int32_t base) {
  detail::ReadBudget budget;
  Enc e{cache, buffer, base};
  // The caller's entries outlive the walk: shared without an owner.
  return encWalk(e, encEntries(e, std::shared_ptr<const std::vector<objectEntry>>(std::shared_ptr<void>(), &entries)));
}

Result<int32_t> serializeSJSONArray(sjson::Array& array, encodingCache& cache, std::string& buffer, int32_t base) {
  detail::ReadBudget budget;
  Enc e{cache, buffer, base};
  return encWalk(e, encSJSONArray(e, array, nullptr));
}

Result<int32_t> serializeSJSONObject(sjson::Object& object, encodingCache& cache, std::string& buffer,
                                     int32_t base) {
  detail::ReadBudget budget;
  Enc e{cache, buffer, base};
  return encWalk(e, encSJSONObject(e, object, nullptr));
}

// With an empty buffer, a new cache and base 0 the root record lands at offset 0, even for a
// constant. The returned offset therefore needs no look, and OpenSnapshot can start at 0.
Result<std::string> Marshal(const File& value) {
  std::string buf;
  encodingCache cache;
  auto r = serialize(value, cache, buf, 0);
  if (!r.ok()) return r.error();
  return buf;
}

namespace {

Translation translated(std::string bytes) {
  // The size is taken before the bytes are moved away.
  int64_t n = static_cast<int64_t>(bytes.size());
  auto space = NewMultiReaderFromBytesReader(NewBytesReader(std::move(bytes)));
  return Translation{newSnapshotReader(std::move(space)), n};
}

}  // namespace

Result<Translation> translate(const File& value) {
  TARQO_ASSIGN_OR_RETURN(std::string bytes, Marshal(value));
  return translated(std::move(bytes));
}

Result<Translation> translate(const sjson::Value& value) {
  std::string buf;
  encodingCache cache;
  auto r = serialize(value, cache, buf, 0);
  if (!r.ok()) return r.error();
  return translated(std::move(buf));
}

// --- Reading -----------------------------------------------------------------------

namespace detail {

// Each nested reader is one level deeper than the one it came from. Element offsets that lead back
// to an enclosing container thus end in the depth error for a consumer that descends through these
// readers.
template <class Base>
Result<std::shared_ptr<const arrayReader>> SpaceReads<Base>::ReadArray(int64_t offset) const {
  TARQO_ASSIGN_OR_RETURN(auto r, openSnapshotArray(space_, offset, depth_ + 1));
  return std::shared_ptr<const arrayReader>(std::move(r));
}

template <class Base>
Result<std::shared_ptr<const objectReader>> SpaceReads<Base>::ReadObject(int64_t offset) const {
  TARQO_ASSIGN_OR_RETURN(auto r, openSnapshotObject(space_, offset, depth_ + 1));
  return std::shared_ptr<const objectReader>(std::move(r));
}

// Writes the whole byte space, not just the part that belongs to this reader's value. On failure
// written counts the pieces that were written completely before it.
template <class Base>
Error SpaceReads<Base>::WriteTo(ByteSink& w, int64_t* written) const {
  int64_t n = 0;
  for (const ByteView& v : space_->Segments()) {
    if (Error err = w.Write(v.view())) {
      if (written) *written = n;
      return err;
    }
    n += static_cast<int64_t>(v.size());
  }
  if (written) *written = n;
  return Error();
}

// The member templates are defined in this source file, so they are instantiated here for the
// three bases; a further base would need its own line to link.
template class SpaceReads<contentReader>;
template class SpaceReads<arrayReader>;
template class SpaceReads<objectReader>;

// Finds the element table and checks that all of it lies in the space, so that opening an array
// with a false count fails early. It skips the type byte without checking it, which is up to the
// caller.
Result<Tables> arrayTables(const ByteSpace& s, int64_t offset) {
  Tables t;
  auto n = readVarint(s, offset + 1, &t.names);
  if (!n.ok()) return n.error();
  if (*n < 0) return Error::New("array length invalid");
  // The whole element table must be there.
  if (*n > (s.Len() - t.names) / 4 && *n > 0) {
    std::string tmp;
    Error err;
    // This read is made for its error, which tells whether the table starts past the end or is cut
    // short. The count is capped so that the product stays in range.
    s.Get(t.names, static_cast<size_t>(std::min<int64_t>(*n, s.Len())) * 4, tmp, &err);
    if (!err) err = ErrUnexpectedEOF();
    return Errorf("array offset not read: %w", err);
  }
  t.n = *n;
  t.values = t.names;
  return t;
}

// Gives the member count and the start of both tables. In the full form they are adjacent; a thin
// object takes the count and the name table from the full object it refers to and has its own
// value table.
Result<Tables> objectTables(const ByteSpace& s, int64_t offset) {
  TARQO_ASSIGN_OR_RETURN(int type, readType(s, offset));
  Tables t;
  if (type == kRecObject) {
    auto count = readVarint(s, offset + 1, &t.names);
    if (!count.ok()) return count.error();
    if (*count < 0) return Error::New("object (full) length invalid");
    t.n = *count;
    // The cap keeps the product from overflowing for an absurd count, which the next check then
    // rejects. A member needs eight bytes, four in each table.
    t.values = t.names + 4 * std::min<int64_t>(t.n, s.Len());
    if (t.n > (s.Len() - t.names) / 8 && t.n > 0) {
      return Errorf("object name offset not read: %w", t.names >= s.Len() ? ErrEOF() : ErrUnexpectedEOF());
    }
  } else if (type == kRecThinObject) {
    auto full = readBE32(s, offset + 1);
    if (!full.ok()) return Errorf("object (thin) full offset not read: %w", full.error());
    // The full object lies strictly before the thin one.
    if (*full < 0 || *full >= offset) return Error::New("object (thin) full offset invalid");
    auto count = readVarint(s, int64_t(*full) + 1, &t.names);
    if (!count.ok()) return count.error();
    if (*count < 0) return Error::New("object (thin) length invalid");
    t.n = *count;
    // The value table follows the type byte and the 4-byte reference. With the full object of two
    // members at 0 and the thin one at 40, names are at 2 and values at 45.
    t.values = offset + 5;
    // The two tables lie in different places here, so each is checked by itself against the end of
    // the space.
    if (t.n > 0 && (t.n > (s.Len() - t.names) / 4 || t.n > (s.Len() - t.values) / 4)) {
      return Errorf("object value offset not read: %w", ErrUnexpectedEOF());
    }
  } else {
    return Errorf("unknown object type: %d", type);
  }
  return t;
}

Result<std::shared_ptr<snapshotArrayReader>> openSnapshotArray(std::shared_ptr<const ByteSpace> s, int64_t offset,
                                                               int depth) {
  TARQO_RETURN_IF_ERROR(CheckDepth(depth));
  TARQO_ASSIGN_OR_RETURN(Tables t, arrayTables(*s, offset));
  // Charged on every opening: a container shared by many references is read again for each of
  // them.
  TARQO_RETURN_IF_ERROR(ChargeVisits(t.n, s->Len()));
  return std::make_shared<snapshotArrayReader>(std::move(s), depth, t.n, t.names, offset);
}

Result<std::shared_ptr<snapshotObjectReader>> openSnapshotObject(std::shared_ptr<const ByteSpace> s,
                                                                 int64_t offset, int depth) {
  TARQO_RETURN_IF_ERROR(CheckDepth(depth));
  TARQO_ASSIGN_OR_RETURN(Tables t, objectTables(*s, offset));
  TARQO_RETURN_IF_ERROR(ChargeVisits(t.n, s->Len()));
  return std::make_shared<snapshotObjectReader>(std::move(s), depth, t.n, t.names, t.values, offset);
}

}  // namespace detail

// index is not checked here and must be below the array's length; a larger one would read whatever
// follows the table. The result may be a negative code for a constant.
Result<int64_t> snapshotArrayReader::ArrayValueOffset(int64_t index) const {
  auto v = detail::readBE32(*space_, offsets_ + 4 * index);
  if (!v.ok()) return Errorf("array offset not read: %w", v.error());
  return static_cast<int64_t>(*v);
}

// fn gets the offset of each element and stops the loop by returning false, which is not an error.
// The range from to from + n must lie within the array.
Error snapshotArrayReader::ForEachElement(int64_t from, int64_t n,
                                          const std::function<bool(int64_t)>& fn) const {
  detail::Cursor c(*space_);
  for (int64_t i = from; i < from + n; i++) {
    int32_t v;
    if (!c.BE32(offsets_ + 4 * i, &v)) {
      // The checked read again, for the error.
      TARQO_ASSIGN_OR_RETURN(int64_t off, ArrayValueOffset(i));
      v = static_cast<int32_t>(off);
    }
    if (!fn(v)) break;
  }
  return Error();
}

Result<int64_t> snapshotObjectReader::NameOffsetAt(int64_t i) const {
  auto v = detail::readBE32(*space_, noffsets_ + 4 * i);
  if (!v.ok()) return Errorf("object name offset not read: %w", v.error());
  return static_cast<int64_t>(*v);
}

// The name may lie in tmp, so it is valid until tmp is used again.
Result<std::string_view> snapshotObjectReader::NameAt(int64_t i, std::string& tmp) const {
  TARQO_ASSIGN_OR_RETURN(int64_t off, NameOffsetAt(i));
  auto name = detail::readStringView(*space_, off, tmp);
  if (!name.ok()) return Errorf("object name offset not read: %w", name.error());
  return *name;
}

Result<int64_t> snapshotObjectReader::ValueOffsetAt(int64_t i) const {
  auto v = detail::readBE32(*space_, voffsets_ + 4 * i);
  if (!v.ok()) return Errorf("object value offset not read: %w", v.error());
  return static_cast<int64_t>(*v);
}

Result<std::vector<std::string>> snapshotObjectReader::ObjectNames() const {
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(n_));
  std::string tmp;
  for (int64_t i = 0; i < n_; i++) {
    TARQO_ASSIGN_OR_RETURN(std::string_view name, NameAt(i, tmp));
    // Copied, since the next name may overwrite tmp.
    names.emplace_back(name);
  }
  return names;
}

// Binary search for the first name not below the wanted one, followed by a test for equality; -1
// means not found. Among a, c, e the search for d ends at index 2, where e differs. It depends on
// names stored in ascending byte order.
Result<int64_t> snapshotObjectReader::objectNameIndex(std::string_view name) const {
  int64_t lo = 0, hi = n_;
  while (lo < hi) {
    int64_t mid = (lo + hi) / 2;
    TARQO_ASSIGN_OR_RETURN(int64_t off, NameOffsetAt(mid));
    auto c = detail::compareBytes(*space_, off, name);
    if (!c.ok()) return Errorf("object name offset not read: %w", c.error());
    if (*c >= 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  if (lo < n_) {
    TARQO_ASSIGN_OR_RETURN(int64_t off, NameOffsetAt(lo));
    auto c = detail::compareBytes(*space_, off, name);
    if (!c.ok()) return Errorf("object name offset not read: %w", c.error());
    if (*c == 0) return lo;
  }
  return int64_t(-1);
}

// A missing name gives an empty optional, while an error means that the bytes could not be read.
Result<std::optional<int64_t>> snapshotObjectReader::ObjectNameOffset(std::string_view name) const {
  TARQO_ASSIGN_OR_RETURN(int64_t i, objectNameIndex(name));
  if (i < 0) return std::optional<int64_t>();
  TARQO_ASSIGN_OR_RETURN(int64_t off, NameOffsetAt(i));
  return std::optional<int64_t>(off);
}

Result<std::optional<int64_t>> snapshotObjectReader::ObjectValueOffset(std::string_view name) const {
  TARQO_ASSIGN_OR_RETURN(int64_t i, objectNameIndex(name));
  if (i < 0) return std::optional<int64_t>();
  TARQO_ASSIGN_OR_RETURN(int64_t off, ValueOffsetAt(i));
  return std::optional<int64_t>(off);
}

// The names are copied out in either case; withNames only decides whether their offsets are listed
// too.
Result<ObjectOffsets> snapshotObjectReader::offsets(bool withNames) const {
  ObjectOffsets out;
  out.names.reserve(static_cast<size_t>(n_));
  out.valueOffsets.reserve(static_cast<size_t>(n_));
  if (withNames) out.nameOffsets.reserve(static_cast<size_t>(n_));
  std::string tmp;
  for (int64_t i = 0; i < n_; i++) {
    TARQO_ASSIGN_OR_RETURN(int64_t noff, NameOffsetAt(i));
    auto name = detail::readStringView(*space_, noff, tmp);
    if (!name.ok()) return Errorf("object name offset not read: %w", name.error());
    TARQO_ASSIGN_OR_RETURN(int64_t voff, ValueOffsetAt(i));
    out.names.emplace_back(*name);
    if (withNames) out.nameOffsets.push_back(noff);
    out.valueOffsets.push_back(voff);
  }
  return out;
}

// The name passed to fn may lie in a scratch buffer that the next member reuses, so fn has to copy
// it to keep it. Returning false ends the loop without an error.
Error snapshotObjectReader::ForEachMember(const std::function<bool(std::string_view, int64_t)>& fn) const {
  detail::Cursor c(*space_);
  std::string tmp;
  for (int64_t i = 0; i < n_; i++) {
    int32_t no, vo;
    std::string_view name;
    if (!c.BE32(noffsets_ + 4 * i, &no) || !c.Text(no, &name) || !c.BE32(voffsets_ + 4 * i, &vo)) {
      // The checked reads again, for the error.
      TARQO_ASSIGN_OR_RETURN(name, NameAt(i, tmp));
      TARQO_ASSIGN_OR_RETURN(int64_t v, ValueOffsetAt(i));
      vo = static_cast<int32_t>(v);
    }
    if (!fn(name, vo)) break;
  }
  return Error();
}

Result<ObjectOffsets> snapshotObjectReader::objectNameOffsetsValueOffsets() const { return offsets(true); }
Result<ObjectOffsets> snapshotObjectReader::objectNameValueOffsets() const { return offsets(false); }

// The reader of the space itself has depth 0, so the first container opened through it gets depth
// 1, the same as one opened directly by the functions below.
std::shared_ptr<snapshotReader> newSnapshotReader(std::shared_ptr<MultiReader> space) {
  return std::make_shared<snapshotReader>(std::make_shared<const ByteSpace>(std::move(space)), 0);
}

Result<std::shared_ptr<snapshotArrayReader>> newSnapshotArrayReader(std::shared_ptr<MultiReader> space,
                                                                    int64_t offset) {
  return detail::openSnapshotArray(std::make_shared<const ByteSpace>(std::move(space)), offset, 1);
}

Result<std::shared_ptr<snapshotObjectReader>> newSnapshotObjectReader(std::shared_ptr<MultiReader> space,
                                                                      int64_t offset) {
  return detail::openSnapshotObject(std::make_shared<const ByteSpace>(std::move(space)), offset, 1);
}

binaryReader::binaryReader(std::shared_ptr<MultiReader> source, int64_t offset)
    : space_(std::move(source)), offset_(offset) {}

// The position moves by the bytes actually delivered, also when the read came up short.
ReadAtResult binaryReader::Read(std::span<char> p) {
  ReadAtResult r = space_.Space()->ReadAt(p, offset_);
  offset_ += static_cast<int64_t>(r.n);
  return r;
}

Result<uint8_t> binaryReader::ReadByte() {
  TARQO_ASSIGN_OR_RETURN(int b, detail::readByte(space_, offset_));
  // Moved only after a successful read, so a failure leaves the position where it was.
  offset_++;
  return static_cast<uint8_t>(b);
}

// offset_ is passed by value and also as the place for the next position; readUvarint writes it
// only on success.
Result<uint64_t> binaryReader::ReadUvarint() { return detail::readUvarint(space_, offset_, &offset_); }

Result<int64_t> binaryReader::ReadVarint() { return detail::readVarint(space_, offset_, &offset_); }

// The root record is expected at offset 0, where Marshal puts it. Corruption found while opening
// it is returned as an error.
Result<File> OpenSnapshot(std::shared_ptr<MultiReader> space) {
  auto r = newSnapshotReader(std::move(space));
  File out;
  Error err = CatchCorruption([&] { out = newFile(*r, 0); });
  if (err) return err;
  return out;
}

}  // namespace tarqo::json
