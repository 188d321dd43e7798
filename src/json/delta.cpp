/*
 * Writes and reads a delta: bytes that, joined after an old snapshot of length S, turn it into a
 * new document. deltaWriter walks both sides together, appends records for what differs and notes
 * in patches which old offset each one replaces; Finish puts that table at the end. Array elements
 * are matched by hash and then by comparison, and both try plain bytes before the checked readers.
 * On the reading side newDeltaReader opens the table in the joined space, and
 * deltaObjectReaderImpl lays a record of changed members over the object it was made from.
 */
#include "json/delta.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <algorithm>
#include <forward_list>
#include <set>

#include "json/cow.h"
#include "json/stored.h"

#include "utils/ferrors/ferrors.h"
#include "utils/io.h"
#include "utils/sprintf.h"

namespace tarqo::json {

using detail::Src;

namespace {

// Made once and never deleted, so the reference stays valid even while other static objects are
// being destroyed.
const Error& ErrUnsupportedType() {
  static const Error* e = new Error(Error::New("json: unsupported type"));
  return *e;
}

Error DepthError(int depth) { return detail::CheckDepth(depth); }

// One logical type in three layouts. diffValue treats them alike, so an old thin object and a new
// full one are compared member by member instead of being written out whole.
bool IsObjectType(int t) { return t == kRecObject || t == kRecThinObject || t == kRecDeltaObject; }

// The bytes a value hashes as are gathered first and hashed in one go.
using HashInput = std::string;

// Fixed width, highest byte first, whatever the byte order of the machine: 258 becomes six zero
// bytes, then 1 and 2.
void PutU64BE(HashInput* st, uint64_t v) {
  char b[8];
  for (int i = 7; i >= 0; i--) {
    b[i] = static_cast<char>(v);
    v >>= 8;
  }
  st->append(b, 8);
}

void PutByte(HashInput* st, int v) { st->push_back(static_cast<char>(v)); }

void PutBytes(HashInput* st, const void* p, size_t n) { st->append(static_cast<const char*>(p), n); }

// Gathers the bytes that stand for the value at offset, with its children in order. No lengths or
// end marks go in, so different values can give the same bytes: [[1]] and [[],1] both give array,
// array, number 1. Equal hashes are therefore a hint, which arrayDiff confirms with equalImpl.
Error hashValue(const Src& r, int64_t offset, HashInput* st, int depth) {
  TARQO_RETURN_IF_ERROR(DepthError(depth));
  TARQO_ASSIGN_OR_RETURN(int t, r.Type(offset));
  switch (t) {
    case kRecNull:
    case kRecFalse:
    case kRecTrue: PutByte(st, t); return Error();
    case kRecString:
    case kRecNumber: {
      std::string tmp;
      TARQO_ASSIGN_OR_RETURN(std::string_view s, r.Text(offset, false, tmp));
      PutByte(st, t);
      PutBytes(st, s.data(), s.size());
      return Error();
    }
    case kRecStringInt: {
      TARQO_ASSIGN_OR_RETURN(int64_t v, r.Int(offset));
      PutByte(st, t);
      PutU64BE(st, static_cast<uint64_t>(v));
      return Error();
    }
    case kRecArray: {
      // Straight from the tables when they can be read so; the errors come from the other way.
      if (detail::Tables tb; r.FastTables(offset, t, &tb)) {
        PutByte(st, kRecArray);
        int64_t e;
        bool ok = true;
        for (int64_t i = 0; i < tb.n && ok; i++) {
          ok = r.FastElement(tb, i, &e);
          if (ok) TARQO_RETURN_IF_ERROR(hashValue(r, e, st, depth + 1));
        }
        if (ok) return Error();
      }
      std::vector<int64_t> elems;
      TARQO_RETURN_IF_ERROR(r.Elements(offset, elems));
      PutByte(st, kRecArray);
      for (int64_t e : elems) TARQO_RETURN_IF_ERROR(hashValue(r, e, st, depth + 1));
      return Error();
    }
    case kRecObject:
    case kRecThinObject:
    case kRecDeltaObject: {
      if (detail::Tables tb; r.FastTables(offset, t, &tb)) {
        // Full, thin and delta objects put the same type byte, so the layout an object is stored
        // in does not change its hash.
        PutByte(st, kRecObject);
        std::string_view name;
        int64_t v;
        bool ok = true;
        for (int64_t i = 0; i < tb.n && ok; i++) {
          ok = r.FastMember(tb, i, &name, &v);
          if (!ok) break;
          PutBytes(st, name.data(), name.size());
          TARQO_RETURN_IF_ERROR(hashValue(r, v, st, depth + 1));
        }
        if (ok) return Error();
      }
      Src::Members m;
      TARQO_RETURN_IF_ERROR(r.Object(offset, m));
      PutByte(st, kRecObject);
      for (size_t i = 0; i < m.names.size(); i++) {
        PutBytes(st, m.names[i].data(), m.names[i].size());
        TARQO_RETURN_IF_ERROR(hashValue(r, m.valueOffsets[i], st, depth + 1));
      }
      return Error();
    }
    default: return ErrUnsupportedType();
  }
}

// Hashing and comparing values of plain bytes (see Src::Plain) without
// error values: false when something cannot be read so or a limit is
// reached; the checked way then runs again and gives the error.
namespace plain {

using detail::Cursor;

// Offsets -1, -2 and -3 are no places but the types 1, 2 and 3 themselves, written inline in a
// parent's table. Other negative offsets are refused.
inline bool Type(const Cursor& c, int64_t off, int* t) {
  if (off == -1 || off == -2 || off == -3) {
    *t = static_cast<int>(-off);
    return true;
  }
  return off >= 0 && c.Type(off, t);
}

// The count and tables of an array (values only) or a full or thin object.
inline bool Tables(const Cursor& c, int64_t off, int t, int64_t len, int64_t* n, int64_t* names, int64_t* values) {
  // With an array at offset 100 whose count 3 takes one byte, the values start at 102. A full
  // object there has its names at 102 and its values at 114, since a name offset takes four bytes.
  if (t == kRecArray) {
    if (!c.Varint(off + 1, n, values)) return false;
  } else if (t == kRecObject) {
    if (!c.Varint(off + 1, n, names)) return false;
    *values = *names + 4 * *n;
  } else if (t == kRecThinObject) {
    int32_t full;
    // A thin object holds the offset of a full one, whose count and names it uses, and then its
    // own values: one type byte and four offset bytes put them at off + 5. The full object must
    // lie before the thin one.
    if (!c.BE32(off + 1, &full) || full < 0 || full >= off || !c.Varint(int64_t(full) + 1, n, names)) return false;
    *values = off + 5;
  } else {
    return false;
  }
  // An entry takes at least four bytes, so a count above len / 4 cannot fit and is refused before
  // a loop runs on it. The count is also charged to the read budget, since several parents may
  // refer to one table.
  return *n >= 0 && *n <= len / 4 && !detail::ChargeVisits(*n, len);
}

// Has to put the same bytes as hashValue, because one side of a diff may be hashed here and the
// other there. Type 10 records fall to the default and so to the checked way. On false, st may
// already hold part of the value.
bool Hash(const Cursor& c, int64_t len, int64_t off, HashInput* st, int depth) {
  int t;
  if (depth > kMaxSnapshotDepth || !Type(c, off, &t)) return false;
  std::string_view text;
  int64_t v, next, n, names = 0, values;
  int32_t x, y;
  switch (t) {
    case kRecNull:
    case kRecFalse:
    case kRecTrue: PutByte(st, t); return true;
    case kRecString:
    case kRecNumber:
      if (!c.Text(off + 1, &text)) return false;
      PutByte(st, t);
      PutBytes(st, text.data(), text.size());
      return true;
    case kRecStringInt:
      if (!c.Varint(off + 1, &v, &next)) return false;
      PutByte(st, t);
      PutU64BE(st, static_cast<uint64_t>(v));
      return true;
    case kRecArray:
      if (!Tables(c, off, t, len, &n, &names, &values)) return false;
      PutByte(st, kRecArray);
      for (int64_t i = 0; i < n; i++)
        if (!c.BE32(values + 4 * i, &x) || !Hash(c, len, x, st, depth + 1)) return false;
      return true;
    case kRecObject:
    case kRecThinObject:
      if (!Tables(c, off, t, len, &n, &names, &values)) return false;
      PutByte(st, kRecObject);
      for (int64_t i = 0; i < n; i++) {
        // A name offset points at the text itself, while a string value's offset points at its
        // type byte, hence the off + 1 above.
        if (!c.BE32(names + 4 * i, &x) || !c.Text(x, &text) || !c.BE32(values + 4 * i, &y)) return false;
        PutBytes(st, text.data(), text.size());
        if (!Hash(c, len, y, st, depth + 1)) return false;
      }
      return true;
    default: return false;
  }
}

// The return value says whether the comparison could be made, and eq holds the answer only then.
// Members are paired by position, which relies on both name tables being in the same order.
bool Equal(const Cursor& a, int64_t alen, int64_t ao, const Cursor& b, int64_t blen, int64_t bo, int depth, bool* eq) {
  int ta, tb;
  if (depth > kMaxSnapshotDepth || !Type(a, ao, &ta) || !Type(b, bo, &tb)) return false;
  if (ta != tb) {
    // Type 10 records only through the checked way.
    if (ta == kRecDeltaObject || tb == kRecDeltaObject) return false;
    *eq = false;
    return true;
  }
  std::string_view x, y;
  int64_t xv, yv, next, xn, yn, xnames = 0, ynames = 0, xvalues, yvalues;
  int32_t xo, yo;
  switch (ta) {
    case kRecNull:
    case kRecFalse:
    case kRecTrue: *eq = true; return true;
    case kRecString:
    case kRecNumber:
      if (!a.Text(ao + 1, &x) || !b.Text(bo + 1, &y)) return false;
      *eq = x == y;
      return true;
    case kRecStringInt:
      if (!a.Varint(ao + 1, &xv, &next) || !b.Varint(bo + 1, &yv, &next)) return false;
      *eq = xv == yv;
      return true;
    case kRecArray:
    case kRecObject:
    case kRecThinObject:
      if (!Tables(a, ao, ta, alen, &xn, &xnames, &xvalues) || !Tables(b, bo, tb, blen, &yn, &ynames, &yvalues))
        return false;
      if (xn != yn) {
        *eq = false;
        return true;
      }
      for (int64_t i = 0; i < xn; i++) {
        if (ta != kRecArray) {
          if (!a.BE32(xnames + 4 * i, &xo) || !a.Text(xo, &x) || !b.BE32(ynames + 4 * i, &yo) || !b.Text(yo, &y))
            return false;
          if (x != y) {
            *eq = false;
            return true;
          }
        }
        if (!a.BE32(xvalues + 4 * i, &xo) || !b.BE32(yvalues + 4 * i, &yo)) return false;
        if (!Equal(a, alen, xo, b, blen, yo, depth + 1, eq)) return false;
        if (!*eq) return true;
      }
      *eq = true;
      return true;
    default: return false;
  }
}

}  // namespace plain

Result<bool> equalChecked(const Src& a, int64_t ao, const Src& b, int64_t bo, int depth);

Result<bool> equalImpl(const Src& a, int64_t ao, const Src& b, int64_t bo, int depth) {
  // The plain way is tried only at the top. equalChecked comes back here for children with a depth
  // above 0, so once the plain way has failed it is not started again at each level.
  if (depth == 0 && a.Plain() && b.Plain()) {
    bool eq;
    if (plain::Equal(*a.Plain(), a.Len(), ao, *b.Plain(), b.Len(), bo, 0, &eq)) return eq;
  }
  return equalChecked(a, ao, b, bo, depth);
}

Result<bool> equalChecked(const Src& a, int64_t ao, const Src& b, int64_t bo, int depth) {
  TARQO_RETURN_IF_ERROR(DepthError(depth));
  TARQO_ASSIGN_OR_RETURN(int ta, a.Type(ao));
  TARQO_ASSIGN_OR_RETURN(int tb, b.Type(bo));
  if (ta != tb) return false;
  switch (ta) {
    case kRecNull:
    case kRecFalse:
    case kRecTrue: return true;
    case kRecString:
    case kRecNumber: {
      std::string tx, ty;
      TARQO_ASSIGN_OR_RETURN(std::string_view x, a.Text(ao, false, tx));
      TARQO_ASSIGN_OR_RETURN(std::string_view y, b.Text(bo, false, ty));
      return x == y;
    }
    case kRecStringInt: {
      TARQO_ASSIGN_OR_RETURN(int64_t x, a.Int(ao));
      TARQO_ASSIGN_OR_RETURN(int64_t y, b.Int(bo));
      return x == y;
    }
    case kRecArray: {
      if (detail::Tables xt, yt; a.FastTables(ao, ta, &xt) && b.FastTables(bo, tb, &yt)) {
        if (xt.n != yt.n) return false;
        int64_t x, y;
        bool ok = true;
        for (int64_t i = 0; i < xt.n && ok; i++) {
          ok = a.FastElement(xt, i, &x) && b.FastElement(yt, i, &y);
          if (!ok) break;
          TARQO_ASSIGN_OR_RETURN(bool eq, equalImpl(a, x, b, y, depth + 1));
          if (!eq) return false;
        }
        // If a fast read stopped halfway, ok is false and the comparison starts over with the
        // checked lists below.
        if (ok) return true;
      }
      std::vector<int64_t> x, y;
      TARQO_RETURN_IF_ERROR(a.Elements(ao, x));
      TARQO_RETURN_IF_ERROR(b.Elements(bo, y));
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); i++) {
        TARQO_ASSIGN_OR_RETURN(bool eq, equalImpl(a, x[i], b, y[i], depth + 1));
        if (!eq) return false;
      }
      return true;
    }
    case kRecObject:
    case kRecThinObject:
    case kRecDeltaObject: {
      if (detail::Tables xt, yt; a.FastTables(ao, ta, &xt) && b.FastTables(bo, tb, &yt)) {
        if (xt.n != yt.n) return false;
        std::string_view xn, yn;
        int64_t x, y;
        bool ok = true;
        for (int64_t i = 0; i < xt.n && ok; i++) {
          ok = a.FastMember(xt, i, &xn, &x) && b.FastMember(yt, i, &yn, &y);
          if (!ok) break;
          if (xn != yn) return false;
          TARQO_ASSIGN_OR_RETURN(bool eq, equalImpl(a, x, b, y, depth + 1));
          if (!eq) return false;
        }
        if (ok) return true;
      }
      Src::Members x, y;
      TARQO_RETURN_IF_ERROR(a.Object(ao, x));
      TARQO_RETURN_IF_ERROR(b.Object(bo, y));
      // Comparing the name lists also compares their lengths, so the loop can index both sides
      // with one i.
      if (x.names != y.names) return false;
      for (size_t i = 0; i < x.names.size(); i++) {
        TARQO_ASSIGN_OR_RETURN(bool eq, equalImpl(a, x.valueOffsets[i], b, y.valueOffsets[i], depth + 1));
        if (!eq) return false;
      }
      return true;
    }
    default: return ErrUnsupportedType();
  }
}

}  // namespace

