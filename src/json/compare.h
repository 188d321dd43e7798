// Comparing, searching and walking JSON values.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "json/value.h"

namespace tarqo::json {

// Kind codes (those of the snapshot type bytes): null 1, boolean 2, string 4,
// number 6, array 7, object 8, blob 11. An absent item is the fault
// "json: corrupted binary".
int jsonType(const File& item);

// A total order over stored items: kinds by code, then by value (numbers by
// their value, strings and blobs by bytes, arrays and objects by size first,
// then member by member). In-memory and binary forms compare alike; blob
// members compare by their bytes.
int Compare(const File& a, const File& b);
// Deep equality; either item may be absent (two absent items are equal).
bool Equal(const File& a, const File& b);

// One segment of a search path: an array element (index, or -1 for every
// element) or an object property ("*" for every member).
class PathSeg {
 public:
  static PathSeg Element(int64_t index) { return PathSeg(true, index, {}, false); }
  static PathSeg Property(std::string property, bool brackets = true) {
    return PathSeg(false, -1, std::move(property), brackets);
  }

  int64_t Index() const { return array_ ? index_ : -1; }
  bool IsArray() const { return array_; }
  bool IsObject() const { return !array_; }
  bool IsObjectWildcard() const { return !array_ && property_ == "*"; }
  bool IsRecursive() const { return false; }
  const std::string& Property() const { return property_; }
  bool Singular() const { return array_ ? index_ >= 0 : property_ != "*"; }
  // "[3]", "[*]", "['a\'b']" or ".a".
  std::string String() const;

 private:
  PathSeg(bool array, int64_t index, std::string property, bool brackets)
      : array_(array), brackets_(brackets), index_(index), property_(std::move(property)) {}
  bool array_;
  bool brackets_;
  int64_t index_;
  std::string property_;
};

inline PathSeg PathArrayElementRef(int64_t index) { return PathSeg::Element(index); }
inline PathSeg PathObjectPropertyRef(std::string property, bool brackets) {
  return PathSeg::Property(std::move(property), brackets);
}

struct Path {
  std::vector<PathSeg> segs;

  // "$" and every segment's text.
  std::string String() const;
  bool Singular() const;
  Path JoinPath(std::initializer_list<PathSeg> more) const;
};

// Calls finder for every value matching path under value, in document order.
void find(const Path& path, const Json& value, const std::function<void(const Json&)>& finder);

// The position of a walk: the path from the root to the current value.
class DecodingState {
 public:
  // "$['a'][2]", cached until the path changes.
  const std::string& Path();
  const std::vector<PathSeg>& PathSegments() const { return segs_; }
  void PushIndex(int64_t i);
  void PushField(std::string name);
  void Pop();

 private:
  std::vector<PathSeg> segs_;
  std::string path_;
};

// Visitor of a walk. Containers get a start call before and an end call
// after their contents; scalars one call each. state may be null.
class Walker {
 public:
  virtual ~Walker() = default;
  virtual void Boolean(DecodingState* state, const Json& value) = 0;
  virtual void EndArray(DecodingState* state, const Array& array) = 0;
  virtual void EndObject(DecodingState* state, const Object& object) = 0;
  virtual void Nil(DecodingState* state) = 0;
  virtual void Number(DecodingState* state, const Json& value) = 0;
  virtual void StartArray(DecodingState* state) = 0;
  virtual void StartObject(DecodingState* state) = 0;
  virtual void String(DecodingState* state, const Json& value) = 0;
};

void arrayWalk(const Array& array, DecodingState* state, Walker& walker);
void objectWalk(const Object& object, DecodingState* state, Walker& walker);

}  // namespace tarqo::json
