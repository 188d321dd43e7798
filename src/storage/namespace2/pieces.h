// Pieces of a tree at junction directories: the part of a read or a write
// that one backend handles.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "storage/namespace2/internal/commitlog/storage_backend.h"
#include "storage/namespace2/namespace2.h"

namespace tarqo::namespace2 {

struct filesystem {
  fs::FileTreePtr tree;    // the piece's part of the tree
  fs::Path path;           // the piece root; empty for the root piece
  std::shared_ptr<internal::commitlog::StorageBackend> backend;
  fs::FileTreePtr index;   // the index node at the same path, or null
  // Writes only: an old tree to export into this piece, where the exported
  // part lies in it, and where it goes below the piece root.
  fs::FileTreePtr migration;
  fs::Path migrationSourcePath;
  fs::Path migrationDestinationPath;
};

// The junction type of a directory and whether its "junction" key is present.
std::pair<std::string, bool> getJunctionType(const fs::FilePtr& file);

// The pieces of tree, shortest path first (the root piece first). Deeper
// pieces are cut out of the pieces that enclose them, in the tree (copied)
// and in the index tree (changed in place).
Result<std::vector<filesystem>> breakTree(const Context& ctx, const Backends& backends, const fs::FileTreePtr& tree,
                                          const fs::FileTreePtr& index);
// The root piece's tree with every other piece grafted at its path.
Result<fs::FileTreePtr> assembleTree(const std::vector<filesystem>& pieces);

}  // namespace tarqo::namespace2
