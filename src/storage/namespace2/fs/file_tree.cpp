/*
 * Keeps files in a tree of nodes, each with an optional file and an optional map of named
 * children, and looks up, changes, compares, walks and merges such trees. Changes below the root
 * go through MakePath, which creates the nodes on the way; reads go through GetTree, which creates
 * none. Nodes and child maps are held by shared pointers, and several operations link them instead
 * of copying, so a change in one tree can show in another; Clone gives separate nodes and maps.
 * Merging recurses node by node and can apply delete markers. Nodes must themselves be owned by a
 * shared_ptr, as many methods hand out shared_from_this.
 */
#include "storage/namespace2/fs/file_tree.h"

#include <cstdio>
#include <cstdlib>
#include <typeinfo>
#include <utility>
#include <vector>

#include "json/collections.h"
#include "json/value.h"
#include "utils/ferrors/ferrors.h"

namespace tarqo::fs {

namespace {

// The file must not be null, so callers test it first.
bool IsDirectory(const FilePtr& f) { return f->FileType() == FileTypeDirectory; }

// The directory that takes the place of a file met on the way down a path.
FilePtr ReplacingDirectory() { return NewDirectory()->WithMetadataKey("replace_contents", true); }

// A node's children as they are now, so that callbacks may change the tree.
std::vector<std::pair<std::string, FileTreePtr>> Snapshot(const FileTree::Children* c) {
  std::vector<std::pair<std::string, FileTreePtr>> out;
  // The copied pointers also keep a child alive when a callback removes it from the tree.
  if (c) out.assign(c->begin(), c->end());
  return out;
}

}  // namespace

FileTreePtr NewFileTree() { return std::make_shared<FileTree>(); }

FileTreePtr SingleFileTree(FilePtr file) {
  auto t = std::make_shared<FileTree>();
  t->SetFile(std::move(file));
  return t;
}

// Gives null both when the node has no child map and when the name is not in it.
FileTreePtr FileTree::Child(std::string_view seg) const {
  if (!trees_) return nullptr;
  auto it = trees_->find(seg);
  return it == trees_->end() ? nullptr : it->second;
}

// Creates the map on first use. If the map is shared with another node, the new child appears
// there too.
void FileTree::SetChild(std::string_view seg, FileTreePtr child) {
  if (!trees_) trees_ = std::make_shared<Children>();
  auto it = trees_->find(seg);
  if (it != trees_->end()) {
    it->second = std::move(child);
  } else {
    trees_->emplace(std::string(seg), std::move(child));
  }
}

// A map that becomes empty is kept, so users of the child map must not take its presence as proof
// of children.
void FileTree::RemoveChild(std::string_view seg) {
  if (!trees_) return;
  auto it = trees_->find(seg);
  if (it != trees_->end()) trees_->erase(it);
}

// Returns the node n segments down, creating what is missing; n must not exceed the path's length.
// The raw pointer is valid only while the tree holds that node.
FileTree* FileTree::MakePath(const Path& path, size_t n) {
  FileTree* node = this;
  for (size_t i = 0; i < n; ++i) {
    std::string_view seg = path[i];
    if (!node->trees_) node->trees_ = std::make_shared<Children>();
    auto it = node->trees_->find(seg);
    if (it == node->trees_->end()) {
      it = node->trees_->emplace(std::string(seg), std::make_shared<FileTree>()).first;
    } else if (it->second->file_ && !IsDirectory(it->second->file_)) {
      // A file that is not a directory cannot have children, so a new directory node takes its
      // place. For a/b/c with a plain file at a/b, b becomes a directory marked
      // "replace_contents". The old node is not edited, so others holding it still see the file.
      it->second = SingleFileTree(ReplacingDirectory());
    }
    node = it->second.get();
  }
  return node;
}

// An empty path gives this node itself, and a missing segment gives null.
FileTreePtr FileTree::GetTree(const Path& path) {
  FileTree* node = this;
  for (std::string_view seg : path) {
    if (!node->trees_) return nullptr;
    auto it = node->trees_->find(seg);
    if (it == node->trees_->end()) return nullptr;
    node = it->second.get();
  }
  return node->shared_from_this();
}

FilePtr FileTree::GetFile(const Path& path) {
  FileTreePtr t = GetTree(path);
  return t ? t->File() : nullptr;
}

// Collects the files from this node down to the path's end, then asks them from the deepest
// upward. If a/b has no revision and a has "r5", the answer for a/b is "r5".
Result<std::optional<std::string>> FileTree::CurrentRevision(const Context& ctx, const Path& path) {
  std::vector<const fs::File*> files;
  FileTree* node = this;
  if (file_) files.push_back(file_.get());
  for (std::string_view seg : path) {
    // A path that does not exist has no revision, even if a directory above it has one.
    if (!node->trees_) return std::optional<std::string>();
    auto it = node->trees_->find(seg);
    if (it == node->trees_->end()) return std::optional<std::string>();
    node = it->second.get();
    if (node->file_) files.push_back(node->file_.get());
  }
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    auto r = (*it)->CurrentRevision(ctx);
    // An error ends the search too, as a revision from higher up would hide it.
    if (!r.ok() || r->has_value()) return r;
  }
  return std::optional<std::string>();
}

