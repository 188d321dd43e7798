#include "storage/namespace2/fs/namespace.h"

#include <utility>

namespace tarqo::fs {

const IndexRevisionPointer& HeadRevision() {
  static const auto* head = new IndexRevisionPointer{-1, std::nullopt};
  return *head;
}

namespace {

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
