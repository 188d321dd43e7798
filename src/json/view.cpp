/*
 * Reads JSON items for a walk, either in place from a snapshot's bytes or through their handles.
 * The constructor chooses between the two: item_ is set for handles, space_ for bytes, and later
 * calls go by that. For a stored container, Open decodes the count and the table positions, Child
 * makes a view to be filled again for each entry, and Member or Element fills it through Stored
 * when the inline fast reads decline. Bytes that fail a check end the walk by a corruption fault,
 * not by a return value.
 */
#include "json/view.h"

#include <charconv>
#include <cstring>

#include "json/internal.h"
#include "json/number.h"
#include "json/reader.h"
#include "json/snapshot.h"

namespace tarqo::json {

namespace {

[[noreturn]] void Damaged() { Corrupted("json: corrupted binary"); }

// The eight digits of v < 10^8 at p, two by two from a table.
void Put8(char* p, uint32_t v) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  // For 12345678, hi is 1234 and lo is 5678, giving the pairs 12, 34, 56 and 78; a small value
  // such as 1 keeps its zeros as 00000001.
  uint32_t hi = v / 10000, lo = v % 10000;
  std::memcpy(p, kPairs + 2 * (hi / 100), 2);
  std::memcpy(p + 2, kPairs + 2 * (hi % 100), 2);
  std::memcpy(p + 4, kPairs + 2 * (lo / 100), 2);
  std::memcpy(p + 6, kPairs + 2 * (lo % 100), 2);
}

// The decimal text of v into out[0, 24); its length. Long integers (times in
// nanoseconds) go in parts of eight digits, whose divisions do not wait on
// each other as one digit after another would.
size_t DecimalText(int64_t v, char* out) {
  char* p = out;
  uint64_t u = static_cast<uint64_t>(v);
  if (v < 0) {
    *p++ = '-';
    // Negating as unsigned also holds for the lowest int64, whose magnitude 2^63 has no signed
    // form.
    u = 0 - u;
  }
  constexpr uint64_t k8 = 100000000;
  if (u < k8) return static_cast<size_t>(std::to_chars(p, out + 24, u).ptr - out);
  uint64_t high = u / k8;
  if (high < k8) {
    p = std::to_chars(p, out + 24, high).ptr;
  } else {
    // For 1700000000123456789, high is 17000000001: this writes 170, then 00000001 and 23456789
    // follow at full width.
    p = std::to_chars(p, out + 24, high / k8).ptr;
    Put8(p, static_cast<uint32_t>(high % k8));
    p += 8;
  }
  Put8(p, static_cast<uint32_t>(u % k8));
  return static_cast<size_t>(p + 8 - out);
}

}  // namespace