namespace {

Error walkNode(const FileTreePtr& node, PathBuffer& buf, const WalkFunc& fn) {
  Error e = fn(node, buf.View());
  // ErrBreak skips only the children of this node: turned into success here, it lets the caller go
  // on with the siblings. Other errors stop the whole walk.
  if (e) return e.SameAs(ErrBreak()) ? Error() : e;
  // Taken after the callback ran, so children it has just added or removed are respected.
  for (const auto& [name, child] : Snapshot(node->ChildTrees())) {
    buf.Push(name);
    Error ce = walkNode(child, buf, fn);
    // Popped before the error is looked at, so the shared path buffer is balanced on each way out.
    buf.Pop();
    if (ce) return ce;
  }
  return Error();
}

// False when visit ended the search.
bool findNode(const FileTreePtr& node, PathBuffer& buf, const std::function<bool(const FileTreePtr&)>& pred,
              const std::function<bool(const FileTreePtr&, const Path&)>& visit) {
  // A match does not end the descent: its children are searched too, unless visit returns false.
  if (pred(node) && !visit(node, buf.View())) return false;
  for (const auto& [name, child] : Snapshot(node->ChildTrees())) {
    buf.Push(name);
    bool goOn = findNode(child, buf, pred, visit);
    buf.Pop();
    if (!goOn) return false;
  }
  return true;
}

}  // namespace

// Parents are visited before their children, and children in the order of the map.
Error FileTree::Walk(const WalkFunc& fn) {
  PathBuffer buf;
  return walkNode(shared_from_this(), buf, fn);
}

// A false from visit ends the entire search, unlike ErrBreak in Walk, which leaves out one
// subtree.
void FileTree::FindSubtrees(const std::function<bool(const FileTreePtr&)>& pred,
                            const std::function<bool(const FileTreePtr&, const Path&)>& visit) {
  PathBuffer buf;
  findNode(shared_from_this(), buf, pred, visit);
}

// Tests that each child of other has a match here, and with equals also that there are no extra
// ones. Having fewer children than other fails in both modes.
bool FileTree::compare(const FileTree* other, const FileCompareFunc& cmp, bool equals) const {
  if (!other) return false;
  size_t mine = trees_ ? trees_->size() : 0;
  size_t theirs = other->trees_ ? other->trees_->size() : 0;
  if (equals && mine != theirs) return false;
  if (mine < theirs) return false;
  if (theirs > 0) {
    // Names are checked before cmp runs or children are entered, so a missing name is found early.
    // trees_ cannot be null here, because mine is at least theirs and theirs is above zero.
    for (const auto& [name, _] : *other->trees_) {
      if (!trees_->count(name)) return false;
    }
  }
  if (file_ || other->file_) {
    FilePtr a = File(), b = other->File();
    // Without cmp only the types count: two plain files with different contents are taken as the
    // same.
    bool same = cmp ? cmp(a, b) : a->FileType() == b->FileType();
    if (!same) return false;
  }
  if (theirs > 0) {
    for (const auto& [name, child] : *other->trees_) {
      const FileTreePtr& mineChild = trees_->find(name)->second;
      // Two null children match; a null on just one side does not.
      if (!mineChild && !child) continue;
      if (!mineChild || !mineChild->compare(child.get(), cmp, equals)) return false;
    }
  }
  return true;
}

bool FileTree::Equals(const FileTree* other, const FileCompareFunc& cmp) const {
  return compare(other, cmp, true);
}

// The check has a direction: a tree with children a and b contains one with only a, but not the
// reverse.
bool FileTree::Contains(const FileTree* other, const FileCompareFunc& cmp) const {
  return compare(other, cmp, false);
}