// Turns an inline offset into its type and refuses other negative ones before anything is read.
// The message shows the offset without its sign, so -7 is reported as type = 7.
Result<int> resolveType(const contentReader& r, int64_t offset) {
  if (offset == -1 || offset == -2 || offset == -3) return static_cast<int>(-offset);
  if (offset < 0) return Errorf("json: corrupted file (invalid type = %d)", -offset);
  return r.ReadType(offset);
}

// Keeps a pointer to the reader, which must outlive the cache. Only a snapshotReader opens its
// bytes to the plain way; for other readers plain_ stays empty and Hash goes through hashValue.
hashCache::hashCache(const contentReader& r) : r_(&r) {
  if (auto* s = dynamic_cast<const snapshotReader*>(&r)) {
    bytes_ = &s->Bytes();
    plain_.emplace(*bytes_);
  }
}

Result<uint64_t> hashCache::Hash(int64_t offset) {
  auto it = cache_.find(offset);
  if (it != cache_.end()) return it->second;
  detail::ReadBudget budget;
  // One buffer per thread, reused for its capacity. That works because neither way of hashing
  // calls back into Hash while the buffer is being filled.
  thread_local HashInput in;
  in.clear();
  if (!plain_ || !plain::Hash(*plain_, bytes_->Len(), offset, &in, 0)) {
    // The plain way may have put part of the value before giving up.
    in.clear();
    Error err = hashValue(Src(*r_), offset, &in, 0);
    if (err) return err;
  }
  uint64_t h = XXH64(in.data(), in.size(), 0);
  cache_[offset] = h;
  return h;
}

