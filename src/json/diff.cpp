/*
 * Computes the JSON Patch operations that turn one value into another. The recursive diff replaces
 * values of different classes whole, compares scalars directly, objects member by member and
 * arrays position by position. The recursion shares the escaped path to the current value and the
 * list of operations so far. Objects and arrays first write detailed operations, then may cut the
 * list back and put a shorter form in their place. Operations must be applied in order, since
 * removing a list element shifts the indexes after it.
 */
#include "json/diff.h"

#include "json/internal.h"
#include "json/pointer.h"

namespace tarqo::json {

namespace {

enum class Class { None, Primitive, List, Map };

Class ClassOf(const File& v) {
  switch (v.kind()) {
    case Kind::Absent:
    case Kind::Null: return Class::None;
    case Kind::Array: return Class::List;
    case Kind::Object: return Class::Map;
    default: return Class::Primitive;
  }
}

// The default display text of a scalar.
std::string_view Display(const File& v) {
  if (v.kind() == Kind::Bool) return v.AsJson().BoolValue() ? "true" : "false";
  if (v.IsBlob()) return static_cast<const Blob&>(v).Value();
  return detail::Access::Text(v);
}

class jsonPatchBuilder {
 public:
  // diffMap and diffSlice note the size on entry and cut back only to it, so operations written
  // before them stay intact.
  std::vector<Op> ops;

  void diff(std::vector<std::string>& segs, const File& x, const File& y) {
    if (x.SameAs(y)) return;
    // A missing value and a null differ: the null must be written (a list
    // that grows by null elements, a member that becomes null), and an
    // existing null is replaced, not added to (an "add" inside a list would
    // insert beside it).
    if (x.IsAbsent() || y.IsAbsent()) {
      addOrReplace(segs, y, !x.IsAbsent());
      return;
    }
    Class cx = ClassOf(x), cy = ClassOf(y);
    if (cx != cy) {
      addOrReplace(segs, y, true);
      return;
    }
    switch (cy) {
      case Class::None: return;
      case Class::Primitive: {
        // Scalars of different kinds count as equal when their display texts match, and no
        // operation is written.
        bool equal = x.kind() == y.kind() ? SameScalar(x, y) : Display(x) == Display(y);
        if (!equal) addOrReplace(segs, y, true);
        return;
      }
      case Class::Map: diffMap(segs, x.AsObject(), y.AsObject()); return;
      case Class::List: diffSlice(segs, x.AsArray(), y.AsArray()); return;
    }
  }

  void addOrReplace(const std::vector<std::string>& segs, const File& y, bool replace) {
    Op op;
    op.Op = replace ? "replace" : "add";
    op.Path = PathText(segs);
    op.Value = y.IsJson() ? y.AsJson() : Null();
    ops.push_back(std::move(op));
  }

  void remove(const std::vector<std::string>& segs) {
    Op op;
    op.Op = "remove";
    op.Path = PathText(segs);
    ops.push_back(std::move(op));
  }

 private:
  static bool SameScalar(const File& x, const File& y) {
    if (x.kind() == Kind::Bool) return x.AsJson().BoolValue() == y.AsJson().BoolValue();
    return Display(x) == Display(y);
  }

  static std::string PathText(const std::vector<std::string>& segs) {
    std::string p;
    // Segments must arrive already escaped; with none the path is empty, which in JSON Pointer
    // means the whole document.
    for (const auto& s : segs) {
      p += '/';
      p += s;
    }
    return p;
  }

  void diffMap(std::vector<std::string>& segs, const Object& x, const Object& y) {
    size_t start = ops.size();
    int64_t entries = 0;
    y.ForEach([&](std::string_view name, const File& v) {
      if (!v.IsJson()) return;
      entries++;
      segs.push_back(EscapePointerSeg(name));
      diff(segs, x.Value(name), v);
      segs.pop_back();
    });
    // Operations are counted, not changed members: {"a":1,"b":2} to {"a":3,"b":4} gives two for
    // two members and becomes one replace. Returning here also skips the removes, as the replaced
    // object no longer holds the old names.
    if (entries >= 2 && static_cast<int64_t>(ops.size() - start) == entries) {
      ops.resize(start);
      addOrReplace(segs, y, true);
      return;
    }
    x.ForEach([&](std::string_view name, const File& v) {
      if (!v.IsJson() || y.Value(name)) return;
      segs.push_back(EscapePointerSeg(name));
      remove(segs);
      segs.pop_back();
    });
  }

  // The replace-first pass: position by position, then removes from the
  // end. Gives the positions whose diff emitted operations.
  std::vector<bool> diffSliceReplaceFirst(std::vector<std::string>& segs, const Array& x, const Array& y) {
    int64_t lx = x.Len(), ly = y.Len();
    std::vector<bool> changed(static_cast<size_t>(ly), false);
    for (int64_t i = 0; i < ly; i++) {
      size_t before = ops.size();
      segs.push_back(std::to_string(i));
      // Past the end of x the old side is absent, so diff writes an add at the list's current
      // length, an append.
      diff(segs, i < lx ? File(x.Value(i)) : File(), y.Value(i));
      segs.pop_back();
      changed[static_cast<size_t>(i)] = ops.size() != before;
    }
    // Going backwards keeps the remaining indexes valid: lengths 5 and 3 remove 4, then 3.
    for (int64_t i = lx - 1; i >= ly; i--) {
      segs.push_back(std::to_string(i));
      remove(segs);
      segs.pop_back();
    }
    return changed;
  }

  void diffSlice(std::vector<std::string>& segs, const Array& x, const Array& y) {
    int64_t lx = x.Len(), ly = y.Len();
    if (lx > 0 && ly == 0) {
      addOrReplace(segs, y, true);
      return;
    }
    size_t start = ops.size();
    std::vector<bool> changedAt = diffSliceReplaceFirst(segs, x, y);
    int64_t changed = 0;
    for (bool c : changedAt) changed += c;
    int64_t removed = lx - ly;
    if (removed <= 0 || removed >= changed) return;
    // The first changed position if the changes form the tail. [1,2,3,4] to [2,3,4] has changed 3
    // and removed 1, so p is 0, and one remove does the work of three replaces and a remove.
    int64_t p = ly - changed;
    // Removing at p only turns x into y when nothing before p changed.
    for (int64_t i = 0; i < p; i++) {
      if (changedAt[static_cast<size_t>(i)]) return;
    }
    std::vector<Op> replaceFirst(ops.begin() + static_cast<std::ptrdiff_t>(start), ops.end());
    ops.resize(start);
    for (int64_t k = 0; k < removed; k++) {
      // The index stays p because each removal moves the next element there; afterwards x's
      // element i + removed sits at i.
      segs.push_back(std::to_string(p));
      remove(segs);
      segs.pop_back();
    }
    for (int64_t i = p; i < ly; i++) {
      segs.push_back(std::to_string(i));
      diff(segs, x.Value(i + removed), y.Value(i));
      segs.pop_back();
    }
    // A tie is not enough: [1,2,3] to [4,5] takes three operations either way, and as both
    // positions changed, one replace of the array is written.
    if (ops.size() - start < replaceFirst.size()) return;
    ops.resize(start);
    if (changed == ly) {
      addOrReplace(segs, y, true);
    } else {
      ops.insert(ops.end(), replaceFirst.begin(), replaceFirst.end());
    }
  }
};

}  // namespace

Result<Patch> Diff(const File& x, const File& y) {
  jsonPatchBuilder b;
  std::vector<std::string> segs;
  b.diff(segs, x, y);
  Patch p;
  p.Ops = std::move(b.ops);
  return p;
}

}  // namespace tarqo::json
