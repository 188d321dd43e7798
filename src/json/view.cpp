#include "json/view.h"

#include <charconv>

#include "json/internal.h"
#include "json/number.h"
#include "json/reader.h"
#include "json/snapshot.h"

namespace tarqo::json {

namespace {

[[noreturn]] void Damaged() { Corrupted("json: corrupted binary"); }

// Reads in the first piece of a space (a whole snapshot) without a cursor;
// false when the bytes lie elsewhere or not at all.
inline bool FastBE32(const detail::ByteSpace& s, int64_t off, int32_t* v) {
  if (off < 0 || static_cast<uint64_t>(off) + 4 > s.FirstLen()) return false;
  const auto* q = reinterpret_cast<const uint8_t*>(s.FirstData() + off);
  *v = static_cast<int32_t>((uint32_t(q[0]) << 24) | (uint32_t(q[1]) << 16) | (uint32_t(q[2]) << 8) | q[3]);
  return true;
}
// A text with a one-byte length.
inline bool FastText(const detail::ByteSpace& s, int64_t off, std::string_view* out) {
  if (off < 0 || static_cast<uint64_t>(off) + 1 > s.FirstLen()) return false;
  uint8_t len = static_cast<uint8_t>(s.FirstData()[off]);
  if (len >= 0x80 || (len & 1) || static_cast<uint64_t>(off) + 1 + (len >> 1) > s.FirstLen()) return false;
  *out = std::string_view(s.FirstData() + off + 1, len >> 1);
  return true;
}

}  // namespace

View::View(const File& item) {
  // Snapshot containers are walked through their bytes.
  if (auto* o = detail::ObjectBinaryOf(item)) {
    if (auto* r = dynamic_cast<const snapshotObjectReader*>(o->content.get()); r && r->Offset() >= 0) {
      space_ = &r->BytesPtr();
      Stored(r->Offset(), r->Depth());
      return;
    }
  }
  if (auto* a = detail::ArrayBinaryOf(item); a && a->offset == 0 && a->len < 0) {
    if (auto* r = dynamic_cast<const snapshotArrayReader*>(a->content.get()); r && r->Offset() >= 0) {
      space_ = &r->BytesPtr();
      Stored(r->Offset(), r->Depth());
      return;
    }
  }
  item_ = &item;
  kind_ = item.kind();
  switch (kind_) {
    case Kind::String:
    case Kind::Float: text_ = item.TextImpl(); break;
    case Kind::Bool: true_ = item.tag() == detail::kTrue; break;
    case Kind::Blob: text_ = static_cast<const Blob&>(item).Value(); break;
    default: break;
  }
}

[[gnu::always_inline]] inline void View::Stored(int64_t offset, int depth) {
  offset_ = offset;
  depth_ = depth;
  true_ = false;
  digitsLen_ = 0;
  text_ = {};
  switch (offset) {
    case -1: kind_ = Kind::Null; return;
    case -2: kind_ = Kind::Bool; return;
    case -3:
      kind_ = Kind::Bool;
      true_ = true;
      return;
    default: break;
  }
  if (offset < 0) Damaged();
  const detail::ByteSpace& s = **space_;
  // Records in the first piece (a whole snapshot) are read without a cursor.
  if (static_cast<uint64_t>(offset) + 2 <= s.FirstLen()) {
    const char* p = s.FirstData() + offset;
    type_ = static_cast<uint8_t>(p[0]);
    uint8_t len = static_cast<uint8_t>(p[1]);
    // Texts with a one-byte length.
    if ((type_ == kRecString || type_ == kRecBlob) && len < 0x80 && !(len & 1) &&
        static_cast<uint64_t>(offset) + 2 + (len >> 1) <= s.FirstLen()) {
      kind_ = type_ == kRecString ? Kind::String : Kind::Blob;
      text_ = std::string_view(p + 2, len >> 1);
      return;
    }
  }
  detail::Cursor c(s);
  if (!c.Type(offset, &type_)) Damaged();
  switch (type_) {
    case kRecNull: kind_ = Kind::Null; return;
    case kRecFalse: kind_ = Kind::Bool; return;
    case kRecTrue:
      kind_ = Kind::Bool;
      true_ = true;
      return;
    case kRecString:
      kind_ = Kind::String;
      if (!c.Text(offset + 1, &text_)) Damaged();
      return;
    case kRecNumber:
      kind_ = Kind::Float;
      // Written back unquoted: a text that is no number would change the
      // shape of the JSON around it.
      if (!c.Text(offset + 1, &text_) || !IsValidNumber(text_)) Damaged();
      return;
    case kRecStringInt: {
      kind_ = Kind::String;
      int64_t v, next;
      if (!c.Varint(offset + 1, &v, &next)) Damaged();
      auto res = std::to_chars(digits_, digits_ + sizeof digits_, v);
      digitsLen_ = static_cast<uint8_t>(res.ptr - digits_);
      return;
    }
    case kRecBlob:
      kind_ = Kind::Blob;
      if (!c.Text(offset + 1, &text_)) Damaged();
      return;
    case kRecArray: kind_ = Kind::Array; return;
    case kRecObject:
    case kRecThinObject:
    case kRecDeltaObject: kind_ = Kind::Object; return;
    default: Damaged();
  }
}

void View::Members(Fn<bool(std::string_view, const View&)> fn) const {
  if (item_) {
    item_->AsObject().ForEach([&](std::string_view name, const File& v) { return fn(name, View(v)); });
    return;
  }
  // Members that deltas changed: through the readers.
  File f = ToFile();
  View(f).Members(fn);
}

void View::Elements(Fn<bool(int64_t, const View&)> fn) const {
  item_->AsArray().ForEach([&](int64_t i, const File& v) { return fn(i, View(v)); });
}

View::Tables View::Open() const {
  if (depth_ + 1 > kMaxSnapshotDepth) detail::CorruptedBinary(detail::CheckDepth(depth_ + 1));
  const detail::ByteSpace& s = **space_;
  Tables t;
  // A count below 64 in one byte, in the first piece.
  uint64_t at = static_cast<uint64_t>(offset_ + 1);
  uint8_t b = at < s.FirstLen() ? static_cast<uint8_t>(s.FirstData()[at]) : 0x80;
  if (type_ != kRecThinObject && b < 0x80) {
    t.n = static_cast<int64_t>((b >> 1) ^ (0 - (b & 1)));
    if (type_ == kRecArray) {
      t.values = offset_ + 2;
    } else {
      t.names = offset_ + 2;
      t.values = t.names + 4 * t.n;
    }
  } else if (type_ == kRecArray) {
    detail::Cursor c(s);
    if (!c.Varint(offset_ + 1, &t.n, &t.values)) Damaged();
  } else if (type_ == kRecObject) {
    detail::Cursor c(s);
    if (!c.Varint(offset_ + 1, &t.n, &t.names)) Damaged();
    t.values = t.names + 4 * t.n;
  } else {
    detail::Cursor c(s);
    int32_t full;
    // The full object that holds the names lies strictly before the thin one.
    if (!c.BE32(offset_ + 1, &full) || full < 0 || full >= offset_ || !c.Varint(int64_t(full) + 1, &t.n, &t.names))
      Damaged();
    t.values = offset_ + 5;
  }
  if (t.n < 0 || t.n > s.Len() / 4) Damaged();
  if (Error e = detail::ChargeVisits(t.n, s.Len())) detail::CorruptedBinary(e);
  return t;
}

View View::Child() const {
  View v;
  v.space_ = space_;
  return v;
}

void View::Member(const Tables& t, int64_t i, std::string_view* name, View* out) const {
  const detail::ByteSpace& s = **space_;
  int32_t nameOff, valueOff;
  if (!FastBE32(s, t.names + 4 * i, &nameOff) || !FastText(s, nameOff, name) ||
      !FastBE32(s, t.values + 4 * i, &valueOff)) {
    detail::Cursor c(s);
    if (!c.BE32(t.names + 4 * i, &nameOff) || nameOff < 0 || !c.Text(nameOff, name) ||
        !c.BE32(t.values + 4 * i, &valueOff))
      Damaged();
  }
  out->Stored(valueOff, depth_ + 1);
}

void View::Element(const Tables& t, int64_t i, View* out) const {
  const detail::ByteSpace& s = **space_;
  int32_t v;
  if (!FastBE32(s, t.values + 4 * i, &v)) {
    detail::Cursor c(s);
    if (!c.BE32(t.values + 4 * i, &v)) Damaged();
  }
  out->Stored(v, depth_ + 1);
}

File View::ToFile() const {
  if (item_) return *item_;
  snapshotReader r(*space_, depth_);
  return newFile(r, offset_);
}

}  // namespace tarqo::json