Result<bool> elementEqual(const contentReader& a, int64_t aoff, const contentReader& b, int64_t boff) {
  detail::ReadBudget budget;
  return equalImpl(Src(a), aoff, Src(b), boff, 0);
}

// --- Writing ------------------------------------------------------------------------

struct deltaWriter::Impl {
  Src oldR;
  // Length of the old snapshot, and so the offset at which the delta's first byte lies in the
  // joined space.
  int64_t S;
  std::string buf;
  // Old offset to new offset. The map is ordered, so Finish writes the table in ascending order of
  // old offsets.
  std::map<int64_t, int64_t> patches;
  encodingCache cache;
  hashCache oldH;

  // The four zero bytes hold the place of the header, which Finish fills in once the table's
  // position is known.
  Impl(const contentReader& r, int64_t s) : oldR(r), S(s), oldH(r) { buf.assign(4, '\0'); }

  // Where the next record will start, counted in the joined space: with S = 100 and just the
  // header place in buf, that is 104. Offsets are stored in four signed bytes, hence the range
  // check.
  Result<int32_t> Pos() const {
    int64_t p = S + static_cast<int64_t>(buf.size());
    if (p > kMaxRecordOffset) return ErrOffsetRange();
    return static_cast<int32_t>(p);
  }

  // The cache gives back pos when the text is new and an earlier position when it is not. In the
  // first case it has already noted pos, so the record must be written there before buf grows by
  // anything else.
  Result<int32_t> writeCachedString(std::string_view text) {
    TARQO_ASSIGN_OR_RETURN(int32_t pos, Pos());
    int32_t cached = cache.CacheString(text, pos);
    if (cached != pos) return cached;
    buf.push_back(static_cast<char>(kRecString));
    writeString(text, buf);
    return pos;
  }

