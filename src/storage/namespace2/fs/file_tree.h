// FileTree: the in-memory form of a namespace or of a part of one. A node
// holds an optional File and its child trees by segment.
//
// Trees share by reference: putting a subtree, merging without applying
// deletes and copying a branch link nodes instead of copying them, so a change
// through one tree shows through the other. Clone gives an independent node
// structure (files are never copied). A tree that others read is not changed.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "storage/namespace2/fs/file.h"
#include "storage/namespace2/fs/path.h"
#include "utils/ferrors/result.h"

namespace tarqo::fs {

class FileTree;
using FileTreePtr = std::shared_ptr<FileTree>;
class TreeFilter;
using TreeFilterPtr = std::shared_ptr<const TreeFilter>;

// What filters see of a node.
class FileAccessor {
 public:
  virtual ~FileAccessor() = default;
  virtual FilePtr File() const = 0;
};

// The merge of two versions of one file (base, overlay); MergeFiles is the usual one.
using MergeFunc = std::function<FilePtr(const FilePtr& base, const FilePtr& overlay)>;
// Compares two files of the same place; the default compares their types.
using FileCompareFunc = std::function<bool(const FilePtr& a, const FilePtr& b)>;
// A walk callback. The path is valid only during the call (keep a Copy()).
// ErrBreak() skips the node's children; any other error ends the walk.
using WalkFunc = std::function<Error(const FileTreePtr& node, const Path& path)>;
// A clone transform: the new file for a node (null: no file) or an error.
using CloneFunc = std::function<Result<FilePtr>(const FilePtr& file, const Path& path)>;

// A tree read through a filter: the tree (possibly none) and the error, which
// may come together when a filter's Finalize keeps a partial node.
struct Filtered {
  FileTreePtr tree;
  Error error;
};

class FileTree : public FileAccessor, public std::enable_shared_from_this<FileTree> {
 public:
  // Children by segment; ordered, so that walks are repeatable (the model
  // gives them no defined order).
  using Children = std::map<std::string, FileTreePtr, std::less<>>;

  FileTree() = default;

  // The node's file, or EmptyDirectory() when it has none.
  FilePtr File() const override { return file_ ? file_ : EmptyDirectory(); }
  // The node's own file, or null.
  const FilePtr& OwnFile() const noexcept { return file_; }
  bool HasFile() const noexcept { return file_ != nullptr; }
  // The children, or null when the node has none.
  const Children* ChildTrees() const noexcept { return trees_.get(); }
  bool HasChildren() const noexcept { return trees_ && !trees_->empty(); }
  // The child named seg, or null.
  FileTreePtr Child(std::string_view seg) const;

  // The node at path, or null when some segment is missing.
  FileTreePtr GetTree(const Path& path);
  // Null when the node at path is missing, else that node's File().
  FilePtr GetFile(const Path& path);
  // The current revision of the deepest file on path that knows one (the
  // root's included); nothing when path is missing or no file knows one.
  Result<std::optional<std::string>> CurrentRevision(const Context& ctx, const Path& path);

  // Pre-order walk from this node (the root path).
  Error Walk(const WalkFunc& fn);
  // Calls visit for every node that pred accepts, in pre-order, going on below
  // matches too; visit returning false ends the search.
  void FindSubtrees(const std::function<bool(const FileTreePtr&)>& pred,
                    const std::function<bool(const FileTreePtr&, const Path&)>& visit);
  // Same names, child counts and matching files everywhere.
  bool Equals(const FileTree* other, const FileCompareFunc& cmp = nullptr) const;
  // Every node of other is here with a matching file; this tree may hold more.
  bool Contains(const FileTree* other, const FileCompareFunc& cmp = nullptr) const;

