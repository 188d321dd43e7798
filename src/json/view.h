// Views for walking whole documents. A View looks at one stored item: the
// members of a snapshot container are handed out as views read in place from
// the snapshot's bytes, with nothing allocated per value, and in-memory items
// are seen through their handles. A view lives no longer than the item it was
// taken from (the root handle must outlive every view of its members).
//
//   json::View(root).ForEachMember([&](std::string_view name, const json::View& v) { ... });
//
// Damaged bytes raise the corruption fault of the other views (CatchCorruption).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "json/number.h"
#include "json/record_type.h"
#include "json/value.h"

namespace tarqo::json {

namespace detail {
class ByteSpace;
}

class View {
 public:
  // A callback by reference: a callable and a pointer to it, no allocation.
  template <class Sig>
  class Fn;
  template <class R, class... A>
  class Fn<R(A...)> {
   public:
    template <class F>
    Fn(F& f) : obj_(&f), call_([](void* o, A... a) -> R { return (*static_cast<F*>(o))(std::forward<A>(a)...); }) {}
    R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

   private:
    void* obj_;
    R (*call_)(void*, A...);
  };

  explicit View(const File& item);

  Kind kind() const { return kind_; }
  // The text of a string, the decimal text of a number, a blob's bytes;
  // empty otherwise.
  std::string_view Text() const { return digitsLen_ ? std::string_view(digits_, digitsLen_) : text_; }
  // The boolean of a Bool (false for anything else).
  bool BoolValue() const { return true_; }

  // Calls fn(name, member) for the members of an object in name order, and
  // fn(index, element) for the elements of an array; fn may return false
  // to stop (or return nothing). Nothing for other kinds.
  template <class F>
  void ForEachMember(F&& fn) const {
    if (kind_ != Kind::Object) return;
    if (item_ || type_ == kRecDeltaObject) {
      auto g = [&](std::string_view n, const View& v) -> bool { return Continue(fn, n, v); };
      Members(Fn<bool(std::string_view, const View&)>(g));
      return;
    }
    Tables t = Open();
    View m = Child();
    std::string_view name;
    for (int64_t i = 0; i < t.n; i++) {
      if (!t.inFirst || !m.FastMember(t, i, &name)) Member(t, i, &name, &m);
      if (!Continue(fn, name, m)) return;
    }
  }
  template <class F>
  void ForEachElement(F&& fn) const {
    if (kind_ != Kind::Array) return;
    if (item_) {
      auto g = [&](int64_t i, const View& v) -> bool { return Continue(fn, i, v); };
      Elements(Fn<bool(int64_t, const View&)>(g));
      return;
    }
    Tables t = Open();
    View e = Child();
    for (int64_t i = 0; i < t.n; i++) {
      if (!t.inFirst || !e.FastStored(Load32(t.values + 4 * i))) Element(t, i, &e);
      if (!Continue(fn, i, e)) return;
    }
  }

  // The item as a handle of its own (containers as reader views).
  File ToFile() const;

 private:
  View() = default;
  template <class F, class K>
  static bool Continue(F& fn, K key, const View& v) {
    if constexpr (std::is_void_v<decltype(fn(key, v))>) {
      fn(key, v);
      return true;
    } else {
      return fn(key, v);
    }
  }
  // Through the handles: in-memory items and objects that deltas changed.
  void Members(Fn<bool(std::string_view, const View&)> fn) const;
  void Elements(Fn<bool(int64_t, const View&)> fn) const;
  // A stored container: its count and tables, checked.
  struct Tables {
    int64_t n = 0;
    int64_t names = 0;
    int64_t values = 0;
    bool inFirst = false;  // both tables lie in the first piece
  };
  // A table entry of the first piece (its bounds checked by Open).
  int32_t Load32(int64_t off) const {
    uint32_t v;
    std::memcpy(&v, first_ + off, 4);
    return static_cast<int32_t>(__builtin_bswap32(v));
  }
  // A text with a one-byte length in the first piece, else false.
  [[gnu::always_inline]] bool FastText(int64_t off, std::string_view* out) const {
    if (static_cast<uint64_t>(off) >= firstLen_) return false;
    uint8_t b = static_cast<uint8_t>(first_[off]);
    if (b >= 0x80 || (b & 1) || static_cast<uint64_t>(off) + 1 + (b >> 1) > firstLen_) return false;
    *out = std::string_view(first_ + off + 1, b >> 1);
    return true;
  }
  // The common records read straight from the first piece; false leaves
  // the rest (and anything damaged) to the checked reads of Stored.
  [[gnu::always_inline]] bool FastMember(const Tables& t, int64_t i, std::string_view* name) {
    return FastText(Load32(t.names + 4 * i), name) && FastStored(Load32(t.values + 4 * i));
  }
  [[gnu::always_inline]] bool FastStored(int32_t offset) {
    if (offset < 0) {
      // Literals: -1 null, -2 false, -3 true.
      if (offset < -3) return false;
      kind_ = offset == -1 ? Kind::Null : Kind::Bool;
      true_ = offset == -3;
      text_ = {};
      offset_ = offset;
      digitsLen_ = 0;
      return true;
    }
    if (static_cast<uint64_t>(offset) + 2 > firstLen_) return false;
    int type = static_cast<uint8_t>(first_[offset]);
    true_ = false;
    switch (type) {
      case kRecString:
      case kRecBlob:
      case kRecNumber:
        if (!FastText(offset + 1, &text_)) return false;
        // Written back unquoted: a text that is no number would change the
        // shape of the JSON around it.
        if (type == kRecNumber && !IsValidNumber(text_)) return false;
        kind_ = type == kRecString ? Kind::String : (type == kRecBlob ? Kind::Blob : Kind::Float);
        break;
      case kRecStringInt:
        if (!IntText(offset)) return false;
        break;
      case kRecArray:
        kind_ = Kind::Array;
        text_ = {};
        break;
      case kRecObject:
      case kRecThinObject:
      case kRecDeltaObject:
        kind_ = Kind::Object;
        text_ = {};
        break;
      default: return false;
    }
    type_ = type;
    offset_ = offset;
    if (type != kRecStringInt) digitsLen_ = 0;
    return true;
  }
  // An integer kept as text, its varint in the first piece; else false.
  bool IntText(int32_t offset);
  Tables Open() const;
  View Child() const;
  // Member or element i into *out.
  void Member(const Tables& t, int64_t i, std::string_view* name, View* out) const;
  void Element(const Tables& t, int64_t i, View* out) const;
  // A stored record (or -1, -2, -3 for null, false, true) at a nesting depth.
  void Stored(int64_t offset, int depth);

  Kind kind_ = Kind::Absent;
  std::string_view text_;
  // In memory: the handle; stored: the snapshot's bytes and the record.
  const File* item_ = nullptr;
  const std::shared_ptr<const detail::ByteSpace>* space_ = nullptr;
  // The first piece of the space, where a whole snapshot lies.
  const char* first_ = nullptr;
  uint64_t firstLen_ = 0;
  int64_t offset_ = -1;
  int type_ = 0;
  int depth_ = 0;
  bool true_ = false;
  // The decimal text of an integer stored as a varint.
  uint8_t digitsLen_ = 0;
  char digits_[24];
};

}  // namespace tarqo::json