  // Numbers are cached apart from strings, because a shared record must start with the number
  // type.
  Result<int32_t> writeCachedNumber(std::string_view text) {
    TARQO_ASSIGN_OR_RETURN(int32_t pos, Pos());
    int32_t cached = cache.CacheNumber(text, pos);
    if (cached != pos) return cached;
    buf.push_back(static_cast<char>(kRecNumber));
    writeString(text, buf);
    return pos;
  }

  // Copies the value at offset of the new side, with everything below it.
  Result<int32_t> reserialize(const Src& r, int64_t offset, bool inlineAllowed, int depth) {
    TARQO_RETURN_IF_ERROR(DepthError(depth));
    TARQO_ASSIGN_OR_RETURN(int t, r.Type(offset));
    TARQO_ASSIGN_OR_RETURN(int32_t pos, Pos());
    std::string tmp;
    switch (t) {
      case kRecNull:
      case kRecFalse:
      case kRecTrue:
        // A parent's table can hold the type itself as a negative offset. Where the value needs a
        // place of its own, as the root does, a one-byte record is written.
        if (inlineAllowed) return -t;
        buf.push_back(static_cast<char>(t));
        return pos;
      case kRecString: {
        TARQO_ASSIGN_OR_RETURN(std::string_view s, r.Text(offset, false, tmp));
        return writeCachedString(s);
      }
      case kRecStringInt: {
        TARQO_ASSIGN_OR_RETURN(int64_t v, r.Int(offset));
        buf.push_back(static_cast<char>(kRecStringInt));
        writeVarInt(v, buf);
        return pos;
      }
      case kRecNumber: {
        TARQO_ASSIGN_OR_RETURN(std::string_view s, r.Text(offset, false, tmp));
        return writeCachedNumber(s);
      }
      case kRecArray: {
        std::vector<int64_t> elems;
        TARQO_RETURN_IF_ERROR(r.Elements(offset, elems));
        buf.push_back(static_cast<char>(kRecArray));
        writeVarInt(static_cast<int64_t>(elems.size()), buf);
        size_t table = buf.size();
        // The table is reserved before the children are written, as they append behind it. It is
        // kept as an index and not a pointer because buf may move while it grows.
        buf.append(elems.size() * 4, '\0');
        for (size_t i = 0; i < elems.size(); i++) {
          TARQO_ASSIGN_OR_RETURN(int32_t c, reserialize(r, elems[i], true, depth + 1));
          putBE32(buf, table + 4 * i, c);
        }
        return pos;
      }
      case kRecObject:
      case kRecThinObject:
      case kRecDeltaObject: {
        Src::Members m;
        TARQO_RETURN_IF_ERROR(r.Object(offset, m));
        size_t n = m.names.size();
        // Whatever layout the source has, a full object is written, so the copy depends on no
        // other record of the new side.
        buf.push_back(static_cast<char>(kRecObject));
        writeVarInt(static_cast<int64_t>(n), buf);
        size_t names = buf.size();
        size_t values = names + 4 * n;
        buf.append(8 * n, '\0');
        for (size_t i = 0; i < n; i++) {
          TARQO_ASSIGN_OR_RETURN(int32_t s, writeCachedString(m.names[i]));
          // Name tables refer to the text and not to the type byte before it: a string record at
          // 120 is entered as 121.
          putBE32(buf, names + 4 * i, s + 1);
        }
        for (size_t i = 0; i < n; i++) {
          TARQO_ASSIGN_OR_RETURN(int32_t c, reserialize(r, m.valueOffsets[i], true, depth + 1));
          putBE32(buf, values + 4 * i, c);
        }
        return pos;
      }
      case kRecBlob: {
        TARQO_ASSIGN_OR_RETURN(std::string_view b, r.Text(offset, true, tmp));
        buf.push_back(static_cast<char>(kRecBlob));
        writeBytes(b, buf);
        return pos;
      }
      default: return Errorf("delta: unsupported type: %d", t);
    }
  }

  // One slot of the new array. While b is true, offset lies on the new side and the element still
  // has to be copied; when it is false, offset is an old element that is reused as it stands. For
  // ["a","b"] turning into ["b","c"], slot 0 refers to the old "b" and slot 1 is copied.
  struct arrayIndex {
    bool b;
    int64_t offset;
  };

