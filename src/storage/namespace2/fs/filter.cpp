/*
 * Copies a tree through a chain of filters and builds those filters. The walk asks a filter about
 * each child of a node, never about the starting node itself, and a kept child brings the filter
 * for its own children; a null filter there keeps everything below. The filters built here hold no
 * changing state: going one level down makes a new filter with a larger offset or passes on an
 * existing one. Nodes in the result are new, while their files are shared with the source.
 */
#include "storage/namespace2/fs/filter.h"

#include <string>
#include <utility>
#include <vector>

namespace tarqo::fs {

namespace {

class filterOutChildren : public TreeFilter {
 public:
  Result<Decision> Filter(const Path&, const FileAccessor&) const override { return Decision{}; }
};

// The first offset_ segments were already matched at the levels above, so only later ones are
// compared. With a/b and c/d, node a yields a filter holding just a/b with offset 1.
class filterByPaths : public TreeFilter {
 public:
  filterByPaths(std::vector<Path> paths, size_t offset, bool wildcards, bool keepRemainder)
      : paths_(std::move(paths)), offset_(offset), wildcards_(wildcards), keepRemainder_(keepRemainder) {}

  Result<Decision> Filter(const Path& path, const FileAccessor&) const override {
    size_t d = path.size();
    std::vector<Path> next;
    bool matched = false;
    for (const Path& p : paths_) {
      // A path shorter than the node's cannot lead to it, and skipping it keeps p[i] in range.
      if (p.size() < d) continue;
      bool same = true;
      for (size_t i = offset_; i < d && same; ++i) {
        same = wildcards_ ? MatchesWildcards(path[i], p[i]) : path[i] == p[i];
      }
      if (!same) continue;
      if (p.size() > d) {
        next.push_back(p);
      } else if (keepRemainder_) {
        // With a and a/b both asked for, node a is kept whole, so a/b needs no filter of its own.
        return Decision{true, nullptr};
      } else {
        matched = true;
      }
    }
    // Without the remainder, longer paths win over an exact match: a and a/b together keep a, but
    // only b below it.
    if (!next.empty()) {
      return Decision{true,
                      std::make_shared<filterByPaths>(std::move(next), offset_ + 1, wildcards_, keepRemainder_)};
    }
    if (matched) return Decision{true, FilterOutChildren()};
    return Decision{};
  }

 private:
  std::vector<Path> paths_;
  size_t offset_;
  bool wildcards_;
  bool keepRemainder_;
};

class filterByTree : public TreeFilter {
 public:
  filterByTree(FileTreePtr tree, size_t offset, bool keepRemainder)
      : tree_(std::move(tree)), offset_(offset), keepRemainder_(keepRemainder) {}

  Result<Decision> Filter(const Path& path, const FileAccessor&) const override {
    // A leaf of the pattern tree was reached one level up, so keepRemainder_ alone decides about
    // everything below it.
    if (!tree_->HasChildren()) return Decision{keepRemainder_, nullptr};
    if (offset_ >= path.size()) return Decision{};
    FileTreePtr child = tree_->Child(path[offset_]);
    if (!child) return Decision{};
    return Decision{true, std::make_shared<filterByTree>(std::move(child), offset_ + 1, keepRemainder_)};
  }

 private:
  FileTreePtr tree_;
  size_t offset_;
  bool keepRemainder_;
};

// Shows the inner filter paths without their first offset segments.
class offsetTreeFilter : public TreeFilter {
 public:
  offsetTreeFilter(size_t offset, TreeFilterPtr filter) : offset_(offset), filter_(std::move(filter)) {}

  Result<Decision> Filter(const Path& path, const FileAccessor& node) const override {
    // No inner filter keeps everything below.
    if (!filter_) return Decision{true, nullptr};
    TARQO_ASSIGN_OR_RETURN(Decision d, filter_->Filter(path.Slice(offset_), node));
    // Deeper nodes still arrive with the full path, so the next filter needs the same slicing;
    // null stays null and keeps everything.
    if (d.next) d.next = std::make_shared<offsetTreeFilter>(offset_, std::move(d.next));
    return d;
  }

  Filtered Finalize(const Path& path, FileTreePtr node, Error err) const override {
    if (!filter_) return Filtered{std::move(node), std::move(err)};
    return filter_->Finalize(path, std::move(node), std::move(err));
  }

