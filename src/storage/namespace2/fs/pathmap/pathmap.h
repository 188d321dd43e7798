// PathMap: an ordered map keyed by namespace Path, held as a compressed trie
// whose edges are whole segments, so that [a, b] is a prefix of [a, b, c] but
// never of [a, bc]. It answers exact, longest-prefix and prefix queries and
// walks its entries in key order (the order of Path::CompareTo).
//
// The map has no locks: a map shared by several tasks is guarded by its owner.
// Callbacks run on the caller's thread and must not change the map.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <type_traits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/namespace2/fs/path.h"
#include "utils/ferrors/result.h"

namespace tarqo::pathmap {

using fs::Path;

namespace detail {
template <class T>
struct IsStdFunction : std::false_type {};
template <class R, class... A>
struct IsStdFunction<std::function<R(A...)>> : std::true_type {};

// Stops the process on a broken invariant of the trie.
[[noreturn]] void Fatal(const char* message);

// The first 8 bytes of a segment, big-endian and zero-padded: comparing two
// heads as integers orders segments as bytes do, unless the heads are equal.
inline uint64_t Head(std::string_view s) noexcept {
  unsigned char b[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(b, s.data(), s.size() < 8 ? s.size() : 8);
  return (uint64_t(b[0]) << 56) | (uint64_t(b[1]) << 48) | (uint64_t(b[2]) << 40) |
         (uint64_t(b[3]) << 32) | (uint64_t(b[4]) << 24) | (uint64_t(b[5]) << 16) |
         (uint64_t(b[6]) << 8) | uint64_t(b[7]);
}

// The number of leading segments that a[from..] and b share.
inline size_t longestPrefix(const Path& a, size_t from, const Path& b) noexcept {
  size_t n = std::min(a.size() - from, b.size());
  size_t i = 0;
  while (i < n && a[from + i] == b[i]) ++i;
  return i;
}

// True when a[from..] begins with b.
inline bool hasPrefixAt(const Path& a, size_t from, const Path& b, size_t skip = 0) noexcept {
  if (a.size() - from < b.size()) return false;
  for (size_t i = skip; i < b.size(); ++i) {
    if (a[from + i] != b[i]) return false;
  }
  return true;
}
}  // namespace detail

template <class V>
class PathMap {
 public:
  // One entry: its whole key as stored and its value.
  struct Entry {
    Path key;
    V value;
  };

  PathMap() = default;
  PathMap(const PathMap& other) { CopyFrom(other); }
  PathMap& operator=(const PathMap& other) {
    if (this != &other) {
      PathMap tmp(other);
      *this = std::move(tmp);
    }
    return *this;
  }
  PathMap(PathMap&&) noexcept = default;
  PathMap& operator=(PathMap&&) noexcept = default;

  // A new empty map.
  static PathMap New() { return PathMap(); }
  // A map of each text of m, read by NewPath, to its value. When two texts
  // give the same path the value kept is the one met last in m's iteration.
  template <class Map>
  static PathMap NewFromMap(const Map* m) {
    PathMap out;
    if (m) {
      for (const auto& [k, v] : *m) out.Insert(fs::NewPath(k), v);
    }
    return out;
  }
  template <class Map>
  static PathMap NewFromMap(const Map& m) {
    return NewFromMap(&m);
  }

  int64_t Len() const noexcept { return size_; }

  // Stores value under path; returns the previous value when one was replaced.
  std::optional<V> Insert(const Path& path, V value) {
    auto r = InsertFunc(path, [&](const V*) -> Result<V> { return std::move(value); });
    return std::move(r).value();
  }

  // Calls fn exactly once with the current value (null when there is none) and
  // stores what it returns. Returns the previous value when an entry existed.
  // An error of fn is returned and leaves the map exactly as it was.
  template <class F>
  Result<std::optional<V>> InsertFunc(const Path& path, F&& fn);

  // The value stored under exactly path, or null.
  V* Get(const Path& path) noexcept { return const_cast<V*>(std::as_const(*this).Get(path)); }
  const V* Get(const Path& path) const noexcept;

