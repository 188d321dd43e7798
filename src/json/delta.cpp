#include "json/delta.h"

#include <xxhash.h>

#include <algorithm>
#include <set>

#include "utils/ferrors/ferrors.h"
#include "utils/io.h"
#include "utils/sprintf.h"

namespace tarqo::json {

namespace {

const Error& ErrUnsupportedType() {
  static const Error* e = new Error(Error::New("json: unsupported type"));
  return *e;
}

Error DepthError(int depth) { return detail::CheckDepth(depth); }

bool IsObjectType(int t) { return t == kRecObject || t == kRecThinObject || t == kRecDeltaObject; }

void PutU64BE(XXH64_state_t* st, uint64_t v) {
  unsigned char b[8];
  for (int i = 7; i >= 0; i--) {
    b[i] = static_cast<unsigned char>(v);
    v >>= 8;
  }
  XXH64_update(st, b, 8);
}

void PutByte(XXH64_state_t* st, int v) {
  unsigned char b = static_cast<unsigned char>(v);
  XXH64_update(st, &b, 1);
}

Error hashValue(const contentReader& r, int64_t offset, XXH64_state_t* st, int depth) {
  TARQO_RETURN_IF_ERROR(DepthError(depth));
  TARQO_ASSIGN_OR_RETURN(int t, resolveType(r, offset));
  switch (t) {
    case kRecNull:
    case kRecFalse:
    case kRecTrue: PutByte(st, t); return Error();
    case kRecString:
    case kRecNumber: {
      TARQO_ASSIGN_OR_RETURN(std::string s, r.ReadString(offset));
      PutByte(st, t);
      XXH64_update(st, s.data(), s.size());
      return Error();
    }
    case kRecStringInt: {
      TARQO_ASSIGN_OR_RETURN(int64_t v, r.ReadVarInt(offset));
      PutByte(st, t);
      PutU64BE(st, static_cast<uint64_t>(v));
      return Error();
    }
    case kRecArray: {
      TARQO_ASSIGN_OR_RETURN(auto a, r.ReadArray(offset));
      TARQO_ASSIGN_OR_RETURN(int64_t n, a->ArrayLen());
      PutByte(st, kRecArray);
      for (int64_t i = 0; i < n; i++) {
        TARQO_ASSIGN_OR_RETURN(int64_t e, a->ArrayValueOffset(i));
        TARQO_RETURN_IF_ERROR(hashValue(r, e, st, depth + 1));
      }
      return Error();
    }
    case kRecObject:
    case kRecThinObject:
    case kRecDeltaObject: {
      TARQO_ASSIGN_OR_RETURN(auto o, r.ReadObject(offset));
      TARQO_ASSIGN_OR_RETURN(ObjectOffsets offs, o->objectNameValueOffsets());
      PutByte(st, kRecObject);
      for (size_t i = 0; i < offs.names.size(); i++) {
        XXH64_update(st, offs.names[i].data(), offs.names[i].size());
        TARQO_RETURN_IF_ERROR(hashValue(r, offs.valueOffsets[i], st, depth + 1));
      }
      return Error();
    }
    default: return ErrUnsupportedType();
  }
}

Result<bool> equalImpl(const contentReader& a, int64_t ao, const contentReader& b, int64_t bo, int depth) {
  TARQO_RETURN_IF_ERROR(DepthError(depth));
  TARQO_ASSIGN_OR_RETURN(int ta, resolveType(a, ao));
  TARQO_ASSIGN_OR_RETURN(int tb, resolveType(b, bo));
  if (ta != tb) return false;
  switch (ta) {
    case kRecNull:
    case kRecFalse:
    case kRecTrue: return true;
    case kRecString:
    case kRecNumber: {
      TARQO_ASSIGN_OR_RETURN(std::string x, a.ReadString(ao));
      TARQO_ASSIGN_OR_RETURN(std::string y, b.ReadString(bo));
      return x == y;
    }
    case kRecStringInt: {
      TARQO_ASSIGN_OR_RETURN(int64_t x, a.ReadVarInt(ao));
      TARQO_ASSIGN_OR_RETURN(int64_t y, b.ReadVarInt(bo));
      return x == y;
    }
    case kRecArray: {
      TARQO_ASSIGN_OR_RETURN(auto x, a.ReadArray(ao));
      TARQO_ASSIGN_OR_RETURN(auto y, b.ReadArray(bo));
      TARQO_ASSIGN_OR_RETURN(int64_t nx, x->ArrayLen());
      TARQO_ASSIGN_OR_RETURN(int64_t ny, y->ArrayLen());
      if (nx != ny) return false;
      for (int64_t i = 0; i < nx; i++) {
        TARQO_ASSIGN_OR_RETURN(int64_t ex, x->ArrayValueOffset(i));
        TARQO_ASSIGN_OR_RETURN(int64_t ey, y->ArrayValueOffset(i));
        TARQO_ASSIGN_OR_RETURN(bool eq, equalImpl(a, ex, b, ey, depth + 1));
        if (!eq) return false;
      }
      return true;
    }
    case kRecObject:
    case kRecThinObject:
    case kRecDeltaObject: {
      TARQO_ASSIGN_OR_RETURN(auto x, a.ReadObject(ao));
      TARQO_ASSIGN_OR_RETURN(auto y, b.ReadObject(bo));
      if (x->ObjectLen() != y->ObjectLen()) return false;
      TARQO_ASSIGN_OR_RETURN(ObjectOffsets ox, x->objectNameValueOffsets());
      TARQO_ASSIGN_OR_RETURN(ObjectOffsets oy, y->objectNameValueOffsets());
      if (ox.names != oy.names) return false;
      for (size_t i = 0; i < ox.names.size(); i++) {
        TARQO_ASSIGN_OR_RETURN(bool eq, equalImpl(a, ox.valueOffsets[i], b, oy.valueOffsets[i], depth + 1));
        if (!eq) return false;
      }
      return true;
    }
    default: return ErrUnsupportedType();
  }
}

}  // namespace

Result<int> resolveType(const contentReader& r, int64_t offset) {
  if (offset == -1 || offset == -2 || offset == -3) return static_cast<int>(-offset);
  if (offset < 0) return Errorf("json: corrupted file (invalid type = %d)", -offset);
  return r.ReadType(offset);
}

Result<uint64_t> hashCache::Hash(int64_t offset) {
  auto it = cache_.find(offset);
  if (it != cache_.end()) return it->second;
  XXH64_state_t* st = XXH64_createState();
  XXH64_reset(st, 0);
  Error err = hashValue(*r_, offset, st, 0);
  uint64_t h = XXH64_digest(st);
  XXH64_freeState(st);
  if (err) return err;
  cache_[offset] = h;
  return h;
}

Result<bool> elementEqual(const contentReader& a, int64_t aoff, const contentReader& b, int64_t boff) {
  return equalImpl(a, aoff, b, boff, 0);
}

// --- Writing ------------------------------------------------------------------------

struct deltaWriter::Impl {
  const contentReader& oldR;
  int64_t S;
  std::string buf;
  std::map<int64_t, int64_t> patches;
  encodingCache cache;
  hashCache oldH;

