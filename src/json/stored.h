// Reads of stored values straight from the bytes of a space (inside this
// component only): the diff and the encoder use them to compare and copy
// values of our own readers without making readers or values.
#pragma once

#include <cstdint>
#include <forward_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/cow.h"
#include "json/reader.h"
#include "json/snapshot.h"
#include "utils/ferrors/result.h"
#include "utils/sprintf.h"

namespace tarqo::json::detail {

// One side of a comparison or copy. The readers of this component are read
// straight from their bytes; any other reader through its interface.
class Src {
 public:
  explicit Src(const contentReader& r) : r_(&r) {
    if (auto* p = dynamic_cast<const deltaPatch*>(&r)) {
      s_ = &p->Bytes();
      layer_ = p;
    } else if (auto* sr = dynamic_cast<const snapshotReader*>(&r)) {
      s_ = &sr->Bytes();
    }
    if (s_) c_.emplace(*s_);
  }
  // Over the bytes of a space, replacements resolved through layer (or none).
  Src(const ByteSpace& s, const deltaPatch* layer) : r_(layer), s_(&s), layer_(layer) { c_.emplace(s); }

  Result<int> Type(int64_t off) const {
    if (off == -1 || off == -2 || off == -3) return static_cast<int>(-off);
    if (off < 0) return Errorf("json: corrupted file (invalid type = %d)", -off);
    if (s_) {
      int t;
      int64_t at = resolve(off);
      if (c_->Type(at, &t)) return t;
      return readType(*s_, at);
    }
    return r_->ReadType(off);
  }
  // The text of a string or number record, or the bytes of a blob.
  Result<std::string_view> Text(int64_t off, bool blob, std::string& tmp) const {
    if (s_) {
      std::string_view v;
      int64_t at = resolve(off) + 1;
      if (c_->Text(at, &v)) return v;
      return blob ? readBytesView(*s_, at, tmp) : readStringView(*s_, at, tmp);
    }
    auto r = blob ? r_->ReadBytes(off) : r_->ReadString(off);
    if (!r.ok()) return r.error();
    tmp = std::move(*r);
    return std::string_view(tmp);
  }
  Result<int64_t> Int(int64_t off) const {
    if (s_) {
      int64_t v, next, at = resolve(off) + 1;
      if (c_->Varint(at, &v, &next)) return v;
      return readVarint(*s_, at, nullptr);
    }
    return r_->ReadVarInt(off);
  }
  Error Elements(int64_t off, std::vector<int64_t>& out) const {
    out.clear();
    if (s_) {
      TARQO_ASSIGN_OR_RETURN(Tables t, arrayTables(*s_, resolve(off)));
      TARQO_RETURN_IF_ERROR(ChargeVisits(t.n, s_->Len()));
      out.reserve(static_cast<size_t>(t.n));
      for (int64_t i = 0; i < t.n; i++) {
        int32_t v;
        if (!c_->BE32(t.names + 4 * i, &v)) {
          return Errorf("array offset not read: %w", readBE32(*s_, t.names + 4 * i).error());
        }
        out.push_back(v);
      }
      return Error();
    }
    TARQO_ASSIGN_OR_RETURN(auto a, r_->ReadArray(off));
    TARQO_ASSIGN_OR_RETURN(int64_t n, a->ArrayLen());
    for (int64_t i = 0; i < n; i++) {
      TARQO_ASSIGN_OR_RETURN(int64_t v, a->ArrayValueOffset(i));
      out.push_back(v);
    }
    return Error();
  }

  // The tables of an array or of a full or thin object read straight from
  // the bytes, its members counted; false when this side has no bytes of
  // its own or the record is another kind (type 10 included): the caller
  // then takes Elements or Object, which also give the errors.
  bool FastTables(int64_t off, int type, Tables* t) const {
    if (!s_ || type == kRecDeltaObject) return false;
    int64_t at = resolve(off);
    Result<Tables> r = type == kRecArray ? arrayTables(*s_, at) : objectTables(*s_, at);
    if (!r.ok() || ChargeVisits(r->n, s_->Len())) return false;
    *t = *r;
    return true;
  }
  // Element i of FastTables' array; member i (its name and value) of its object.
  bool FastElement(const Tables& t, int64_t i, int64_t* v) const {
    int32_t x;
    if (!c_->BE32(t.names + 4 * i, &x)) return false;
    *v = x;
    return true;
  }
  bool FastMember(const Tables& t, int64_t i, std::string_view* name, int64_t* v) const {
    int32_t no, vo;
    if (!c_->BE32(t.names + 4 * i, &no) || !c_->Text(no, name) || !c_->BE32(t.values + 4 * i, &vo)) return false;
    *v = vo;
    return true;
  }