 private:
  size_t offset_;
  TreeFilterPtr filter_;
};

class prefixTreeFilter : public TreeFilter, public std::enable_shared_from_this<prefixTreeFilter> {
 public:
  prefixTreeFilter(Path prefix, TreeFilterPtr filter) : prefix_(std::move(prefix)), filter_(std::move(filter)) {}

  // With prefix a/b, node a is kept with this same filter, a/b switches to filter_, and x is
  // dropped.
  Result<Decision> Filter(const Path& path, const FileAccessor&) const override {
    if (path.Contains(prefix_)) return Decision{true, filter_};
    if (prefix_.Contains(path)) return Decision{true, shared_from_this()};
    return Decision{};
  }

 private:
  Path prefix_;
  TreeFilterPtr filter_;
};

bool IsDirectoryNode(const FileTree& t) {
  return !t.HasFile() || t.OwnFile()->FileType() == FileTypeDirectory;
}

Filtered filterNode(const FileTreePtr& node, PathBuffer& buf, const TreeFilterPtr& filter, bool isRoot) {
  TreeFilterPtr childFilter = filter;
  if (filter && !isRoot) {
    auto d = filter->Filter(buf.View(), *node);
    if (!d.ok()) return Filtered{nullptr, d.error()};
    if (!d->keep) return Filtered{};
    childFilter = std::move(d->next);
  }
  FileTreePtr copy = SingleFileTree(node->OwnFile());
  if (const FileTree::Children* children = node->ChildTrees(); children && !children->empty()) {
    auto kept = std::make_shared<FileTree::Children>();
    // Files first, then directories: a stateful filter relies on this order.
    for (bool directories : {false, true}) {
      for (const auto& [name, child] : *children) {
        if (IsDirectoryNode(*child) != directories) continue;
        buf.Push(name);
        Filtered r = filterNode(child, buf, childFilter, false);
        // Popping before the error check leaves buf at this node's own path, which Finalize is
        // given.
        buf.Pop();
        if (r.error) {
          if (filter) return filter->Finalize(buf.View(), std::move(copy), std::move(r.error));
          return Filtered{nullptr, std::move(r.error)};
        }
        // A rejected child has neither tree nor error and simply leaves no entry.
        if (r.tree) kept->emplace(name, std::move(r.tree));
      }
    }
    if (!kept->empty()) copy->SetChildMap(std::move(kept));
  }
  if (filter) return filter->Finalize(buf.View(), std::move(copy), Error());
  return Filtered{std::move(copy), Error()};
}

}  // namespace

// The tree must be owned by a shared_ptr, or shared_from_this throws.
Filtered FileTree::Filter(const TreeFilterPtr& filter) {
  PathBuffer buf;
  return filterNode(shared_from_this(), buf, filter, true);
}

TreeFilterPtr FilterOutChildren() {
  static const auto* f = new TreeFilterPtr(std::make_shared<filterOutChildren>());
  return *f;
}

TreeFilterPtr FilterToPaths(std::vector<Path> paths) {
  return FilterToPathsWithOptions(std::move(paths), false, true);
}

TreeFilterPtr FilterToPathsWithOptions(std::vector<Path> paths, bool wildcards, bool keepRemainder) {
  if (keepRemainder) {
    for (const Path& p : paths) {
      // The empty path asks for the whole tree, which a null filter stands for.
      if (p.empty()) return nullptr;
    }
    // Asking for no paths reads the root alone, as without keepRemainder.
    if (paths.empty()) return FilterOutChildren();
    return std::make_shared<filterByPaths>(std::move(paths), 0, wildcards, true);
  }
  std::vector<Path> rest;
  for (Path& p : paths) {
    // The root is kept in any case, so an empty path adds nothing here.
    if (!p.empty()) rest.push_back(std::move(p));
  }
  if (rest.empty()) return FilterOutChildren();
  return std::make_shared<filterByPaths>(std::move(rest), 0, wildcards, false);
}

TreeFilterPtr FilterByTree(FileTreePtr tree, bool keepRemainder) {
  return std::make_shared<filterByTree>(std::move(tree), 0, keepRemainder);
}

TreeFilterPtr PrefixTreeFilter(Path prefix, TreeFilterPtr filter) {
  // The size is read before the prefix is moved away.
  size_t n = prefix.size();
  return std::make_shared<prefixTreeFilter>(std::move(prefix),
                                            std::make_shared<offsetTreeFilter>(n, std::move(filter)));
}

}  // namespace tarqo::fs
