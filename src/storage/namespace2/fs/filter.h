// Tree filters: which entries a namespace read returns. A filter decides node
// by node from the root down whether to keep a node and which filter applies
// to its children; Finalize then sees each kept node once its children are done.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "storage/namespace2/fs/file_tree.h"
#include "storage/namespace2/fs/path.h"
#include "utils/ferrors/result.h"

namespace tarqo::fs {

class TreeFilter {
 public:
  struct Decision {
    bool keep = false;
    // The filter for the node's children; null keeps everything below unfiltered.
    TreeFilterPtr next;
  };

  virtual ~TreeFilter() = default;
  // Asked about every node but the root. The path is valid only during the call.
  virtual Result<Decision> Filter(const Path& path, const FileAccessor& node) const = 0;
  // Called for the root and for every node this filter kept, after the node's
  // children were filtered: with the node's copy and no error, or, when a
  // child's filtering failed, with the copy without children and that error.
  // A null tree drops the node; an error goes up to the parent.
  virtual Filtered Finalize(const Path& path, FileTreePtr node, Error err) const {
    return Filtered{std::move(node), std::move(err)};
  }
};

// Keeps the listed paths and what leads to them, everything below them too.
TreeFilterPtr FilterToPaths(std::vector<Path> paths);
// With keepRemainder a listed root path gives no filter (everything); without
// it root paths are dropped from the list and an empty list keeps the root
// alone. wildcards reads the listed segments as MatchesWildcards patterns.
TreeFilterPtr FilterToPathsWithOptions(std::vector<Path> paths, bool wildcards, bool keepRemainder);
// Keeps exactly the nodes that tree has below its root; with keepRemainder
// also everything below the tree's leaves.
TreeFilterPtr FilterByTree(FileTreePtr tree, bool keepRemainder = false);
// Keeps only prefix and what leads to it; below prefix filter decides, seeing
// paths relative to prefix.
TreeFilterPtr PrefixTreeFilter(Path prefix, TreeFilterPtr filter);
// Keeps nothing (below the root).
TreeFilterPtr FilterOutChildren();

}  // namespace tarqo::fs