  // Puts file at path (the node itself for the root path); gives the node.
  // A non-directory file drops the children of a node away from the root.
  FileTreePtr PutFile(FilePtr file, const Path& path);
  // Grafts subtree at path (removing the path when it is null). At the root
  // path the node takes the subtree's file and child map (shared).
  void PutTree(const FileTreePtr& subtree, const Path& path);
  // Unlinks the node at path; the root path clears the node.
  void Remove(const Path& path);
  // This tree for the root path, else a new tree holding it at path.
  FileTreePtr WithBasePath(const Path& path);
  // Merges other into the node at path (made when missing). With applyDeletes
  // "delete" files remove nodes; children marked "replace_contents" replace
  // the target's child instead of merging into it.
  void MergeIn(const FileTree* other, const Path& path, const MergeFunc& merge, bool applyDeletes);
  // A copy whose files carry, as expected revisions, the current revisions
  // that reference reports at the same places (inherited down directories).
  Result<FileTreePtr> WithExpectedRevisions(const Context& ctx, const FileTree* reference);
  // A deep copy of the nodes, files passed through transform when given.
  Result<FileTreePtr> Clone(const CloneFunc& transform = nullptr) const;
  // A copy through filter (null: everything); see TreeFilter.
  Filtered Filter(const TreeFilterPtr& filter);

  // Direct access for the filtering walk and the storage.
  void SetFile(FilePtr f) noexcept { file_ = std::move(f); }
  void SetChild(std::string_view seg, FileTreePtr child);
  void RemoveChild(std::string_view seg);
  const std::shared_ptr<Children>& ChildMap() const noexcept { return trees_; }
  void SetChildMap(std::shared_ptr<Children> m) noexcept { trees_ = std::move(m); }

 private:
  // The node at path made as PutFile makes it (non-directories on the way
  // become directories marked "replace_contents").
  FileTree* MakePath(const Path& path, size_t n);
  // Merges other into this node; false when the node is removed.
  bool mergeNode(const FileTree& other, const MergeFunc& merge, bool applyDeletes);
  bool compare(const FileTree* other, const FileCompareFunc& cmp, bool equals) const;

  std::shared_ptr<Children> trees_;
  FilePtr file_;
};

FileTreePtr NewFileTree();
// A tree whose root holds file.
FileTreePtr SingleFileTree(FilePtr file);

// Builds a tree from path texts (keys, sorted by bytes) and values: no value
// puts a "delete" file; a FileTreePtr is grafted; a FileTree value is grafted
// as a new node with the same file and child map; text (std::string or const
// char*), byte lists (Bytes) and JSON document values become files with those
// contents; resource trees (std::shared_ptr of json::Collections or
// json::WritableCollections, const or not) become collections files holding
// them; a FilePtr or a builder is put as it is. Other kinds fail with "value
// of unsupported type for file %s".
Result<FileTreePtr> TryBuildFileTree(const std::map<std::string, std::any>& m);
// TryBuildFileTree for maps whose values are all of the accepted kinds.
FileTreePtr BuildFileTree(const std::map<std::string, std::any>& m);

// One tree itself; else a clone of the first present tree with the later ones
// merged in, in order. No trees give null.
FileTreePtr MergeTrees(const MergeFunc& merge, bool applyDeletes, const std::vector<FileTreePtr>& trees);

// Copies the branch at path of source into destination, with the files of the
// nodes above it, merged in without applying deletes.
void CopyFileTreeBranch(FileTree& source, FileTree& destination, const Path& path);

// Returned by a walk callback to skip the children of the node it was given.
// Recognised by identity: another error with the text "break" does not count.
const Error& ErrBreak();

// The write conflict: the files whose expected revisions did not hold, at
// their paths. Its message is "revision mismatch".
struct WriteConflictError {
  FileTreePtr ConflictingFiles;
};
Error NewWriteConflictError(FileTreePtr tree);
// The tree of the first WriteConflictError in err's tree of causes, or null.
FileTreePtr ConflictingFiles(const Error& err);

}  // namespace tarqo::fs