  // Matches each new element with an equal old one; none when nothing changed.
  Result<std::optional<std::vector<arrayIndex>>> arrayDiff(int64_t oldOffset, const Src& newR, int64_t newOffset,
                                                           hashCache& newH) {
    std::vector<int64_t> oldOffs, newOffs;
    TARQO_RETURN_IF_ERROR(oldR.Elements(oldOffset, oldOffs));
    TARQO_RETURN_IF_ERROR(newR.Elements(newOffset, newOffs));
    // Old positions by hash, the first position of equal hashes first.
    std::vector<std::pair<uint64_t, size_t>> byHash;
    byHash.reserve(oldOffs.size());
    for (size_t j = 0; j < oldOffs.size(); j++) {
      TARQO_ASSIGN_OR_RETURN(uint64_t h, oldH.Hash(oldOffs[j]));
      byHash.emplace_back(h, j);
    }
    // Pairs sort by hash and then by position, so lower_bound with position 0 finds the lowest old
    // position with that hash.
    std::sort(byHash.begin(), byHash.end());
    std::vector<arrayIndex> entries(newOffs.size());
    std::vector<uint64_t> hashes(newOffs.size());
    for (size_t i = 0; i < newOffs.size(); i++) {
      entries[i] = arrayIndex{true, newOffs[i]};
      TARQO_ASSIGN_OR_RETURN(hashes[i], newH.Hash(newOffs[i]));
    }
    for (size_t i = 0; i < newOffs.size(); i++) {
      auto it = std::lower_bound(byHash.begin(), byHash.end(), std::pair<uint64_t, size_t>(hashes[i], 0));
      for (; it != byHash.end() && it->first == hashes[i]; ++it) {
        size_t j = it->second;
        // A hash match is confirmed by a real comparison. The old element stays in the list, so
        // several new elements may refer to it.
        TARQO_ASSIGN_OR_RETURN(bool eq, equalImpl(oldR, oldOffs[j], newR, newOffs[i], 0));
        if (eq) {
          entries[i] = arrayIndex{false, oldOffs[j]};
          break;
        }
      }
    }
    if (oldOffs.size() == newOffs.size()) {
      bool same = true;
      for (size_t i = 0; i < newOffs.size() && same; i++) same = !entries[i].b && entries[i].offset == oldOffs[i];
      if (same) return std::optional<std::vector<arrayIndex>>();
    }
    return std::optional<std::vector<arrayIndex>>(std::move(entries));
  }

  // Member lists by depth, kept for their capacity.
  std::vector<std::unique_ptr<std::pair<Src::Members, Src::Members>>> members;

