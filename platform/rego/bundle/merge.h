// Merging data documents into one, as bundles and data files are put
// together: members of objects merge, level by level; any other value that
// two documents define at one path is a conflict, even when they are equal.
//
//   rego::bundle::DataMerger m;
//   if (!m.Insert({}, first) || !m.Insert({"a", "b"}, second)) ...  // a conflict
//   rego::Value data = m.Take();
//
// Each document costs its own size, whatever was merged before it: the
// objects that documents reach into are opened once into members found by
// key, everything else stays the value it was inserted as.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "rego/value/value.h"

namespace rego::bundle {

class DataMerger {
 public:
  DataMerger();
  ~DataMerger();
  DataMerger(const DataMerger&) = delete;
  DataMerger& operator=(const DataMerger&) = delete;

  // Where a document met a value it could not merge with: the keys from the
  // root, and the tag of the insert that put that value (or the nearest
  // one above it) in place, -1 for none.
  struct Conflict {
    std::vector<Value> path;
    int owner = -1;
  };

  // Places `doc` at `path` (object keys from the root; empty: the root,
  // where only an object merges). On a conflict nothing changes, false is
  // returned and `*conflict` (when given) says where: the first one met
  // walking `doc` depth first, its members in order. `owner` tags what this
  // insert adds, for the conflicts of later inserts.
  bool Insert(const std::vector<std::string>& path, const Value& doc, int owner = -1, Conflict* conflict = nullptr);

  // The merged object, members in the order they were first inserted; the
  // merger is left empty.
  Value Take();

  struct Node;  // internal

 private:
  std::unique_ptr<Node> root_;
};

// Merges `b` into `a` by the rules above (both must be objects); false on a
// conflict.
bool MergeData(const Value& a, const Value& b, Value* out);

}  // namespace rego::bundle
