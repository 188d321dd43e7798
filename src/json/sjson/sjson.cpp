/*
 * Decodes a binary form of JSON whose values are frames read from their end: the last byte is a
 * tag, before it lies a little-endian integer, and before that the payload. decode follows
 * references to a real value and returns scalars directly, but arrays and objects as records over
 * their payload, whose members are split and decoded only when asked for. Records and texts are
 * views into the buffer, which must outlive them. The Tmp calls reuse records and lists, so a
 * later call can overwrite what an earlier one returned.
 */
#include "json/sjson/sjson.h"

#include <algorithm>
#include <cstring>

namespace tarqo::json::sjson {

namespace {

// Values of the low four bits of a tag byte. ReadFrame refuses what lies above kObjectRefs, so a
// type added after it needs that check changed too.
enum : uint8_t {
  kFalse = 0,
  kTrue = 1,
  kNull = 2,
  kText = 3,
  kPosInt = 4,
  kNegInt = 5,
  kNumber = 6,
  kArray = 7,
  kObject = 8,
  kRef = 9,
  kArrayRefs = 10,
  kObjectRefs = 11,
};

// Short frames hold their value in the integer field and have no payload; for the other types that
// field is the payload's length.
bool IsShort(uint8_t type) { return type == kPosInt || type == kNegInt || type == kRef; }

// One frame of the buffer: its type, its integer (short frames) and where
// its bytes lie, as absolute positions in the buffer.
struct Frame {
  uint8_t type;
  uint64_t v;      // short frames: the integer; long frames: the payload length
  size_t start;    // first byte of the frame
  size_t payload;  // first byte of the payload (long frames)
  size_t payloadLen;
};

// Reads the frame whose tag byte is at position t; the frame may not begin
// before lo.
bool ReadFrame(std::string_view d, size_t lo, size_t t, Frame* f) {
  if (t >= d.size() || t < lo) return false;
  uint8_t tag = static_cast<uint8_t>(d[t]);
  // The high four bits tell how many bytes the integer takes. For the hex bytes 61 62 63 03 13,
  // read from the tag 13, k is 1, the type is 3 and v is 3, so the payload is the first three
  // bytes.
  size_t k = tag >> 4;
  f->type = tag & 15;
  if (f->type > kObjectRefs) return false;
  if (t - lo < k) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < k; i++) {
    uint8_t b = static_cast<uint8_t>(d[t - k + i]);
    if (i < 8) {
      v |= uint64_t(b) << (8 * i);
    } else if (!IsShort(f->type) && b != 0) {
      return false;  // a length beyond 64 bits cannot fit
    }
  }
  f->v = v;
  size_t fieldStart = t - k;
  if (IsShort(f->type)) {
    f->start = fieldStart;
    f->payload = fieldStart;
    f->payloadLen = 0;
    return true;
  }
  // Compared with the room left rather than added to a position, so that a huge length cannot wrap
  // around. The check on k above keeps fieldStart at or after lo.
  if (v > fieldStart - lo) return false;
  f->payloadLen = static_cast<size_t>(v);
  f->payload = fieldStart - f->payloadLen;
  f->start = f->payload;
  return true;
}

// The tag position of the frame that ends at the last byte of s, which must lie inside d.
bool EndOf(std::string_view d, std::string_view s, size_t* lo, size_t* t) {
  if (s.empty() || d.empty()) return false;
  if (s.data() < d.data() || s.data() + s.size() > d.data() + d.size()) return false;
  *lo = static_cast<size_t>(s.data() - d.data());
  *t = *lo + s.size() - 1;
  return true;
}

// JSON's number grammar: the text is handed on as a number and written
// back unquoted, so anything else is damaged input.
bool IsNumberText(std::string_view s) {
  size_t i = 0, n = s.size();
  auto digits = [&] {
    size_t start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') i++;
    return i > start;
  };
  if (i < n && s[i] == '-') i++;
  // A leading zero stands alone: for 01 the scan stops at index 1 and the last comparison with n
  // refuses the text.
  if (i < n && s[i] == '0') {
    i++;
  } else if (i >= n || s[i] < '1' || s[i] > '9' || !digits()) {
    return false;
  }
  if (i < n && s[i] == '.' && (++i, !digits())) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < n && (s[i] == '+' || s[i] == '-')) i++;
    if (!digits()) return false;
  }
  return i == n;
}

std::string IntText(int64_t v) {
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
  return std::string(buf, static_cast<size_t>(n));
}

// Lists the member frames of the payload [from, to) of d into out.
bool ListItems(std::string_view d, size_t from, size_t to, std::vector<std::string_view>& out) {
  out.clear();
  size_t end = to;
  // A frame can only be read from its end, so the walk goes from the last member to the first and
  // the list is reversed afterwards. The payload 01 02 yields null, then true, and is returned as
  // true, null. Each frame takes at least its tag byte, so the loop ends.
  while (end > from) {
    Frame f;
    if (!ReadFrame(d, from, end - 1, &f)) return false;
    out.push_back(d.substr(f.start, end - f.start));
    end = f.start;
  }
  std::reverse(out.begin(), out.end());
  return true;
}