  // Compares two objects member by member and writes one record of the members that were removed,
  // replaced or added. A child object or array that changed inside gets a patch of its own
  // instead, and then this object may need no record at all. For {"x":{"p":1}} becoming
  // {"x":{"p":2}}, the inner object is patched and the outer one is left alone.
  Result<std::pair<int64_t, bool>> objectDiff(const Src& newR, hashCache& newH, int64_t oldOffset, int64_t newOffset,
                                              int depth) {
    if (members.size() <= static_cast<size_t>(depth)) members.resize(static_cast<size_t>(depth) + 1);
    auto& slot = members[static_cast<size_t>(depth)];
    // The slots are held by pointer, because a deeper call may resize members and would otherwise
    // leave olds and news dangling. One slot per depth keeps a child's lists from overwriting its
    // parent's.
    if (!slot) slot = std::make_unique<std::pair<Src::Members, Src::Members>>();
    Src::Members& olds = slot->first;
    Src::Members& news = slot->second;
    TARQO_RETURN_IF_ERROR(oldR.Object(oldOffset, olds));
    TARQO_RETURN_IF_ERROR(newR.Object(newOffset, news));
    auto find = [](const std::vector<std::string_view>& names, std::string_view name) -> int64_t {
      // Binary search, so the readers must give the names in byte order.
      auto it = std::lower_bound(names.begin(), names.end(), name);
      return it != names.end() && *it == name ? it - names.begin() : -1;
    };
    // Entries by name: (name, name offset, value offset), sorted at the end.
    struct entry {
      std::string_view name;
      int64_t nameOffset;
      int64_t valueOffset;
    };
    std::vector<entry> entries;
    for (size_t i = 0; i < olds.names.size(); i++) {
      int64_t j = find(news.names, olds.names[i]);
      if (j < 0) {
        // A removed member keeps its old name offset, with a marker in place of the value.
        entries.push_back({olds.names[i], olds.nameOffsets[i], kRemovedMember});
        continue;
      }
      TARQO_ASSIGN_OR_RETURN(auto d, diffValue(newR, newH, olds.valueOffsets[i], news.valueOffsets[j], true, depth + 1));
      if (d.second) {
        entries.push_back({olds.names[i], olds.nameOffsets[i], d.first});
        // The new value's offset now stands in this object's record. The patch diffValue made is
        // taken back, because it is keyed by the old offset and would also change other members
        // that refer to the same place.
        patches.erase(olds.valueOffsets[i]);
      }
    }
    for (size_t j = 0; j < news.names.size(); j++) {
      if (find(olds.names, news.names[j]) >= 0) continue;
      TARQO_ASSIGN_OR_RETURN(int32_t name, writeCachedString(news.names[j]));
      TARQO_ASSIGN_OR_RETURN(int32_t value, reserialize(newR, news.valueOffsets[j], true, depth + 1));
      entries.push_back({news.names[j], int64_t(name) + 1, value});
    }
    if (entries.empty()) return std::pair<int64_t, bool>(0, false);
    // objectNameIndex searches the record by halves, so its names must be in order; the loops
    // above give the changed members first and the added ones after them.
    std::stable_sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) { return a.name < b.name; });
    // The position is taken only now, after the children have been written, since they append to
    // the same buf and the record must lie in one piece.
    TARQO_ASSIGN_OR_RETURN(int32_t pos, Pos());
    buf.push_back(static_cast<char>(kRecDeltaObject));
    appendBE32(buf, static_cast<int32_t>(oldOffset));
    // Two counts follow the old offset: the members the object ends up with, and the changes
    // listed. When {"a":1,"b":2} becomes {"a":1,"c":3} both are 2: a and c remain, while b is
    // removed and c added.
    writeVarInt(static_cast<int64_t>(news.names.size()), buf);
    writeVarInt(static_cast<int64_t>(entries.size()), buf);
    for (const entry& e : entries) appendBE32(buf, static_cast<int32_t>(e.nameOffset));
    for (const entry& e : entries) appendBE32(buf, static_cast<int32_t>(e.valueOffset));
    patches[oldOffset] = pos;
    return std::pair<int64_t, bool>(pos, false);
  }

  // The second part of the result tells a parent object to enter the first part as the member's
  // new offset. It is false when nothing changed, and also when a container changed inside,
  // because the patch made for it then does the work. A changed scalar or a value of another type
  // gives true.
  Result<std::pair<int64_t, bool>> diffValue(const Src& newR, hashCache& newH, int64_t oldOffset, int64_t newOffset,
                                             bool inlineAllowed, int depth) {
    TARQO_RETURN_IF_ERROR(DepthError(depth));
    TARQO_ASSIGN_OR_RETURN(int to, oldR.Type(oldOffset));
    TARQO_ASSIGN_OR_RETURN(int tn, newR.Type(newOffset));
    using Out = std::pair<int64_t, bool>;
    const Out unchanged(0, false);
    if (to != tn && !(IsObjectType(to) && IsObjectType(tn))) {
      TARQO_ASSIGN_OR_RETURN(int32_t c, reserialize(newR, newOffset, inlineAllowed, depth));
      // A negative c is an inline null, false or true and no place to point a patch at; the
      // parent's entry carries it.
      if (c >= 0) patches[oldOffset] = c;
      return Out(c, true);
    }
    std::string tx, ty;
    switch (to) {
      case kRecNull:
      case kRecFalse:
      case kRecTrue: return unchanged;
      case kRecString: {
        TARQO_ASSIGN_OR_RETURN(std::string_view x, oldR.Text(oldOffset, false, tx));
        TARQO_ASSIGN_OR_RETURN(std::string_view y, newR.Text(newOffset, false, ty));
        if (x == y) return unchanged;
        TARQO_ASSIGN_OR_RETURN(int32_t c, writeCachedString(y));
        patches[oldOffset] = c;
        return Out(c, true);
      }
      case kRecStringInt: {
        TARQO_ASSIGN_OR_RETURN(int64_t x, oldR.Int(oldOffset));
        TARQO_ASSIGN_OR_RETURN(int64_t y, newR.Int(newOffset));
        if (x == y) return unchanged;
        TARQO_ASSIGN_OR_RETURN(int32_t c, Pos());
        buf.push_back(static_cast<char>(kRecStringInt));
        writeVarInt(y, buf);
        patches[oldOffset] = c;
        return Out(c, true);
      }
      case kRecNumber:
      case kRecBlob: {
        bool blob = to == kRecBlob;
        TARQO_ASSIGN_OR_RETURN(std::string_view x, oldR.Text(oldOffset, blob, tx));
        TARQO_ASSIGN_OR_RETURN(std::string_view y, newR.Text(newOffset, blob, ty));
        if (x == y) return unchanged;
        TARQO_ASSIGN_OR_RETURN(int32_t c, Pos());
        buf.push_back(static_cast<char>(to));
        writeString(y, buf);
        patches[oldOffset] = c;
        return Out(c, true);
      }
      case kRecArray: {
        TARQO_ASSIGN_OR_RETURN(auto entries, arrayDiff(oldOffset, newR, newOffset, newH));
        if (!entries) return unchanged;
        // The array record is written anew as a whole, but its table may refer to elements in the
        // old snapshot, so just the unmatched ones are copied behind it.
        TARQO_ASSIGN_OR_RETURN(int32_t pos, Pos());
        buf.push_back(static_cast<char>(kRecArray));
        writeVarInt(static_cast<int64_t>(entries->size()), buf);
        size_t table = buf.size();
        buf.append(entries->size() * 4, '\0');
        for (arrayIndex& e : *entries) {
          if (!e.b) continue;
          TARQO_ASSIGN_OR_RETURN(int32_t c, reserialize(newR, e.offset, true, depth + 1));
          e.offset = c;
        }
        // By now an offset is an old place, a place in the delta or an inline type, and these go
        // into the table the same way.
        for (size_t i = 0; i < entries->size(); i++) {
          putBE32(buf, table + 4 * i, static_cast<int32_t>((*entries)[i].offset));
        }
        patches[oldOffset] = pos;
        return Out(pos, false);
      }
      case kRecObject:
      case kRecThinObject:
      case kRecDeltaObject: return objectDiff(newR, newH, oldOffset, newOffset, depth);
      default: return ErrUnsupportedType();
    }
  }
};

deltaWriter::deltaWriter(const contentReader& oldR, int64_t S) : impl_(std::make_shared<Impl>(oldR, S)) {}

Result<std::pair<int64_t, bool>> deltaWriter::diffImpl(const contentReader& newR, hashCache& newH, int64_t oldOffset,
                                                       int64_t newOffset, bool inlineAllowed) {
  detail::ReadBudget budget;
  return impl_->diffValue(Src(newR), newH, oldOffset, newOffset, inlineAllowed, 0);
}

