/*
 * Orders, tests for equality, searches and walks JSON items held behind File, Json, Array and
 * Object. Compare and Equal settle the kind first through jsonType, then recurse into containers,
 * reading stored entries directly when both sides expose them and going through the general
 * accessors otherwise. find descends one path segment per level and hands the values it reaches to
 * a callback. Json::Walk, arrayWalk and objectWalk call each other to drive a Walker, pushing and
 * popping a shared DecodingState so that its path matches the value being visited.
 */
#include "json/compare.h"

#include "json/internal.h"
#include "json/number.h"
#include "utils/sprintf.h"

namespace tarqo::json {

using detail::Access;

// Compare ranks different kinds by these numbers, so changing one changes the sort order as well
// as the code.
int jsonType(const File& item) {
  switch (item.kind()) {
    case Kind::Null: return 1;
    case Kind::Bool: return 2;
    case Kind::String: return 4;
    case Kind::Float: return 6;
    case Kind::Array: return 7;
    case Kind::Object: return 8;
    case Kind::Blob: return 11;
    case Kind::Absent: break;
  }
  Fault("json: corrupted binary");
}

namespace {

// string_view::compare may return any magnitude; this reduces it to -1, 0 or 1.
inline int Sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

std::string_view BytesOf(const File& f) {
  return f.IsBlob() ? static_cast<const Blob&>(f).Value() : Access::Text(f);
}

// Member names and values of an object, blobs included.
struct Members {
  std::vector<std::string> names;
  std::vector<File> values;
};

// Each member adds one name and one value, so the same index in both lists refers to the same
// member.
Members Collect(const Object& o) {
  Members m;
  o.ForEach([&](std::string_view name, const File& v) {
    m.names.emplace_back(name);
    m.values.push_back(v);
  });
  return m;
}

int CompareObjects(const Object& a, const Object& b) {
  int64_t la = a.Len(), lb = b.Len();
  // Size outranks content: {"z":1} sorts before {"a":1,"b":2}.
  if (la != lb) return la < lb ? -1 : 1;
  auto* ma = Access::MapOf(a);
  auto* mb = Access::MapOf(b);
  // Equal lengths were established above, so one index serves both entry lists. If either side has
  // no map, both are collected instead.
  if (ma && mb) {
    for (uint32_t i = 0; i < ma->len; i++) {
      int c = Sign(Access::Text(ma->entries[i].name).compare(Access::Text(mb->entries[i].name)));
      if (c) return c;
      c = Compare(ma->entries[i].value, mb->entries[i].value);
      if (c) return c;
    }
    return 0;
  }
  Members x = Collect(a), y = Collect(b);
  // The smaller count keeps the index inside both lists.
  size_t n = std::min(x.names.size(), y.names.size());
  for (size_t i = 0; i < n; i++) {
    int c = Sign(x.names[i].compare(y.names[i]));
    if (c) return c;
    c = Compare(x.values[i], y.values[i]);
    if (c) return c;
  }
  return 0;
}

bool EqualObjects(const Object& a, const Object& b) {
  if (a.Len() != b.Len()) return false;
  auto* ma = Access::MapOf(a);
  auto* mb = Access::MapOf(b);
  if (ma && mb) {
    for (uint32_t i = 0; i < ma->len; i++) {
      // All names are checked before any value, so differing names are found without a deep
      // comparison.
      if (Access::Text(ma->entries[i].name) != Access::Text(mb->entries[i].name)) return false;
    }
    for (uint32_t i = 0; i < ma->len; i++) {
      if (!Equal(ma->entries[i].value, mb->entries[i].value)) return false;
    }
    return true;
  }
  Members x = Collect(a), y = Collect(b);
  // Vector inequality also covers differing counts, which keeps the value loop below within both
  // lists.
  if (x.names != y.names) return false;
  for (size_t i = 0; i < x.values.size(); i++) {
    if (!Equal(x.values[i], y.values[i])) return false;
  }
  return true;
}

}  // namespace

int Compare(const File& a, const File& b) {
  int ta = jsonType(a), tb = jsonType(b);
  // Kinds decide before values do: true (2) sorts before any string (4).
  if (ta != tb) return ta < tb ? -1 : 1;
  if (a.SameAs(b)) return 0;
  switch (ta) {
    case 1: return 0;
    case 2: {
      bool x = a.AsJson().BoolValue(), y = b.AsJson().BoolValue();
      // false sorts before true.
      return x == y ? 0 : (x ? 1 : -1);
    }
    case 4:
    // The kinds already match here, so a string is never compared with a blob.
    case 11: return Sign(BytesOf(a).compare(BytesOf(b)));
    case 6: return compareFloats(Access::Text(a), Access::Text(b));
    case 7: {
      Array x = a.AsArray(), y = b.AsArray();
      int64_t lx = x.Len(), ly = y.Len();
      // A shorter array sorts first whatever it holds: [9] comes before [1,2].
      if (lx != ly) return lx < ly ? -1 : 1;
      for (int64_t i = 0; i < lx; i++) {
        int c = Compare(x.At(i), y.At(i));
        if (c) return c;
      }
      return 0;
    }
    // Only code 8, an object, is left for this branch.
    default: return CompareObjects(a.AsObject(), b.AsObject());
  }
}

bool Equal(const File& a, const File& b) {
  // This must come before jsonType, which faults on an absent item.
  if (!a || !b) return !a && !b;
  if (jsonType(a) != jsonType(b)) return false;
  if (a.SameAs(b)) return true;
  switch (jsonType(a)) {
    case 1: return true;
    case 2: return a.AsJson().BoolValue() == b.AsJson().BoolValue();
    case 4:
    case 11: return BytesOf(a) == BytesOf(b);
    case 6: {
      std::string_view x = Access::Text(a), y = Access::Text(b);
      // Identical text settles it cheaply; differently written numbers still need the comparison
      // by value.
      return x == y || compareFloats(x, y) == 0;
    }
    case 7: {
      Array x = a.AsArray(), y = b.AsArray();
      int64_t n = x.Len();
      if (n != y.Len()) return false;
      auto* sx = Access::SliceOf(x);
      auto* sy = Access::SliceOf(y);
      // Elements are read in place when both arrays expose a slice; otherwise At fetches them one
      // by one.
      if (sx && sy) {
        for (uint32_t i = 0; i < sx->len; i++) {
          if (!Equal(sx->Items()[i], sy->Items()[i])) return false;
        }
        return true;
      }
      for (int64_t i = 0; i < n; i++) {
        if (!Equal(x.At(i), y.At(i))) return false;
      }
      return true;
    }
    default: return EqualObjects(a.AsObject(), b.AsObject());
  }
}

// --- Paths ------------------------------------------------------------------------------

std::string PathSeg::String() const {
  if (array_) return index_ < 0 ? "[*]" : Sprintf("[%d]", index_);
  if (!brackets_) {
    std::string out(1, '.');
    out += property_;
    return out;
  }
  std::string out = "['";
  for (char c : property_) {
    if (c == '\'') out += '\\';
    out += c;
  }
  out += "']";
  return out;
}

std::string Path::String() const {
  std::string out(1, '$');
  for (const auto& s : segs) out += s.String();
  return out;
}

// A path with no segments is singular, as it names just the root.
bool Path::Singular() const {
  for (const auto& s : segs) {
    if (!s.Singular()) return false;
  }
  return true;
}

Path Path::JoinPath(std::initializer_list<PathSeg> more) const {
  Path p = *this;
  p.segs.insert(p.segs.end(), more.begin(), more.end());
  return p;
}

namespace {

// at is the index of the next segment to apply. For $['a'][*] on {"a":[1,2]}, step 0 takes member
// a, step 1 fans out over the array, and at step 2 finder receives 1, then 2. An empty path
// reports value itself, and a scalar reached with segments left over matches nothing.
void FindFrom(const Path& path, size_t at, const Json& value, const std::function<void(const Json&)>& finder) {
  if (at == path.segs.size()) {
    finder(value);
    return;
  }
  const PathSeg& seg = path.segs[at];
  if (value.IsArray()) {
    Array a = value.AsArray();
    // Only -1 stands for every element; other negative indexes name no element.
    if ((seg.IsArray() && seg.Index() == -1) || seg.IsObjectWildcard()) {
      int64_t n = a.Len();
      for (int64_t i = 0; i < n; i++) FindFrom(path, at + 1, a.Value(i), finder);
    } else if (seg.IsArray()) {
      if (seg.Index() >= 0 && seg.Index() < a.Len()) FindFrom(path, at + 1, a.Value(seg.Index()), finder);
    }
    return;
  }
  if (value.IsObject()) {
    Object o = value.AsObject();
    // The "*" property expands arrays as well as objects, but an array segment matches nothing in
    // an object.
    if (seg.IsObjectWildcard()) {
      o.ForEach([&](std::string_view, const File& v) { FindFrom(path, at + 1, v.AsJson(), finder); });
    } else if (seg.IsObject()) {
      // A missing member tests false and ends this branch quietly.
      if (Json v = o.Value(seg.Property())) FindFrom(path, at + 1, v, finder);
    }
  }
}

}  // namespace

void find(const Path& path, const Json& value, const std::function<void(const Json&)>& finder) {
  FindFrom(path, 0, value, finder);
}

void Json::Find(const Path& path, const std::function<void(const Json&)>& finder) const {
  find(path, *this, finder);
}

// --- Walking ------------------------------------------------------------------------------

const std::string& DecodingState::Path() {
  // An empty path_ means the text is stale. A built path always starts with '$', so the two states
  // can't be confused. The returned reference is to this cache, which the next push or pop clears,
  // so copy the text to keep it.
  if (path_.empty()) {
    std::string p(1, '$');
    for (const auto& s : segs_) p.append(s.String());
    path_.swap(p);
  }
  return path_;
}

void DecodingState::PushIndex(int64_t i) {
  segs_.push_back(PathSeg::Element(i));
  path_.clear();
}

void DecodingState::PushField(std::string name) {
  segs_.push_back(PathSeg::Property(std::move(name), true));
  path_.clear();
}

void DecodingState::Pop() {
  // Each Pop must pair with an earlier push.
  if (segs_.empty()) Fault("json: pop of an empty path");
  segs_.pop_back();
  path_.clear();
}

void arrayWalk(const Array& array, DecodingState* state, Walker& walker) {
  walker.StartArray(state);
  int64_t n = array.Len();
  for (int64_t i = 0; i < n; i++) {
    if (state) state->PushIndex(i);
    Json v = array.Value(i);
    // An absent element is skipped but still uses up its index, so later elements keep their true
    // positions.
    if (v) v.Walk(state, walker);
    if (state) state->Pop();
  }
  walker.EndArray(state, array);
}

void objectWalk(const Object& object, DecodingState* state, Walker& walker) {
  walker.StartObject(state);
  object.ForEach([&](std::string_view name, const File& v) {
    // Blob members hold no JSON value to walk.
    if (!v.IsJson()) return;
    if (state) state->PushField(std::string(name));
    v.AsJson().Walk(state, walker);
    // Undoes the push above, leaving the state at the object's own path for the next member and
    // for EndObject.
    if (state) state->Pop();
  });
  walker.EndObject(state, object);
}

void Json::Walk(DecodingState* state, Walker& walker) const {
  switch (kind()) {
    case Kind::Null: walker.Nil(state); return;
    case Kind::Bool: walker.Boolean(state, *this); return;
    case Kind::Float: walker.Number(state, *this); return;
    case Kind::String: walker.String(state, *this); return;
    case Kind::Array: arrayWalk(AsArray(), state, walker); return;
    case Kind::Object: objectWalk(AsObject(), state, walker); return;
    // Kinds without a case here produce no walker call.
    default: return;
  }
}

}  // namespace tarqo::json