  // The entry whose key is the longest path that path begins with (path itself
  // included), or null.
  const Entry* LongestPrefix(const Path& path) const noexcept;

  // Removes the entry of exactly path and returns its value.
  std::optional<V> Delete(const Path& path) { return DeleteIf(path, nullptr); }
  // As Delete, but only when cond(value) is true (cond may be nullptr).
  template <class C>
  std::optional<V> DeleteIf(const Path& path, C&& cond);
  // Removes every entry whose key begins with path; returns how many.
  int64_t DeletePrefix(const Path& path);

  // The walks call fn(const Path& key, const V& value) -> bool in ascending key
  // order; false ends the whole walk at once.
  template <class F>
  void Walk(F&& fn) const {
    recursiveWalk(&root_, fn);
  }
  // The entries whose key begins with prefix.
  template <class F>
  void WalkPrefix(const Path& prefix, F&& fn) const;
  // The entries whose key path begins with, the root's first and path's last.
  template <class F>
  void WalkPath(const Path& path, F&& fn) const {
    size_t rest;
    walkPathImpl(path, fn, &rest);
  }
  // WalkPath's entries, then those below path.
  template <class F>
  void WalkPathPrefix(const Path& path, F&& fn) const;

  // A new map with the same entries; values are copied as values.
  PathMap Clone() const { return PathMap(*this); }
  // Each key's text (segments joined by "/") with its value; a later key with
  // the same text replaces an earlier one.
  std::unordered_map<std::string, V> ToMap() const;

  // Checks the trie's shape (edge order and labels, compression, keys at their
  // positions, the entry count); returns a description of the first fault found.
  std::string Verify() const;

 private:
  struct Node;
  struct Edge {
    uint64_t head;  // detail::Head of the child's first segment
    std::unique_ptr<Node> child;
  };
  struct Node {
    Path prefix;  // the segments this node adds below its parent
    std::vector<Edge> edges;
    std::optional<Entry> leaf;

    Node() = default;
    explicit Node(Path p) : prefix(std::move(p)) {}
    bool isLeaf() const noexcept { return leaf.has_value(); }

    // Lowest index whose segment is not less than seg.
    size_t lowerBound(uint64_t h, std::string_view seg) const noexcept {
      size_t lo = 0, hi = edges.size();
      while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        const Edge& e = edges[mid];
        bool less = e.head < h || (e.head == h && std::string_view(e.child->prefix[0]) < seg);
        if (less) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      return lo;
    }
    bool present(size_t i, uint64_t h, std::string_view seg) const noexcept {
      return i < edges.size() && edges[i].head == h && edges[i].child->prefix[0] == seg;
    }
    Node* getEdge(std::string_view seg) const noexcept {
      uint64_t h = detail::Head(seg);
      size_t i = lowerBound(h, seg);
      return present(i, h, seg) ? edges[i].child.get() : nullptr;
    }
    void addEdge(std::unique_ptr<Node> child) {
      std::string_view seg = child->prefix[0];
      uint64_t h = detail::Head(seg);
      size_t i = lowerBound(h, seg);
      if (present(i, h, seg)) detail::Fatal("adding duplicate edge");
      edges.insert(edges.begin() + i, Edge{h, std::move(child)});
    }
    // Puts child in place of the edge for seg; returns the child it replaced.
    std::unique_ptr<Node> updateEdge(std::string_view seg, std::unique_ptr<Node> child) {
      uint64_t h = detail::Head(seg);
      size_t i = lowerBound(h, seg);
      if (!present(i, h, seg)) detail::Fatal("replacing missing edge");
      std::swap(edges[i].child, child);
      return child;
    }
    void delEdge(std::string_view seg) {
      uint64_t h = detail::Head(seg);
      size_t i = lowerBound(h, seg);
      if (present(i, h, seg)) edges.erase(edges.begin() + i);
    }
    // Folds the only child into this node.
    void mergeChild() {
      std::unique_ptr<Node> child = std::move(edges[0].child);
      prefix = prefix.Join(child->prefix);
      leaf = std::move(child->leaf);
      edges = std::move(child->edges);
    }
  };

