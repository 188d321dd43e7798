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
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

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
    if (item_ || type_ == kDelta) {
      auto g = [&](std::string_view n, const View& v) -> bool { return Continue(fn, n, v); };
      Members(Fn<bool(std::string_view, const View&)>(g));
      return;
    }
    Tables t = Open();
    View m = Child();
    std::string_view name;
    for (int64_t i = 0; i < t.n; i++) {
      Member(t, i, &name, &m);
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
      Element(t, i, &e);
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
  };
  static constexpr int kDelta = 10;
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
  int64_t offset_ = -1;
  int type_ = 0;
  int depth_ = 0;
  bool true_ = false;
  // The decimal text of an integer stored as a varint.
  uint8_t digitsLen_ = 0;
  char digits_[24];
};

}  // namespace tarqo::json