View::View(const File& item) {
  // Snapshot containers are walked through their bytes.
  if (auto* o = detail::ObjectBinaryOf(item)) {
    if (auto* r = dynamic_cast<const snapshotObjectReader*>(o->content.get()); r && r->Offset() >= 0) {
      // These come before Stored, whose fast path reads first_ and firstLen_.
      space_ = &r->BytesPtr();
      first_ = (*space_)->FirstData();
      firstLen_ = (*space_)->FirstLen();
      Stored(r->Offset(), r->Depth());
      return;
    }
  }
  // Open takes the whole table of a record, so an array handle with an offset or length of its own
  // goes through item_ instead.
  if (auto* a = detail::ArrayBinaryOf(item); a && a->offset == 0 && a->len < 0) {
    if (auto* r = dynamic_cast<const snapshotArrayReader*>(a->content.get()); r && r->Offset() >= 0) {
      space_ = &r->BytesPtr();
      first_ = (*space_)->FirstData();
      firstLen_ = (*space_)->FirstLen();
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

bool View::IntText(int32_t offset) {
  detail::Cursor c(**space_);
  int64_t v, next;
  // Widened before the addition, so that INT32_MAX does not overflow.
  if (!c.Varint(int64_t(offset) + 1, &v, &next)) return false;
  kind_ = Kind::String;
  text_ = {};
  // A length above zero makes Text() return digits_, which lie in this view and change when it is
  // filled again.
  digitsLen_ = static_cast<uint8_t>(DecimalText(v, digits_));
  return true;
}

void View::Stored(int64_t offset, int depth) {
  depth_ = depth;
  if (offset >= INT32_MIN && offset <= INT32_MAX && FastStored(static_cast<int32_t>(offset))) return;
  // FastStored may have written some fields before it declined, so they are set afresh. It has
  // already taken -1 to -3, so a negative offset here is no literal.
  offset_ = offset;
  true_ = false;
  digitsLen_ = 0;
  text_ = {};
  if (offset < 0) Damaged();
  detail::Cursor c(**space_);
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
    case kRecStringInt:
      if (offset > INT32_MAX || !IntText(static_cast<int32_t>(offset))) Damaged();
      return;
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
  // The constructor must take f through item_; a stored view would come back here without end.
  View(f).Members(fn);
}

void View::Elements(Fn<bool(int64_t, const View&)> fn) const {
  item_->AsArray().ForEach([&](int64_t i, const File& v) { return fn(i, View(v)); });
}

View::Tables View::Open() const {
  // A container that holds itself is one level deeper at each step, so this limit ends the
  // descent.
  if (depth_ + 1 > kMaxSnapshotDepth) detail::CorruptedBinary(detail::CheckDepth(depth_ + 1));
  const detail::ByteSpace& s = **space_;
  Tables t;
  // A thin object takes its count and names from the full object before it.
  int64_t countAt = offset_ + 1;
  if (type_ == kRecThinObject) {
    int32_t full;
    if (static_cast<uint64_t>(offset_) + 5 <= firstLen_) {
      full = Load32(offset_ + 1);
    } else if (!detail::Cursor(s).BE32(offset_ + 1, &full)) {
      Damaged();
    }
    if (full < 0 || full >= offset_) Damaged();
    countAt = int64_t(full) + 1;
    t.values = offset_ + 5;
  }
  // A count below 64 takes one byte.
  int64_t after;
  uint8_t b = static_cast<uint64_t>(countAt) < firstLen_ ? static_cast<uint8_t>(first_[countAt]) : 0x80;
  if (b < 0x80) {
    // Zigzag: 0x06 gives 3, while 0x07 gives -4 and is refused below.
    t.n = static_cast<int64_t>((b >> 1) ^ (0 - (b & 1)));
    after = countAt + 1;
  } else if (!detail::Cursor(s).Varint(countAt, &t.n, &after)) {
    Damaged();
  }
  if (type_ == kRecArray) {
    t.values = after;
  } else {
    t.names = after;
    if (type_ != kRecThinObject) t.values = after + 4 * t.n;
  }
  // Each table entry takes four bytes, which bounds the count by a quarter of the space.
  if (t.n < 0 || t.n > s.Len() / 4) Damaged();
  if (Error e = detail::ChargeVisits(t.n, s.Len())) detail::CorruptedBinary(e);
  uint64_t end = static_cast<uint64_t>(t.values + 4 * t.n);
  // Load32 checks no bounds and relies on this flag. Names and values are tested apart, since a
  // thin object's names lie in another record.
  t.inFirst = t.values >= 0 && t.names >= 0 && end <= firstLen_ &&
              (type_ == kRecArray || static_cast<uint64_t>(t.names + 4 * t.n) <= firstLen_);
  return t;
}

// The depth is set here because FastStored leaves it alone. The walks reuse one child, so a
// callback's view holds its entry only until the next one.
View View::Child() const {
  View v;
  v.space_ = space_;
  v.first_ = first_;
  v.firstLen_ = firstLen_;
  v.depth_ = depth_ + 1;
  return v;
}

void View::Member(const Tables& t, int64_t i, std::string_view* name, View* out) const {
  detail::Cursor c(**space_);
  int32_t nameOff, valueOff;
  if (!c.BE32(t.names + 4 * i, &nameOff) || nameOff < 0 || !c.Text(nameOff, name) ||
      !c.BE32(t.values + 4 * i, &valueOff))
    Damaged();
  out->Stored(valueOff, depth_ + 1);
}

void View::Element(const Tables& t, int64_t i, View* out) const {
  detail::Cursor c(**space_);
  int32_t v;
  if (!c.BE32(t.values + 4 * i, &v)) Damaged();
  // A negative entry is passed on, since it may be a literal; Stored refuses those below -3.
  out->Stored(v, depth_ + 1);
}

File View::ToFile() const {
  if (item_) return *item_;
  snapshotReader r(*space_, depth_);
  return newFile(r, offset_);
}

}  // namespace tarqo::json