// Returns the node that now holds the file. With an empty path only this node's file changes, and
// its children stay.
FileTreePtr FileTree::PutFile(FilePtr file, const Path& path) {
  if (path.empty()) {
    file_ = std::move(file);
    return shared_from_this();
  }
  FileTree* parent = MakePath(path, path.size() - 1);
  std::string_view name = path.back();
  if (FileTreePtr child = parent->Child(name)) {
    // A plain file cannot keep children, while a directory or a null file leaves them. This must
    // come before the move below, which empties the pointer.
    if (file && !IsDirectory(file)) child->trees_.reset();
    child->file_ = std::move(file);
    return child;
  }
  FileTreePtr child = SingleFileTree(std::move(file));
  parent->SetChild(name, child);
  return child;
}

// A null subtree means removal. Otherwise the given node is linked in, not copied, so later
// changes to it show in this tree.
void FileTree::PutTree(const FileTreePtr& subtree, const Path& path) {
  if (!subtree) {
    Remove(path);
    return;
  }
  if (path.empty()) {
    // A root cannot be swapped for another node, so it takes over the file and the child map. Both
    // nodes then share one map, but each keeps its own file pointer.
    file_ = subtree->file_;
    trees_ = subtree->trees_;
    return;
  }
  MakePath(path, path.size() - 1)->SetChild(path.back(), subtree);
}

void FileTree::Remove(const Path& path) {
  if (path.empty()) {
    file_.reset();
    trees_.reset();
    return;
  }
  // If the parent does not exist there is nothing to remove. Directories left without children
  // stay in place.
  if (FileTreePtr parent = GetTree(path.Directory())) parent->RemoveChild(path.back());
}

// The new root links to this node without copying it; an empty path returns the node itself.
FileTreePtr FileTree::WithBasePath(const Path& path) {
  if (path.empty()) return shared_from_this();
  FileTreePtr t = NewFileTree();
  t->PutTree(shared_from_this(), path);
  return t;
}

// Merges other into this node. False means that other marks the node as deleted, and the caller,
// who holds the parent's map, has to drop it.
bool FileTree::mergeNode(const FileTree& other, const MergeFunc& merge, bool applyDeletes) {
  if (other.file_) {
    if (applyDeletes && other.file_->FileType() == FileTypeDelete) {
      file_.reset();
      return false;
    }
    // The merge function is asked only when both sides have a file; otherwise other's file simply
    // wins.
    file_ = merge && file_ ? merge(file_, other.file_) : other.file_;
  }
  if (!other.trees_) return true;
  // When both nodes share one child map, changes here would show in the map
  // being read: read a copy then.
  std::vector<std::pair<std::string, FileTreePtr>> copy;
  if (other.trees_ == trees_) copy = Snapshot(other.trees_.get());
  auto mergeChild = [&](const std::string& name, const FileTreePtr& child) {
    // The mark on the incoming file says that the existing child must not be merged with but
    // replaced, children included.
    bool replace = child->file_ && child->file_->Metadata().ReplaceContents();
    FileTreePtr existing = Child(name);
    if (!existing || replace) {
      if (applyDeletes) {
        // Merging into an empty node builds a copy in which delete markers further down are
        // already applied. Linking the child directly would carry those markers into the result.
        auto fresh = std::make_shared<FileTree>();
        if (fresh->mergeNode(*child, merge, applyDeletes)) {
          SetChild(name, std::move(fresh));
        } else {
          RemoveChild(name);
        }
      } else {
        // Without deletes to apply, the child is linked as it is, and both trees share the node
        // from then on.
        SetChild(name, child);
      }
    } else if (!existing->mergeNode(*child, merge, applyDeletes)) {
      RemoveChild(name);
    }
  };
  if (other.trees_ == trees_) {
    for (const auto& [name, child] : copy) mergeChild(name, child);
  } else {
    for (const auto& [name, child] : *other.trees_) mergeChild(name, child);
  }
  return true;
}

void FileTree::MergeIn(const FileTree* other, const Path& path, const MergeFunc& merge, bool applyDeletes) {
  if (!other) return;
  // The last segment goes through MakePath too, so a plain file at the path itself first becomes a
  // replacing directory.
  FileTree* target = path.empty() ? this : MakePath(path, path.size());
  // A "delete" marker at other's root leaves the target in place without its file.
  target->mergeNode(*other, merge, applyDeletes);
}