  // The bytes' reads when offsets need no resolving (no layer); null
  // otherwise. Whole-value walks take them first.
  const Cursor* Plain() const { return s_ && !layer_ ? &*c_ : nullptr; }
  int64_t Len() const { return s_ ? s_->Len() : 0; }

  struct Members {
    std::vector<std::string_view> names;
    std::vector<int64_t> nameOffsets;
    std::vector<int64_t> valueOffsets;
    std::forward_list<std::string> store;  // names that could not be viewed in place
  };
  Error Object(int64_t off, Members& m) const {
    m.names.clear();
    m.nameOffsets.clear();
    m.valueOffsets.clear();
    m.store.clear();
    if (s_) {
      int64_t at = resolve(off);
      TARQO_ASSIGN_OR_RETURN(int type, readType(*s_, at));
      if (type == kRecObject || type == kRecThinObject) {
        TARQO_ASSIGN_OR_RETURN(Tables t, objectTables(*s_, at));
        TARQO_RETURN_IF_ERROR(ChargeVisits(t.n, s_->Len()));
        std::string tmp;
        m.names.reserve(static_cast<size_t>(t.n));
        m.nameOffsets.reserve(static_cast<size_t>(t.n));
        m.valueOffsets.reserve(static_cast<size_t>(t.n));
        for (int64_t i = 0; i < t.n; i++) {
          int32_t no, vo;
          std::string_view nv;
          if (c_->BE32(t.names + 4 * i, &no) && c_->Text(no, &nv) && c_->BE32(t.values + 4 * i, &vo)) {
            m.names.push_back(nv);
            m.nameOffsets.push_back(no);
            m.valueOffsets.push_back(vo);
            continue;
          }
          auto noff = readBE32(*s_, t.names + 4 * i);
          if (!noff.ok()) return Errorf("object name offset not read: %w", noff.error());
          auto name = readStringView(*s_, *noff, tmp);
          if (!name.ok()) return Errorf("object name offset not read: %w", name.error());
          auto voff = readBE32(*s_, t.values + 4 * i);
          if (!voff.ok()) return Errorf("object value offset not read: %w", voff.error());
          std::string_view n = *name;
          if (!tmp.empty() && n.data() == tmp.data()) {
            m.store.push_front(tmp);
            n = m.store.front();
          }
          m.names.push_back(n);
          m.nameOffsets.push_back(*noff);
          m.valueOffsets.push_back(*voff);
        }
        return Error();
      }
    }
    if (!r_) return Errorf("unknown object type: %d", kRecDeltaObject);
    TARQO_ASSIGN_OR_RETURN(auto o, r_->ReadObject(off));
    TARQO_ASSIGN_OR_RETURN(ObjectOffsets offs, o->objectNameOffsetsValueOffsets());
    for (std::string& n : offs.names) {
      m.store.push_front(std::move(n));
      m.names.push_back(m.store.front());
    }
    m.nameOffsets = std::move(offs.nameOffsets);
    m.valueOffsets = std::move(offs.valueOffsets);
    return Error();
  }

 private:
  int64_t resolve(int64_t o) const { return layer_ ? layer_->offset(o) : o; }
  const contentReader* r_ = nullptr;
  const ByteSpace* s_ = nullptr;
  std::optional<Cursor> c_;
  const deltaPatch* layer_ = nullptr;
};


// Where the record behind a view lies, when the view is one of ours:
// the bytes, the layer that resolves the offsets inside it (or none) and the
// record's offset. Type-10 records are not located.
struct StoredAt {
  const ByteSpace* bytes = nullptr;
  const deltaPatch* layer = nullptr;
  int64_t offset = 0;
};
std::optional<StoredAt> Locate(const contentReader* r);

}  // namespace tarqo::json::detail