  Impl(const contentReader& r, int64_t s) : oldR(r), S(s), oldH(r) { buf.assign(4, '\0'); }

  Result<int32_t> Pos() const {
    int64_t p = S + static_cast<int64_t>(buf.size());
    if (p > kMaxRecordOffset) return ErrOffsetRange();
    return static_cast<int32_t>(p);
  }

  Result<int32_t> writeCachedString(std::string_view text) {
    TARQO_ASSIGN_OR_RETURN(int32_t pos, Pos());
    int32_t cached = cache.CacheString(text, pos);
    if (cached != pos) return cached;
    buf.push_back(static_cast<char>(kRecString));
    writeString(text, buf);
    return pos;
  }

  Result<int32_t> writeCachedNumber(std::string_view text) {
    TARQO_ASSIGN_OR_RETURN(int32_t pos, Pos());
    int32_t cached = cache.CacheNumber(text, pos);
    if (cached != pos) return cached;
    buf.push_back(static_cast<char>(kRecNumber));
    writeString(text, buf);
    return pos;
  }

  // Copies the value at offset of the new side, with everything below it.
  Result<int32_t> reserialize(const contentReader& r, int64_t offset, bool inlineAllowed, int depth) {
    TARQO_RETURN_IF_ERROR(DepthError(depth));
    TARQO_ASSIGN_OR_RETURN(int t, resolveType(r, offset));
    TARQO_ASSIGN_OR_RETURN(int32_t pos, Pos());
    switch (t) {
      case kRecNull:
      case kRecFalse:
      case kRecTrue:
        if (inlineAllowed) return -t;
        buf.push_back(static_cast<char>(t));
        return pos;
      case kRecString: {
        TARQO_ASSIGN_OR_RETURN(std::string s, r.ReadString(offset));
        return writeCachedString(s);
      }
      case kRecStringInt: {
        TARQO_ASSIGN_OR_RETURN(int64_t v, r.ReadVarInt(offset));
        buf.push_back(static_cast<char>(kRecStringInt));
        writeVarInt(v, buf);
        return pos;
      }
      case kRecNumber: {
        TARQO_ASSIGN_OR_RETURN(std::string s, r.ReadString(offset));
        return writeCachedNumber(s);
      }
      case kRecArray: {
        TARQO_ASSIGN_OR_RETURN(auto a, r.ReadArray(offset));
        TARQO_ASSIGN_OR_RETURN(int64_t n, a->ArrayLen());
        buf.push_back(static_cast<char>(kRecArray));
        writeVarInt(n, buf);
        size_t table = buf.size();
        buf.append(static_cast<size_t>(n) * 4, '\0');
        for (int64_t i = 0; i < n; i++) {
          TARQO_ASSIGN_OR_RETURN(int64_t e, a->ArrayValueOffset(i));
          TARQO_ASSIGN_OR_RETURN(int32_t c, reserialize(r, e, true, depth + 1));
          putBE32(buf, table + 4 * static_cast<size_t>(i), c);
        }
        return pos;
      }
      case kRecObject:
      case kRecThinObject:
      case kRecDeltaObject: {
        TARQO_ASSIGN_OR_RETURN(auto o, r.ReadObject(offset));
        TARQO_ASSIGN_OR_RETURN(ObjectOffsets offs, o->objectNameValueOffsets());
        size_t n = offs.names.size();
        buf.push_back(static_cast<char>(kRecObject));
        writeVarInt(static_cast<int64_t>(n), buf);
        size_t names = buf.size();
        size_t values = names + 4 * n;
        buf.append(8 * n, '\0');
        for (size_t i = 0; i < n; i++) {
          TARQO_ASSIGN_OR_RETURN(int32_t s, writeCachedString(offs.names[i]));
          putBE32(buf, names + 4 * i, s + 1);
        }
        for (size_t i = 0; i < n; i++) {
          TARQO_ASSIGN_OR_RETURN(int32_t c, reserialize(r, offs.valueOffsets[i], true, depth + 1));
          putBE32(buf, values + 4 * i, c);
        }
        return pos;
      }
      case kRecBlob: {
        TARQO_ASSIGN_OR_RETURN(std::string b, r.ReadBytes(offset));
        buf.push_back(static_cast<char>(kRecBlob));
        writeBytes(b, buf);
        return pos;
      }
      default: return Errorf("delta: unsupported type: %d", t);
    }
  }