namespace {

Result<FileTreePtr> withRevisions(const Context& ctx, const FileTreePtr& node, const FileTree* ref,
                                  const std::optional<std::string>& inherited) {
  // A node with no counterpart in the reference is returned as it is, without a copy, and gets no
  // expected revision from the directories above.
  if (!node || !ref) return node;
  auto out = SingleFileTree(node->OwnFile());
  std::optional<std::string> rev = inherited;
  if (const FilePtr& rf = ref->OwnFile()) {
    TARQO_ASSIGN_OR_RETURN(std::optional<std::string> cur, rf->CurrentRevision(ctx));
    // A reference file without a revision takes the one from above, except for collections. With
    // "r1" at the root, a plain directory without a revision passes "r1" on, while a collections
    // file passes on none.
    if (!cur && rf->FileType() != FileTypeCollections) cur = inherited;
    // The revision found in the reference becomes the expected one. The current revision is left
    // unset, so the wrapped file still answers for it.
    if (node->HasFile() && cur) out->SetFile(SetFileRevision(node->OwnFile(), std::nullopt, cur));
    rev = std::move(cur);
  }
  if (const auto* children = node->ChildTrees()) {
    for (const auto& [name, child] : *children) {
      FileTreePtr refChild = ref->Child(name);
      TARQO_ASSIGN_OR_RETURN(FileTreePtr c, withRevisions(ctx, child, refChild.get(), rev));
      out->SetChild(name, std::move(c));
    }
  }
  return out;
}

Result<FileTreePtr> cloneNode(const FileTree& node, PathBuffer& buf, const CloneFunc& transform) {
  FilePtr f = node.OwnFile();
  if (f && transform) {
    // The transform sees only nodes that have a file. If it returns null, the node stays, with its
    // children but no file.
    TARQO_ASSIGN_OR_RETURN(f, transform(f, buf.View()));
  }
  // Nodes and maps are new, but without a transform the file objects are shared with the source.
  auto out = SingleFileTree(std::move(f));
  if (node.HasChildren()) {
    auto children = std::make_shared<FileTree::Children>();
    for (const auto& [name, child] : *node.ChildTrees()) {
      buf.Push(name);
      auto c = cloneNode(*child, buf, transform);
      // Popped before the error check, so the path buffer is right even when a child fails.
      buf.Pop();
      if (!c.ok()) return c.error();
      children->emplace(name, std::move(c).value());
    }
    out->SetChildMap(std::move(children));
  }
  return out;
}

}  // namespace

Result<FileTreePtr> FileTree::WithExpectedRevisions(const Context& ctx, const FileTree* reference) {
  const std::optional<std::string> none;  // not std::nullopt: GCC 12 warns falsely with sanitizers
  return withRevisions(ctx, shared_from_this(), reference, none);
}

// Only the transform can fail, so a clone without one always succeeds.
Result<FileTreePtr> FileTree::Clone(const CloneFunc& transform) const {
  PathBuffer buf;
  return cloneNode(*this, buf, transform);
}

// Later trees win over earlier ones. A single tree is returned itself, not as a copy, and null
// trees are skipped; if there is nothing to merge, the result is null.
FileTreePtr MergeTrees(const MergeFunc& merge, bool applyDeletes, const std::vector<FileTreePtr>& trees) {
  if (trees.size() == 1) return trees[0];
  FileTreePtr result;
  for (const auto& t : trees) {
    if (!result) {
      // The first tree is cloned because MergeIn writes into its target. Taking the value
      // unchecked is fine here, as no transform is given.
      if (t) result = *t->Clone();
    } else {
      result->MergeIn(t.get(), Path(), merge, applyDeletes);
    }
  }
  return result;
}

void CopyFileTreeBranch(FileTree& source, FileTree& destination, const Path& path) {
  if (path.empty()) {
    destination.SetFile(source.OwnFile());
    // Both roots share one child map from here on, and what the destination held is replaced.
    destination.SetChildMap(source.ChildMap());
    return;
  }
  FileTreePtr branch = source.GetTree(path);
  // Tested before anything is written, so a missing branch leaves the destination untouched.
  if (!branch) return;
  // The directories above the branch take the source's files one node at a
  // time: merged as a tree, one of them marked "replace_contents" would drop
  // what the destination already holds beside the branch.
  FileTree* src = &source;
  FileTree* dst = &destination;
  if (const FilePtr& f = src->OwnFile()) dst->SetFile(f);
  // Stops before the last segment: for a/b/c it handles a and b. The branch c is merged or linked
  // afterwards.
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    // Cannot be null, because GetTree has already found the whole path in the source.
    src = src->Child(path[i]).get();
    FileTreePtr next = dst->Child(path[i]);
    if (!next) {
      next = std::make_shared<FileTree>();
      dst->SetChild(path[i], next);
    }
    dst = next.get();
    if (const FilePtr& f = src->OwnFile()) dst->SetFile(f);
  }
  if (FileTreePtr existing = dst->Child(path.back())) {
    // Without a merge function the source's files win, and delete markers are carried over as
    // files instead of being applied.
    existing->MergeIn(branch.get(), Path(), nullptr, false);
  } else {
    dst->SetChild(path.back(), branch);
  }
}