// Closes the delta: the first four bytes get the table's position, counted from the start of the
// delta, then come the count, the old offsets and the new offsets. With 6 bytes of records after
// the 4 header bytes, the header says 10. The buffer is given away, so the writer is spent
// afterwards.
Result<DeltaBytes> deltaWriter::Finish() {
  Impl& d = *impl_;
  std::string& buf = d.buf;
  putBE32(buf, 0, static_cast<int32_t>(buf.size()));
  std::vector<std::pair<int64_t, int64_t>> entries;
  for (const auto& [o, n] : d.patches) {
    // Offsets -1 to -3 are inline values without a place in the old snapshot, so no patch can
    // apply to them.
    if (o >= 0) entries.emplace_back(o, n);
  }
  writeVarInt(static_cast<int64_t>(entries.size()), buf);
  for (const auto& e : entries) appendBE32(buf, static_cast<int32_t>(e.first));
  for (const auto& e : entries) appendBE32(buf, static_cast<int32_t>(e.second));
  // Pos checked just the starts of records; this covers the end of the last one and the table.
  if (d.S + static_cast<int64_t>(buf.size()) > kMaxRecordOffset + 1) return ErrOffsetRange();
  DeltaBytes out;
  out.length = static_cast<int64_t>(buf.size());
  out.empty = entries.empty();
  out.reader = NewBytesReader(std::move(buf));
  buf.clear();
  return out;
}

// Starts at offset 0 on both sides, where the root lies, and allows no inline result: a root that
// becomes null needs a record its patch can point at.
Result<DeltaBytes> diff(const contentReader& oldR, int64_t S, const contentReader& newR) {
  detail::ReadBudget budget;
  deltaWriter w(oldR, S);
  hashCache newH(newR);
  TARQO_RETURN_IF_ERROR(w.diffImpl(newR, newH, 0, 0, false));
  return w.Finish();
}

// --- Reading ------------------------------------------------------------------------

Result<std::shared_ptr<deltaReader>> newDeltaReader(std::shared_ptr<MultiReader> snapshot, int64_t S,
                                                    std::shared_ptr<MultiReader> delta) {
  detail::ByteSpace d(delta);
  auto h = detail::readBE32(d, 0);
  if (!h.ok()) {
    // A delta of no bytes gives the end-of-input error itself, so a caller can tell it from a
    // damaged one.
    if (Is(h.error(), ErrEOF()) && d.Len() == 0) return h.error();
    return Error::New("delta header offset invalid");
  }
  // The header lies after the four leading bytes and inside the delta.
  if (*h < 4 || *h >= d.Len()) return Error::New("delta header offset invalid");
  int64_t after = 0;
  auto m = detail::readVarint(d, *h, &after);
  if (!m.ok()) return m.error();
  // A patch takes eight bytes, four for each offset: with 30 bytes left a count of 3 passes and 4
  // does not. Dividing avoids the overflow that multiplying a huge count could bring.
  if (*m < 0 || *m > (d.Len() - after) / 8) return Error::New("delta length invalid");
  if (S < 0 || S + d.Len() > kMaxRecordOffset + 1) return ErrOffsetRange();
  auto r = std::make_shared<deltaReader>();
  // Offsets below S read the snapshot and those from S on the delta. The join has to come before
  // the two moves below, which empty the parameters.
  r->content = NewMultiReaderFromMultiReaders(snapshot, S, delta);
  r->snapshot = std::move(snapshot);
  r->delta = std::move(delta);
  r->slen = S;
  r->dops = *m;
  // Table positions are in the joined space: with S = 100, a header of 10 and a one-byte count of
  // 2, the old offsets start at 111 and the new ones at 119.
  r->dooffsets = S + after;
  r->dvoffsets = r->dooffsets + 4 * *m;
  return r;
}

// Reads the table from the delta alone, hence the subtraction of slen. If an old offset occurs
// twice, the later entry wins.
Result<std::unordered_map<int64_t, int64_t>> deltaReader::Patches() const {
  detail::ByteSpace d(delta);
  std::unordered_map<int64_t, int64_t> out;
  out.reserve(static_cast<size_t>(dops));
  for (int64_t i = 0; i < dops; i++) {
    auto o = detail::readBE32(d, dooffsets - slen + 4 * i);
    if (!o.ok()) return Errorf("json: corrupted binary: %v", o.error());
    auto n = detail::readBE32(d, dvoffsets - slen + 4 * i);
    if (!n.ok()) return Errorf("json: corrupted binary: %v", n.error());
    // Old offsets are widened as unsigned, while new ones keep their sign.
    out[static_cast<int64_t>(static_cast<uint32_t>(*o))] = *n;
  }
  return out;
}

// Opens a record of changed members: a type byte, the four-byte offset of the object it changes,
// the resulting member count, the change count, then the name offsets and the value offsets of the
// changes. content is still needed to open the old object, so it is moved away only afterwards.
Result<std::shared_ptr<deltaObjectReaderImpl>> newDeltaObjectReaderImpl(std::shared_ptr<const contentReader> values,
                                                                         std::shared_ptr<const detail::ByteSpace> content,
                                                                         int64_t offset, int depth) {
  TARQO_RETURN_IF_ERROR(detail::CheckDepth(depth));
  auto base = detail::readBE32(*content, offset + 1);
  if (!base.ok()) return Errorf("object (path) full offset not read: %w", base.error());
  int64_t at = 0;
  TARQO_ASSIGN_OR_RETURN(int64_t n, detail::readVarint(*content, offset + 5, &at));
  if (n < 0) return Error::New("object (patch) length invalid");
  TARQO_ASSIGN_OR_RETURN(int64_t k, detail::readVarint(*content, at, &at));
  if (k < 0) return Error::New("object (patch) change count invalid");
  // A change takes four bytes for its name offset and four for its value offset, so a larger k
  // could not fit in what is left.
  if (k > (content->Len() - at) / 8) return Errorf("object name offset not read: %w", ErrUnexpectedEOF());
  // The changed object lies before its record.
  if (*base < 0 || *base >= offset) return Error::New("object (patch) full offset invalid");
  TARQO_ASSIGN_OR_RETURN(auto sobj, detail::openSnapshotObject(content, *base, depth));
  return std::make_shared<deltaObjectReaderImpl>(std::move(values), std::move(content), std::move(sobj), n, k, at,
                                                 at + 4 * k);
}

