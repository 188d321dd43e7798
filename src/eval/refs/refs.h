// The reference tree: which parts of the data tree an evaluation needs. A
// trie over data path keys, where the wildcard key stands for any key at its
// place (a variable) and a whole node (Ended) needs everything below it.
//
// BuildTree makes one from data paths; Analyze from compiled modules, by
// following each rule's data references through the variables they are bound
// to. GroundPaths turns a tree into the paths whose data must be loaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rego/value/ast.h"
#include "rego/value/value.h"
#include "utils/ferrors/result.h"

namespace tarqo::refs {

// A key of the tree: a policy value, or the wildcard.
class Key {
 public:
  // A variable becomes the string of its name; other values stay.
  Key(rego::Value v);  // NOLINT: keys are made from values freely
  Key(std::string_view s) : Key(rego::Value::String(std::string(s))) {}
  Key(const char* s) : Key(std::string_view(s)) {}
  Key(int64_t n) : Key(rego::Value::Int(n)) {}
  Key(int n) : Key(rego::Value::Int(n)) {}
  Key(bool b) : Key(rego::Value::Bool(b)) {}

  static Key Wildcard();
  bool IsWildcard() const { return wildcard_; }
  const rego::Value& Value() const { return value_; }
  // The Rego text; the wildcard is "{}".
  std::string String() const;

  bool operator==(const Key& o) const { return wildcard_ == o.wildcard_ && (wildcard_ || value_.Equal(o.value_)); }

 private:
  Key() = default;
  bool wildcard_ = false;
  rego::Value value_;
};

struct KeyHash {
  size_t operator()(const Key& k) const { return k.IsWildcard() ? 0 : k.Value().Hash(); }
};

class Tree;
using TreePtr = std::shared_ptr<Tree>;

class Tree {
 public:
  Tree() = default;

  // The child under key, made when missing; on a whole node the node itself.
  Tree* insert(const Key& key);
  // Marks the node whole, dropping its children.
  void end();

  // A whole node gives itself for any key; otherwise the child under key,
  // else the child under the wildcard, else "no such key: %v".
  Result<const Tree*> Get(const Key& key) const;
  Result<const Tree*> GetPath(const std::vector<Key>& keys) const;
  // The text split on "/" (each part a string key, empty parts too) is found.
  bool ContainsPath(std::string_view path) const;
  bool Ended() const { return isEnd_; }
  TreePtr Copy() const;
  bool Equal(const Tree* other) const;
  // The paths whose data is needed: a whole node or one with a wildcard
  // child gives the empty path; otherwise each child's key text followed by
  // each of the child's paths. A node without children that is not whole
  // gives none.
  std::vector<std::vector<std::string>> GroundPaths() const;
  // "{...}" for a whole node, else {key: child, ...} (keys in value order).
  std::string String() const;
  // The same over several lines, indented by two per level.
  std::string Pretty() const;

  const std::unordered_map<Key, TreePtr, KeyHash>& Children() const { return refs_; }

 private:
  friend TreePtr Merge(const TreePtr& a, const TreePtr& b);
  void mergeIn(const Tree& b);
  void prettyLines(std::vector<std::string>& out, const std::string& indent) const;
  std::vector<std::pair<const Key*, const Tree*>> sorted() const;

  std::unordered_map<Key, TreePtr, KeyHash> refs_;
  bool isEnd_ = false;
};

// A path element: a key, or absent (ends the path without marking it).
using PathElement = std::optional<Key>;

// The tree of the paths: each path's keys inserted from the root up to its
// first absent element; when the last element is present the node reached
// is whole. Only the shortest whole prefixes remain.
TreePtr BuildTree(const std::vector<std::vector<PathElement>>& paths);

// The tree of the data the modules' rules refer to (references to rules of
// the analysed packages left out).
TreePtr Analyze(const std::map<std::string, rego::Module>& modules);

// b when a is absent; otherwise a deep copy of a with b merged in.
TreePtr Merge(const TreePtr& a, const TreePtr& b);

// The term that ends a reference asking for the nodes on its way but not for
// the subtree at its end. It is recognised by identity, never by value.
const rego::Term& OpenEnd();
bool IsOpenEnd(const rego::Term& t);

}  // namespace tarqo::refs