  struct arrayIndex {
    bool b;
    int64_t offset;
  };

  // Matches each new element with an equal old one; none when nothing changed.
  Result<std::optional<std::vector<arrayIndex>>> arrayDiff(const arrayReader& oldA, const contentReader& newR,
                                                           const arrayReader& newA, hashCache& newH) {
    TARQO_ASSIGN_OR_RETURN(int64_t on, oldA.ArrayLen());
    TARQO_ASSIGN_OR_RETURN(int64_t nn, newA.ArrayLen());
    std::vector<int64_t> oldOffs(static_cast<size_t>(on));
    std::unordered_map<uint64_t, std::vector<int64_t>> byHash;
    for (int64_t j = 0; j < on; j++) {
      TARQO_ASSIGN_OR_RETURN(oldOffs[j], oldA.ArrayValueOffset(j));
      TARQO_ASSIGN_OR_RETURN(uint64_t h, oldH.Hash(oldOffs[j]));
      byHash[h].push_back(j);
    }
    std::vector<arrayIndex> entries(static_cast<size_t>(nn));
    std::vector<uint64_t> hashes(static_cast<size_t>(nn));
    for (int64_t i = 0; i < nn; i++) {
      TARQO_ASSIGN_OR_RETURN(int64_t off, newA.ArrayValueOffset(i));
      entries[i] = arrayIndex{true, off};
      TARQO_ASSIGN_OR_RETURN(hashes[i], newH.Hash(off));
    }
    for (int64_t i = 0; i < nn; i++) {
      auto it = byHash.find(hashes[i]);
      if (it == byHash.end()) continue;
      for (int64_t j : it->second) {
        TARQO_ASSIGN_OR_RETURN(bool eq, elementEqual(oldR, oldOffs[j], newR, entries[i].offset));
        if (eq) {
          entries[i] = arrayIndex{false, oldOffs[j]};
          break;
        }
      }
    }
    if (on == nn) {
      bool same = true;
      for (int64_t i = 0; i < nn && same; i++) same = !entries[i].b && entries[i].offset == oldOffs[i];
      if (same) return std::optional<std::vector<arrayIndex>>();
    }
    return std::optional<std::vector<arrayIndex>>(std::move(entries));
  }