// Replaces every key frame of a pair list by the key's text bytes.
bool ResolveKeys(std::string_view d, std::vector<std::string_view>& items) {
  if (items.size() % 2 != 0) return false;
  for (size_t i = 0; i < items.size(); i += 2) {
    size_t lo = static_cast<size_t>(items[i].data() - d.data());
    size_t t = lo + items[i].size() - 1;
    for (;;) {
      Frame f;
      if (!ReadFrame(d, lo, t, &f)) return false;
      if (f.type == kText) {
        items[i] = d.substr(f.payload, f.payloadLen);
        break;
      }
      // A key that is not text gives the position of another frame's tag byte: in its integer if
      // the frame is short, otherwise in a payload of up to eight little-endian bytes.
      uint64_t pos = f.v;
      if (!IsShort(f.type)) {
        if (f.payloadLen > 8) return false;
        pos = 0;
        for (size_t j = 0; j < f.payloadLen; j++) pos |= uint64_t(static_cast<uint8_t>(d[f.payload + j])) << (8 * j);
      }
      // A key refers strictly backwards, so the chain ends.
      if (pos >= f.start) return false;
      // The target may lie anywhere earlier in the buffer, so the key's own start no longer bounds
      // it.
      lo = 0;
      t = static_cast<size_t>(pos);
    }
  }
  return true;
}

// Sorts indexes of pairs, not the views themselves, so that each value moves with its key.
void SortPairs(std::vector<std::string_view>& items) {
  size_t n = items.size() / 2;
  if (n < 2) return;
  std::vector<size_t> idx(n);
  for (size_t i = 0; i < n; i++) idx[i] = i;
  // Stable, so that of two equal keys the later one stays later.
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return items[2 * a] < items[2 * b]; });
  std::vector<std::string_view> sorted;
  sorted.reserve(items.size());
  for (size_t i : idx) {
    sorted.push_back(items[2 * i]);
    sorted.push_back(items[2 * i + 1]);
  }
  items.swap(sorted);
}

}  // namespace

const Error& ErrCorrupted() {
  static const Error* e = new Error(Error::New("corrupted data"));
  return *e;
}

// Takes chains of nested records apart in a loop. Left to the members' own destructors, each level
// would destroy the next from inside itself, and deep nesting could exhaust the stack. A record
// popped here loses its links before it is destroyed, so its own destructor finds nothing to do.
decoder::~decoder() {
  std::vector<std::shared_ptr<decoder>> owned;
  auto take = [&owned](auto& record) {
    // A record held elsewhere too is only let go; its last holder takes it apart.
    if (record && record.use_count() == 1) owned.push_back(std::move(record));
    record.reset();
  };
  take(lastArray_);
  take(lastObject_);
  while (!owned.empty()) {
    std::shared_ptr<decoder> d = std::move(owned.back());
    owned.pop_back();
    take(d->lastArray_);
    take(d->lastObject_);
  }
}

Result<Value> DecodeDocument(std::string_view document) {
  decoder d(document);
  return d.Decode(document);
}

// Works on a fresh decoder that keeps no records yet, so the result shares none with this object
// and earlier Tmp results stay as they are.
Result<Value> decoder::Decode(std::string_view frame) const {
  decoder copy(data_.empty() ? frame : data_);
  return copy.decode(frame, false);
}

// Without a buffer, the first frame given becomes the buffer; later frames must lie inside it or
// are refused as corrupted.
Result<Value> decoder::DecodeTmp(std::string_view frame) {
  if (data_.empty()) data_ = frame;
  return decode(frame, true);
}

