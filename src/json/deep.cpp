/*
 * Copies and merges object trees by recursion: CopyValue sends nested objects and arrays back to
 * the two copy functions and hands other values through, while DeepMergeMaps starts from a clone
 * of a and lays b over it.
 */
#include "json/deep.h"

namespace tarqo::json {

namespace {

File CopyValue(const File& v) {
  if (v.kind() == Kind::Object) return DeepCopyMap(v.AsObject());
  if (v.kind() == Kind::Array) return DeepCopySlice(v.AsArray());
  return v;
}

}  // namespace

Object DeepCopyMap(const Object& m) {
  std::vector<std::pair<std::string, File>> members;
  if (m) {
    members.reserve(static_cast<size_t>(m.Len()));
    m.ForEach([&](std::string_view name, const File& v) { members.emplace_back(std::string(name), CopyValue(v)); });
  }
  return NewObject(std::move(members));
}

Array DeepCopySlice(const Array& s) {
  std::vector<File> items;
  if (s) {
    items.reserve(static_cast<size_t>(s.Len()));
    s.ForEach([&](int64_t, const File& v) { items.push_back(CopyValue(v)); });
  }
  return NewArraySlice(std::move(items));
}

Object DeepMergeMaps(const Object& a, const Object& b) {
  Object out = a ? a.Clone(false) : NewObject();
  if (!b) return out;
  b.ForEach([&](std::string_view name, const File& v) {
    File held = out.valueImpl(name);
    if (held.kind() == Kind::Object && v.kind() == Kind::Object) {
      // Merges into a new object and stores that, because the held one is still shared with a and
      // must not change.
      out.setImpl(name, DeepMergeMaps(held.AsObject(), v.AsObject()));
    } else {
      out.setImpl(name, v);
    }
  });
  return out;
}

}  // namespace tarqo::json