  Result<std::pair<int64_t, bool>> objectDiff(const contentReader& newR, hashCache& newH, int64_t oldOffset,
                                              int64_t newOffset, int depth) {
    TARQO_ASSIGN_OR_RETURN(auto oldO, oldR.ReadObject(oldOffset));
    TARQO_ASSIGN_OR_RETURN(auto newO, newR.ReadObject(newOffset));
    TARQO_ASSIGN_OR_RETURN(ObjectOffsets olds, oldO->objectNameOffsetsValueOffsets());
    TARQO_ASSIGN_OR_RETURN(ObjectOffsets news, newO->objectNameValueOffsets());
    auto find = [](const std::vector<std::string>& names, const std::string& name) -> int64_t {
      auto it = std::lower_bound(names.begin(), names.end(), name);
      return it != names.end() && *it == name ? it - names.begin() : -1;
    };
    std::map<std::string, std::pair<int64_t, int64_t>> entries;
    for (size_t i = 0; i < olds.names.size(); i++) {
      int64_t j = find(news.names, olds.names[i]);
      if (j < 0) {
        entries[olds.names[i]] = {olds.nameOffsets[i], kRemovedMember};
        continue;
      }
      TARQO_ASSIGN_OR_RETURN(auto d, diffValue(newR, newH, olds.valueOffsets[i], news.valueOffsets[j], true, depth + 1));
      if (d.second) {
        entries[olds.names[i]] = {olds.nameOffsets[i], d.first};
        patches.erase(olds.valueOffsets[i]);
      }
    }
    for (size_t j = 0; j < news.names.size(); j++) {
      if (find(olds.names, news.names[j]) >= 0) continue;
      TARQO_ASSIGN_OR_RETURN(int32_t name, writeCachedString(news.names[j]));
      TARQO_ASSIGN_OR_RETURN(int32_t value, reserialize(newR, news.valueOffsets[j], true, depth + 1));
      entries[news.names[j]] = {int64_t(name) + 1, value};
    }
    if (entries.empty()) return std::pair<int64_t, bool>(0, false);
    TARQO_ASSIGN_OR_RETURN(int32_t pos, Pos());
    buf.push_back(static_cast<char>(kRecDeltaObject));
    appendBE32(buf, static_cast<int32_t>(oldOffset));
    writeVarInt(static_cast<int64_t>(news.names.size()), buf);
    writeVarInt(static_cast<int64_t>(entries.size()), buf);
    for (const auto& [name, e] : entries) appendBE32(buf, static_cast<int32_t>(e.first));
    for (const auto& [name, e] : entries) appendBE32(buf, static_cast<int32_t>(e.second));
    patches[oldOffset] = pos;
    return std::pair<int64_t, bool>(pos, false);
  }

