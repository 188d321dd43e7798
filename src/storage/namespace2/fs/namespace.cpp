#include "storage/namespace2/fs/namespace.h"

#include <utility>

namespace tarqo::fs {

const IndexRevisionPointer& HeadRevision() {
  static const auto* head = new IndexRevisionPointer{-1, std::nullopt};
  return *head;
}

namespace {

// The buffered "delete" at path or at the nearest folder above it, or null.
FilePtr bufferedDelete(const FileTree& changes, const Path& path, bool* exact) {
  const FileTree* node = &changes;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i > 0) {
      FileTreePtr next = node->Child(path[i - 1]);
      if (!next) return nullptr;
      node = next.get();
    }
    const FilePtr& f = node->OwnFile();
    if (f && f->FileType() == FileTypeDelete) {
      *exact = i == path.size();
      return f;
    }
  }
  return nullptr;
}

// A file of a later write that must not exist yet (expected revision "")
// holds once an earlier write of the same transaction deleted it: it then
// takes the delete's own check instead (none for a folder deleted above it),
// so that re-creating what the transaction removed is no conflict.
Error satisfyBufferedDeletes(const FileTree& changes, const FileTreePtr& later) {
  return later->Walk([&](const FileTreePtr& node, const Path& path) {
    const FilePtr& f = node->OwnFile();
    if (!f || f->ExpectedRevision() != std::optional<std::string>("")) return Error();
    bool exact = false;
    FilePtr removed = bufferedDelete(changes, path, &exact);
    if (!removed) return Error();
    node->SetFile(SetFileRevision(f, std::nullopt, exact ? removed->ExpectedRevision() : std::nullopt));
    return Error();
  });
}

class bufferedTransaction : public Transaction {
 public:
  explicit bufferedTransaction(std::shared_ptr<NamespaceReadWriter> ns) : ns_(std::move(ns)) {}

  FileTreePtr Changes() const override { return changes_ ? *changes_->Clone() : nullptr; }

  TreeResult Commit(const Context& ctx, const std::string& reason) override {
    TreeResult r = ns_->Write(ctx, changes_, reason);
    if (!r.error) {
      index_.reset();
      indexRev_ = -1;
      changes_.reset();
      reasons_.clear();
    }
    return r;
  }

  TreeResult Read(const Context& ctx, const TreeFilterPtr& filter) override {
    if (!index_) {
      TreeResult r = ns_->Read(ctx, nullptr);
      if (r.error) return TreeResult{nullptr, -1, r.error};
      // The buffered changes are merged into this tree: it must be our own,
      // since a store may hand out a tree that it keeps reading itself.
      index_ = r.tree ? *r.tree->Clone() : NewFileTree();
      indexRev_ = r.revision;
      if (changes_) {
        index_->MergeIn(changes_.get(), Path(), MergeFiles, true);
        indexRev_ = -1;
      }
    }
    Filtered f = index_->Filter(filter);
    if (f.error) return TreeResult{nullptr, 0, f.error};
    return TreeResult{f.tree, indexRev_, Error()};
  }

  std::vector<std::string> Reasons() const override { return reasons_; }

  std::string Tenant() const override { return ns_->Tenant(); }

  TreeResult Write(const Context&, const FileTreePtr& changes, const std::string& reason) override {
    if (changes) {
      // The buffer holds copies: later writes merge into it, and the caller's
      // trees must not change under the caller.
      FileTreePtr copy = *changes->Clone();
      if (!changes_) {
        changes_ = copy;
      } else {
        if (Error err = satisfyBufferedDeletes(*changes_, copy)) return TreeResult{nullptr, -1, err};
        changes_->MergeIn(copy.get(), Path(), MergeFiles, false);
      }
      if (index_) {
        index_->MergeIn(copy.get(), Path(), MergeFiles, true);
        indexRev_ = -1;
      }
    }
    reasons_.push_back(reason);
    return TreeResult{nullptr, -1, Error()};
  }

 private:
  std::shared_ptr<NamespaceReadWriter> ns_;
  FileTreePtr index_;
  int64_t indexRev_ = -1;
  FileTreePtr changes_;
  std::vector<std::string> reasons_;
};

}  // namespace

std::shared_ptr<Transaction> NewBufferedTransaction(std::shared_ptr<NamespaceReadWriter> ns) {
  return std::make_shared<bufferedTransaction>(std::move(ns));
}

}  // namespace tarqo::fs