Result<Value> decoder::decode(std::string_view frame, bool tmp) {
  size_t lo, t;
  if (!EndOf(data_, frame, &lo, &t)) return ErrCorrupted();
  Frame f;
  for (;;) {
    if (!ReadFrame(data_, lo, t, &f)) return ErrCorrupted();
    if (f.type != kRef) break;
    // References point strictly backwards: the chain ends.
    if (f.v >= f.start) return ErrCorrupted();
    lo = 0;
    t = static_cast<size_t>(f.v);
  }
  Value v;
  switch (f.type) {
    case kFalse: v.kind = Value::Kind::False; return v;
    case kTrue: v.kind = Value::Kind::True; return v;
    case kNull: v.kind = Value::Kind::Null; return v;
    case kText:
      v.kind = Value::Kind::String;
      v.text = data_.substr(f.payload, f.payloadLen);
      return v;
    // Holds the number less one: a stored 0 is the number 1.
    case kPosInt:
      v.kind = Value::Kind::Number;
      v.number = IntText(static_cast<int64_t>(f.v + 1));
      return v;
    // Holds the number's complement: a stored 0 is -1 and a stored 4 is -5.
    case kNegInt:
      v.kind = Value::Kind::Number;
      v.number = IntText(static_cast<int64_t>(~f.v));
      return v;
    case kNumber:
      v.kind = Value::Kind::Number;
      // Zero fits neither integer form above; an empty payload stands for it.
      v.number = f.payloadLen == 0 ? std::string("0") : std::string(data_.substr(f.payload, f.payloadLen));
      if (!IsNumberText(v.number)) return ErrCorrupted();
      return v;
    case kArray:
    case kArrayRefs: {
      std::shared_ptr<Array> a;
      // The kept record is pointed at the new payload, which also changes any Value still holding
      // it.
      if (tmp && lastArray_) {
        a = lastArray_;
      } else {
        a = std::make_shared<Array>();
        a->data_ = data_;
        if (tmp) {
          // The new array shares the object record kept here, if there is one, so an object read
          // through the array's DecodeTmp overwrites it.
          a->lastObject_ = lastObject_;
          lastArray_ = a;
        }
      }
      a->payload_ = data_.substr(f.payload, f.payloadLen);
      a->withRefs_ = f.type == kArrayRefs;
      v.kind = Value::Kind::Array;
      v.array = std::move(a);
      return v;
    }
    case kObject:
    case kObjectRefs: {
      std::shared_ptr<Object> o;
      if (tmp && lastObject_) {
        o = lastObject_;
      } else {
        o = std::make_shared<Object>();
        o->data_ = data_;
        if (tmp) {
          o->lastArray_ = lastArray_;
          lastObject_ = o;
        }
      }
      o->payload_ = data_.substr(f.payload, f.payloadLen);
      o->withRefs_ = f.type == kObjectRefs;
      v.kind = Value::Kind::Object;
      v.object = std::move(o);
      return v;
    }
    default: return ErrCorrupted();
  }
}

namespace {

size_t PosIn(std::string_view d, std::string_view part) { return static_cast<size_t>(part.data() - d.data()); }

}  // namespace

Result<std::vector<std::string_view>> Array::Items() const {
  std::vector<std::string_view> out;
  out.reserve(16);
  size_t from = PosIn(data_, payload_);
  if (!ListItems(data_, from, from + payload_.size(), out)) return ErrCorrupted();
  return out;
}

// The list belongs to this array and is refilled by the next ItemsTmp or DecodeArray call.
Result<const std::vector<std::string_view>*> Array::ItemsTmp() {
  if (reusableItems_.capacity() == 0) reusableItems_.reserve(16);
  size_t from = PosIn(data_, payload_);
  if (!ListItems(data_, from, from + payload_.size(), reusableItems_)) return ErrCorrupted();
  return &reusableItems_;
}

Result<std::vector<Value>> Array::DecodeArray() {
  TARQO_ASSIGN_OR_RETURN(const std::vector<std::string_view>* items, ItemsTmp());
  std::vector<Value> out;
  out.reserve(items->size());
  for (std::string_view item : *items) {
    // Decode makes a new record for each nested array or object; with DecodeTmp, elements of the
    // same kind would share one and all show the last.
    TARQO_ASSIGN_OR_RETURN(Value v, Decode(item));
    out.push_back(std::move(v));
  }
  return out;
}

Result<std::vector<std::string_view>> Object::Items(bool sorted) const {
  std::vector<std::string_view> out;
  out.reserve(16);
  size_t from = PosIn(data_, payload_);
  // Keys are resolved before sorting, since a key that is a reference does not hold the text to
  // sort by.
  if (!ListItems(data_, from, from + payload_.size(), out) || !ResolveKeys(data_, out)) return ErrCorrupted();
  if (sorted) SortPairs(out);
  return out;
}

Result<const std::vector<std::string_view>*> Object::ItemsTmp(bool sorted) {
  if (reusableItems_.capacity() == 0) reusableItems_.reserve(16);
  size_t from = PosIn(data_, payload_);
  if (!ListItems(data_, from, from + payload_.size(), reusableItems_) || !ResolveKeys(data_, reusableItems_)) {
    return ErrCorrupted();
  }
  if (sorted) SortPairs(reusableItems_);
  return &reusableItems_;
}

Result<std::unordered_map<std::string, Value>> Object::DecodeMap() {
  TARQO_ASSIGN_OR_RETURN(const std::vector<std::string_view>* items, ItemsTmp(false));
  std::unordered_map<std::string, Value> out;
  out.reserve(items->size() / 2);
  for (size_t i = 0; i + 1 < items->size(); i += 2) {
    TARQO_ASSIGN_OR_RETURN(Value v, Decode((*items)[i + 1]));
    // Assignment in list order lets the last of several equal keys win, so the list needs no
    // sorting.
    out[std::string((*items)[i])] = std::move(v);
  }
  return out;
}

}  // namespace tarqo::json::sjson