  Result<std::pair<int64_t, bool>> diffValue(const contentReader& newR, hashCache& newH, int64_t oldOffset,
                                             int64_t newOffset, bool inlineAllowed, int depth) {
    TARQO_RETURN_IF_ERROR(DepthError(depth));
    TARQO_ASSIGN_OR_RETURN(int to, resolveType(oldR, oldOffset));
    TARQO_ASSIGN_OR_RETURN(int tn, resolveType(newR, newOffset));
    using Out = std::pair<int64_t, bool>;
    const Out unchanged(0, false);
    if (to != tn && !(IsObjectType(to) && IsObjectType(tn))) {
      TARQO_ASSIGN_OR_RETURN(int32_t c, reserialize(newR, newOffset, inlineAllowed, depth));
      if (c >= 0) patches[oldOffset] = c;
      return Out(c, true);
    }
    switch (to) {
      case kRecNull:
      case kRecFalse:
      case kRecTrue: return unchanged;
      case kRecString: {
        TARQO_ASSIGN_OR_RETURN(std::string x, oldR.ReadString(oldOffset));
        TARQO_ASSIGN_OR_RETURN(std::string y, newR.ReadString(newOffset));
        if (x == y) return unchanged;
        TARQO_ASSIGN_OR_RETURN(int32_t c, writeCachedString(y));
        patches[oldOffset] = c;
        return Out(c, true);
      }
      case kRecStringInt: {
        TARQO_ASSIGN_OR_RETURN(int64_t x, oldR.ReadVarInt(oldOffset));
        TARQO_ASSIGN_OR_RETURN(int64_t y, newR.ReadVarInt(newOffset));
        if (x == y) return unchanged;
        TARQO_ASSIGN_OR_RETURN(int32_t c, Pos());
        buf.push_back(static_cast<char>(kRecStringInt));
        writeVarInt(y, buf);
        patches[oldOffset] = c;
        return Out(c, true);
      }
      case kRecNumber:
      case kRecBlob: {
        bool number = to == kRecNumber;
        TARQO_ASSIGN_OR_RETURN(std::string x, number ? oldR.ReadString(oldOffset) : oldR.ReadBytes(oldOffset));
        TARQO_ASSIGN_OR_RETURN(std::string y, number ? newR.ReadString(newOffset) : newR.ReadBytes(newOffset));
        if (x == y) return unchanged;
        TARQO_ASSIGN_OR_RETURN(int32_t c, Pos());
        buf.push_back(static_cast<char>(to));
        writeString(y, buf);
        patches[oldOffset] = c;
        return Out(c, true);
      }
      case kRecArray: {
        TARQO_ASSIGN_OR_RETURN(auto oldA, oldR.ReadArray(oldOffset));
        TARQO_ASSIGN_OR_RETURN(auto newA, newR.ReadArray(newOffset));
        TARQO_ASSIGN_OR_RETURN(auto entries, arrayDiff(*oldA, newR, *newA, newH));
        if (!entries) return unchanged;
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
        for (size_t i = 0; i < entries->size(); i++) putBE32(buf, table + 4 * i, static_cast<int32_t>((*entries)[i].offset));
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
  return impl_->diffValue(newR, newH, oldOffset, newOffset, inlineAllowed, 0);
}

Result<DeltaBytes> deltaWriter::Finish() {
  Impl& d = *impl_;
  std::string& buf = d.buf;
  putBE32(buf, 0, static_cast<int32_t>(buf.size()));
  std::vector<std::pair<int64_t, int64_t>> entries;
  for (const auto& [o, n] : d.patches) {
    if (o >= 0) entries.emplace_back(o, n);
  }
  writeVarInt(static_cast<int64_t>(entries.size()), buf);
  for (const auto& e : entries) appendBE32(buf, static_cast<int32_t>(e.first));
  for (const auto& e : entries) appendBE32(buf, static_cast<int32_t>(e.second));
  if (d.S + static_cast<int64_t>(buf.size()) > kMaxRecordOffset + 1) return ErrOffsetRange();
  DeltaBytes out;
  out.length = static_cast<int64_t>(buf.size());
  out.empty = entries.empty();
  out.reader = NewBytesReader(std::move(buf));
  buf.clear();
  return out;
}

Result<DeltaBytes> diff(const contentReader& oldR, int64_t S, const contentReader& newR) {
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
    if (Is(h.error(), ErrEOF()) && d.Len() == 0) return h.error();
    return Error::New("delta header offset invalid");
  }
  // The header lies after the four leading bytes and inside the delta.
  if (*h < 4 || *h >= d.Len()) return Error::New("delta header offset invalid");
  int64_t after = 0;
  auto m = detail::readVarint(d, *h, &after);
  if (!m.ok()) return m.error();
  if (*m < 0 || *m > (d.Len() - after) / 8) return Error::New("delta length invalid");
  if (S < 0 || S + d.Len() > kMaxRecordOffset + 1) return ErrOffsetRange();
  auto r = std::make_shared<deltaReader>();
  r->content = NewMultiReaderFromMultiReaders(snapshot, S, delta);
  r->snapshot = std::move(snapshot);
  r->delta = std::move(delta);
  r->slen = S;
  r->dops = *m;
  r->dooffsets = S + after;
  r->dvoffsets = r->dooffsets + 4 * *m;
  return r;
}

Result<std::unordered_map<int64_t, int64_t>> deltaReader::Patches() const {
  detail::ByteSpace d(delta);
  std::unordered_map<int64_t, int64_t> out;
  out.reserve(static_cast<size_t>(dops));
  for (int64_t i = 0; i < dops; i++) {
    auto o = detail::readBE32(d, dooffsets - slen + 4 * i);
    if (!o.ok()) return Errorf("json: corrupted binary: %v", o.error());
    auto n = detail::readBE32(d, dvoffsets - slen + 4 * i);
    if (!n.ok()) return Errorf("json: corrupted binary: %v", n.error());
    out[static_cast<int64_t>(static_cast<uint32_t>(*o))] = *n;
  }
  return out;
}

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
    if (withNames) out.nameOffsets.push_back(offs.first);
    out.valueOffsets.push_back(offs.second);
  }
  return out;
}

Result<std::vector<std::string>> deltaObjectReaderImpl::ObjectNames() const {
  TARQO_ASSIGN_OR_RETURN(ObjectOffsets m, merged(false));
  return std::move(m.names);
}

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
  if (v == kRemovedMember) return std::optional<int64_t>();
  return std::optional<int64_t>(v);
}

Result<ObjectOffsets> deltaObjectReaderImpl::objectNameOffsetsValueOffsets() const { return merged(true); }
Result<ObjectOffsets> deltaObjectReaderImpl::objectNameValueOffsets() const { return merged(false); }

}  // namespace tarqo::json