  void CopyFrom(const PathMap& other) {
    size_ = other.size_;
    cloneInto(root_, other.root_);
  }
  static void cloneInto(Node& dst, const Node& src) {
    dst.prefix = src.prefix;
    dst.leaf = src.leaf;
    dst.edges.clear();
    dst.edges.reserve(src.edges.size());
    for (const Edge& e : src.edges) {
      auto c = std::make_unique<Node>();
      cloneInto(*c, *e.child);
      dst.edges.push_back(Edge{e.head, std::move(c)});
    }
  }

  // The node holding path's position, following path from the root; null when
  // path leaves the trie. On return *last is the deepest node reached whose
  // position path begins with, and *rest the index in path where it ends.
  const Node* descend(const Path& path, const Node** last, size_t* rest) const noexcept {
    const Node* n = &root_;
    size_t i = 0;
    while (i < path.size()) {
      const Node* c = n->getEdge(path[i]);
      if (!c || !detail::hasPrefixAt(path, i, c->prefix, 1)) {
        *last = n;
        *rest = i;
        return nullptr;
      }
      i += c->prefix.size();
      n = c;
    }
    *last = n;
    *rest = i;
    return n;
  }

  template <class F>
  static bool recursiveWalk(const Node* n, F& fn) {
    if (n->leaf && !fn(std::as_const(n->leaf->key), std::as_const(n->leaf->value))) return false;
    for (const Edge& e : n->edges) {
      if (!recursiveWalk(e.child.get(), fn)) return false;
    }
    return true;
  }
  static int64_t countEntries(const Node* n) {
    int64_t c = n->leaf ? 1 : 0;
    for (const Edge& e : n->edges) c += countEntries(e.child.get());
    return c;
  }

  // Walks the entries on the way down path; returns the node whose children
  // continue path (with *rest the index of the remaining segments), or null
  // when path leaves the trie or fn stopped the walk.
  template <class F>
  const Node* walkPathImpl(const Path& path, F& fn, size_t* rest) const;

  std::string verifyNode(const Node* n, const Path& position, bool isRoot, int64_t* count) const;