namespace {

// A resource tree held by reference, read-only or writable.
bool IsResourceTree(const std::any& v) {
  // An any knows only the exact type it holds, so the const and non-const pointers must each be
  // named.
  const std::type_info& t = v.type();
  return t == typeid(std::shared_ptr<json::Collections>) || t == typeid(std::shared_ptr<const json::Collections>) ||
         t == typeid(std::shared_ptr<json::WritableCollections>) ||
         t == typeid(std::shared_ptr<const json::WritableCollections>);
}

}  // namespace

// Turns a flat map of paths into a tree, choosing the file type by the kind of value. The first
// unsupported value fails the whole build.
Result<FileTreePtr> TryBuildFileTree(const std::map<std::string, std::any>& m) {
  FileTreePtr tree = NewFileTree();
  // std::map keeps its keys in byte order: a path comes before the paths below it.
  for (const auto& [key, value] : m) {
    Path path = NewPath(key);
    if (!value.has_value()) {
      // An empty any stands for a deletion and becomes a delete marker, not a missing entry.
      tree->PutFile(DeleteFile(), path);
    } else if (const auto* t = std::any_cast<FileTreePtr>(&value)) {
      tree->PutTree(*t, path);
    } else if (const auto* tv = std::any_cast<FileTree>(&value)) {
      // A tree stored by value has no shared owner, so a new node takes its file and shares its
      // child map.
      auto node = SingleFileTree(tv->OwnFile());
      node->SetChildMap(tv->ChildMap());
      tree->PutTree(node, path);
    } else if (value.type() == typeid(std::string) || value.type() == typeid(Bytes) ||
               value.type() == typeid(const char*) || AsJsonValue(value)) {
      tree->PutFile(NewFile()->WithContents(value), path);
    } else if (IsResourceTree(value)) {
      tree->PutFile(NewCollections()->WithContents(value), path);
    } else if (const auto* f = std::any_cast<FilePtr>(&value)) {
      // any_cast does not follow pointer conversions, so each pointer type a caller may store is
      // tried by itself.
      tree->PutFile(*f, path);
    } else if (const auto* f = std::any_cast<std::shared_ptr<File>>(&value)) {
      tree->PutFile(*f, path);
    } else if (const auto* b = std::any_cast<std::shared_ptr<FileBuilder>>(&value)) {
      tree->PutFile(*b, path);
    } else if (const auto* b = std::any_cast<std::shared_ptr<const FileBuilder>>(&value)) {
      tree->PutFile(*b, path);
    } else {
      return Errorf("value of unsupported type for file %s", key);
    }
  }
  return tree;
}

// For maps known to be valid: an unsupported value prints the message and ends the process. Use
// TryBuildFileTree where the caller can handle the error.
FileTreePtr BuildFileTree(const std::map<std::string, std::any>& m) {
  auto r = TryBuildFileTree(m);
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    std::abort();
  }
  return std::move(r).value();
}

std::shared_ptr<FileTree> FileBuilder::PutInto(FileTree& tree, std::string_view path) {
  // The tree keeps this builder itself, so later calls that change the builder show in the tree.
  return tree.PutFile(shared_from_this(), NewPath(path));
}

const Error& ErrBreak() {
  // Created once and never freed, so it can still be used while other static objects are being
  // destroyed.
  static const auto* e = new Error(Error::New("break"));
  return *e;
}

Error NewWriteConflictError(FileTreePtr tree) {
  // The tree travels as a payload, so ConflictingFiles can get it back through As.
  return Error::WithPayload("revision mismatch", WriteConflictError{std::move(tree)});
}

FileTreePtr ConflictingFiles(const Error& err) {
  const auto* w = As<WriteConflictError>(err);
  // Null means that the error carries no write conflict, or one without a tree.
  return w ? w->ConflictingFiles : nullptr;
}

}  // namespace tarqo::fs