Result<int64_t> deltaObjectReaderImpl::objectNameOffset(int64_t i) const {
  auto v = detail::readBE32(*content_, noffsets_ + 4 * i);
  if (!v.ok()) return Errorf("object name offset not read: %w", v.error());
  return static_cast<int64_t>(*v);
}

Result<int64_t> deltaObjectReaderImpl::objectValueOffset(int64_t i) const {
  auto v = detail::readBE32(*content_, voffsets_ + 4 * i);
  if (!v.ok()) return Errorf("object value offset not read: %w", v.error());
  return static_cast<int64_t>(*v);
}

// Finds the first changed name not below the one asked for, then tests it for equality. A result
// of -1 says that this record does not touch the name, not that the object lacks it.
Result<int64_t> deltaObjectReaderImpl::objectNameIndex(std::string_view name) const {
  int64_t lo = 0, hi = changed_;
  std::string tmp;
  auto nameAt = [&](int64_t i) -> Result<std::string_view> {
    TARQO_ASSIGN_OR_RETURN(int64_t off, objectNameOffset(i));
    auto s = detail::readStringView(*content_, off, tmp);
    if (!s.ok()) return Errorf("json: corrupted binary: %v", s.error());
    return *s;
  };
  while (lo < hi) {
    int64_t mid = (lo + hi) / 2;
    // Calls of nameAt share tmp, so s is used up before the next one.
    TARQO_ASSIGN_OR_RETURN(std::string_view s, nameAt(mid));
    if (s < name) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < changed_) {
    TARQO_ASSIGN_OR_RETURN(std::string_view s, nameAt(lo));
    if (s == name) return lo;
  }
  return int64_t(-1);
}

// Lays the changes over the old members: an object with a and b whose record removes b and adds c
// gives a and c. A changed member takes both offsets from the record. The map puts the result in
// name order, which searches by halves rely on.
Result<ObjectOffsets> deltaObjectReaderImpl::merged(bool withNames) const {
  TARQO_ASSIGN_OR_RETURN(ObjectOffsets base, sobj_->objectNameOffsetsValueOffsets());
  std::map<std::string, std::pair<int64_t, int64_t>> members;
  for (size_t i = 0; i < base.names.size(); i++) {
    members[base.names[i]] = {base.nameOffsets[i], base.valueOffsets[i]};
  }
  std::string tmp;
  for (int64_t i = 0; i < changed_; i++) {
    TARQO_ASSIGN_OR_RETURN(int64_t noff, objectNameOffset(i));
    TARQO_ASSIGN_OR_RETURN(int64_t voff, objectValueOffset(i));
    auto name = detail::readStringView(*content_, noff, tmp);
    if (!name.ok()) return Errorf("object name offset not read: %w", name.error());
    if (voff == kRemovedMember) {
      members.erase(std::string(*name));
    } else {
      members[std::string(*name)] = {noff, voff};
    }
  }
  ObjectOffsets out;
  out.names.reserve(members.size());
  out.valueOffsets.reserve(members.size());
  for (auto& [name, offs] : members) {
    out.names.push_back(name);
    // Without withNames, nameOffsets stays empty, and just names and valueOffsets run in parallel.
    if (withNames) out.nameOffsets.push_back(offs.first);
    out.valueOffsets.push_back(offs.second);
  }
  return out;
}

Result<std::vector<std::string>> deltaObjectReaderImpl::ObjectNames() const {
  TARQO_ASSIGN_OR_RETURN(ObjectOffsets m, merged(false));
  return std::move(m.names);
}

// Three outcomes: a name the record does not hold is looked up in the old object, a removed one
// gives no offset, and another gives the record's own.
Result<std::optional<int64_t>> deltaObjectReaderImpl::ObjectNameOffset(std::string_view name) const {
  TARQO_ASSIGN_OR_RETURN(int64_t i, objectNameIndex(name));
  if (i < 0) return sobj_->ObjectNameOffset(name);
  TARQO_ASSIGN_OR_RETURN(int64_t v, objectValueOffset(i));
  if (v == kRemovedMember) return std::optional<int64_t>();
  TARQO_ASSIGN_OR_RETURN(int64_t n, objectNameOffset(i));
  return std::optional<int64_t>(n);
}

Result<std::optional<int64_t>> deltaObjectReaderImpl::ObjectValueOffset(std::string_view name) const {
  TARQO_ASSIGN_OR_RETURN(int64_t i, objectNameIndex(name));
  if (i < 0) return sobj_->ObjectValueOffset(name);
  TARQO_ASSIGN_OR_RETURN(int64_t v, objectValueOffset(i));
  // Has to end here and not fall back to sobj_, which still holds the removed member.
  if (v == kRemovedMember) return std::optional<int64_t>();
  return std::optional<int64_t>(v);
}

Result<ObjectOffsets> deltaObjectReaderImpl::objectNameOffsetsValueOffsets() const { return merged(true); }
Result<ObjectOffsets> deltaObjectReaderImpl::objectNameValueOffsets() const { return merged(false); }

}  // namespace tarqo::json