  Node root_;
  int64_t size_ = 0;
};

template <class V>
template <class F>
Result<std::optional<V>> PathMap<V>::InsertFunc(const Path& path, F&& fn) {
  Node* n = &root_;
  size_t i = 0;
  // The stored key is made only when an entry is created, and shared by the
  // new nodes' prefixes.
  auto create = [&](Node* holder) -> Error {
    Result<V> r = fn(static_cast<const V*>(nullptr));
    if (!r.ok()) return r.error();
    holder->leaf.emplace(Entry{Path(), std::move(r).value()});
    ++size_;
    return Error();
  };
  for (;;) {
    if (i == path.size()) {
      if (n->leaf) {
        Result<V> r = fn(static_cast<const V*>(&n->leaf->value));
        if (!r.ok()) return r.error();
        std::optional<V> prev(std::move(n->leaf->value));
        n->leaf->value = std::move(r).value();
        return prev;
      }
      if (Error e = create(n)) return e;
      n->leaf->key = path.Copy();
      return std::optional<V>();
    }
    Node* c = n->getEdge(path[i]);
    if (!c) {
      Result<V> r = fn(static_cast<const V*>(nullptr));
      if (!r.ok()) return r.error();
      Path key = path.Copy();
      auto node = std::make_unique<Node>(key.Slice(i));
      node->leaf.emplace(Entry{std::move(key), std::move(r).value()});
      n->addEdge(std::move(node));
      ++size_;
      return std::optional<V>();
    }
    size_t k = 1 + detail::longestPrefix(path, i + 1, c->prefix.Slice(1));
    if (k == c->prefix.size()) {
      i += k;
      n = c;
      continue;
    }
    // Split c's prefix after its first k segments.
    Result<V> r = fn(static_cast<const V*>(nullptr));
    if (!r.ok()) return r.error();
    ++size_;
    Path key = path.Copy();
    auto s = std::make_unique<Node>(key.Slice(i, i + k));
    Node* sp = s.get();
    std::unique_ptr<Node> old = n->updateEdge(path[i], std::move(s));
    old->prefix = old->prefix.Slice(k);
    uint64_t oh = detail::Head(old->prefix[0]);
    if (i + k == path.size()) {
      sp->edges.push_back(Edge{oh, std::move(old)});
      sp->leaf.emplace(Entry{std::move(key), std::move(r).value()});
    } else {
      auto leafNode = std::make_unique<Node>(key.Slice(i + k));
      uint64_t lh = detail::Head(leafNode->prefix[0]);
      leafNode->leaf.emplace(Entry{std::move(key), std::move(r).value()});
      // Two edges whose first segments differ: put them in order directly.
      sp->edges.reserve(2);
      bool oldFirst = oh < lh || (oh == lh && old->prefix[0] < leafNode->prefix[0]);
      if (oldFirst) {
        sp->edges.push_back(Edge{oh, std::move(old)});
        sp->edges.push_back(Edge{lh, std::move(leafNode)});
      } else {
        sp->edges.push_back(Edge{lh, std::move(leafNode)});
        sp->edges.push_back(Edge{oh, std::move(old)});
      }
    }
    return std::optional<V>();
  }
}

template <class V>
const V* PathMap<V>::Get(const Path& path) const noexcept {
  const Node* last;
  size_t rest;
  const Node* n = descend(path, &last, &rest);
  return n && n->leaf ? &n->leaf->value : nullptr;
}

template <class V>
auto PathMap<V>::LongestPrefix(const Path& path) const noexcept -> const Entry* {
  const Node* n = &root_;
  const Entry* found = n->leaf ? &*n->leaf : nullptr;
  size_t i = 0;
  while (i < path.size()) {
    const Node* c = n->getEdge(path[i]);
    if (!c || !detail::hasPrefixAt(path, i, c->prefix, 1)) break;
    i += c->prefix.size();
    n = c;
    if (n->leaf) found = &*n->leaf;
  }
  return found;
}

template <class V>
template <class C>
std::optional<V> PathMap<V>::DeleteIf(const Path& path, C&& cond) {
  Node* parent = nullptr;
  Node* n = &root_;
  size_t i = 0;
  while (i < path.size()) {
    Node* c = n->getEdge(path[i]);
    if (!c || !detail::hasPrefixAt(path, i, c->prefix, 1)) return std::nullopt;
    i += c->prefix.size();
    parent = n;
    n = c;
  }
  if (!n->leaf) return std::nullopt;
  using D = std::decay_t<C>;
  if constexpr (std::is_pointer_v<D> || detail::IsStdFunction<D>::value) {
    if (cond && !cond(std::as_const(n->leaf->value))) return std::nullopt;
  } else if constexpr (!std::is_same_v<D, std::nullptr_t>) {
    if (!cond(std::as_const(n->leaf->value))) return std::nullopt;
  }
  std::optional<V> out(std::move(n->leaf->value));
  n->leaf.reset();
  --size_;
  if (parent && n->edges.empty()) {
    parent->delEdge(n->prefix[0]);  // frees n
    n = nullptr;
  }
  if (n && n != &root_ && n->edges.size() == 1) n->mergeChild();
  if (parent && parent != &root_ && !parent->leaf && parent->edges.size() == 1) parent->mergeChild();
  return out;
}

template <class V>
int64_t PathMap<V>::DeletePrefix(const Path& path) {
  Node* parent = nullptr;
  Node* n = &root_;
  size_t i = 0;
  while (i < path.size()) {
    Node* c = n->getEdge(path[i]);
    if (!c) return 0;
    size_t remain = path.size() - i;
    size_t common = 1 + detail::longestPrefix(path, i + 1, c->prefix.Slice(1));
    if (common != std::min(remain, c->prefix.size())) return 0;
    i = remain <= c->prefix.size() ? path.size() : i + c->prefix.size();
    parent = n;
    n = c;
  }
  int64_t count = countEntries(n);
  if (!parent) {
    n->leaf.reset();
    n->edges.clear();
  } else {
    parent->delEdge(n->prefix[0]);  // frees n
    if (parent != &root_ && !parent->leaf && parent->edges.size() == 1) parent->mergeChild();
  }
  size_ -= count;
  return count;
}

template <class V>
template <class F>
void PathMap<V>::WalkPrefix(const Path& prefix, F&& fn) const {
  const Node* n = &root_;
  size_t i = 0;
  while (i < prefix.size()) {
    const Node* c = n->getEdge(prefix[i]);
    if (!c) return;
    if (detail::hasPrefixAt(prefix, i, c->prefix, 1)) {
      i += c->prefix.size();
      n = c;
      continue;
    }
    // The prefix ends inside c's prefix: walk c when its prefix begins with
    // the rest of the search.
    if (detail::hasPrefixAt(c->prefix, 0, prefix.Slice(i), 1)) recursiveWalk(c, fn);
    return;
  }
  recursiveWalk(n, fn);
}

template <class V>
template <class F>
auto PathMap<V>::walkPathImpl(const Path& path, F& fn, size_t* rest) const -> const Node* {
  const Node* n = &root_;
  size_t i = 0;
  for (;;) {
    if (n->leaf && !fn(std::as_const(n->leaf->key), std::as_const(n->leaf->value))) return nullptr;
    if (i == path.size()) {
      *rest = i;
      return n;
    }
    const Node* c = n->getEdge(path[i]);
    if (!c) return nullptr;
    if (detail::hasPrefixAt(path, i, c->prefix, 1)) {
      i += c->prefix.size();
      n = c;
      continue;
    }
    if (detail::hasPrefixAt(c->prefix, 0, path.Slice(i), 1)) {
      *rest = i;
      return n;
    }
    return nullptr;
  }
}

template <class V>
template <class F>
void PathMap<V>::WalkPathPrefix(const Path& path, F&& fn) const {
  size_t i = 0;
  const Node* n = walkPathImpl(path, fn, &i);
  if (!n) return;
  if (i == path.size()) {
    for (const Edge& e : n->edges) {
      if (!recursiveWalk(e.child.get(), fn)) return;
    }
    return;
  }
  // Only the child for path[i] can begin with the remaining segments.
  const Node* c = n->getEdge(path[i]);
  if (c && detail::hasPrefixAt(c->prefix, 0, path.Slice(i), 1)) recursiveWalk(c, fn);
}

template <class V>
std::unordered_map<std::string, V> PathMap<V>::ToMap() const {
  std::unordered_map<std::string, V> out;
  out.reserve(static_cast<size_t>(size_));
  Walk([&](const Path& k, const V& v) {
    out.insert_or_assign(k.String(), v);
    return true;
  });
  return out;
}

template <class V>
std::string PathMap<V>::Verify() const {
  if (!root_.prefix.empty()) return "root has a prefix";
  int64_t count = 0;
  std::string err = verifyNode(&root_, Path(), true, &count);
  if (!err.empty()) return err;
  if (count != size_) {
    return "size " + std::to_string(size_) + " but " + std::to_string(count) + " entries";
  }
  return "";
}

template <class V>
std::string PathMap<V>::verifyNode(const Node* n, const Path& position, bool isRoot,
                                   int64_t* count) const {
  std::string where = "node [" + position.String() + "]: ";
  if (!isRoot && n->prefix.empty()) return where + "empty prefix";
  if (!isRoot && !n->leaf && n->edges.size() < 2) return where + "neither entry nor two edges";
  if (n->leaf) {
    ++*count;
    if (!n->leaf->key.Equals(position)) return where + "entry key " + n->leaf->key.String();
  }
  for (size_t i = 0; i < n->edges.size(); ++i) {
    const Edge& e = n->edges[i];
    if (!e.child) return where + "edge without child";
    if (e.child->prefix.empty()) return where + "child with empty prefix";
    if (e.head != detail::Head(e.child->prefix[0])) return where + "edge head mismatch";
    if (i > 0 && !(n->edges[i - 1].child->prefix[0] < e.child->prefix[0])) {
      return where + "edges out of order";
    }
    std::string err = verifyNode(e.child.get(), position.Join(e.child->prefix), false, count);
    if (!err.empty()) return err;
  }
  return "";
}

}  // namespace tarqo::pathmap
