/*
 * Checks the buffered transaction against an in-memory store that counts its reads and records the
 * writes it accepts. A test puts small change trees into the transaction, reads the merged view
 * back and compares it, as "path=type" lines, with what is expected and often with what the store
 * itself holds. Both orders are covered: a read before the writes loads the copy that later writes
 * merge into, while a read after them merges the whole buffer at load time. Only Commit reaches
 * the store's Write.
 */
#include "storage/namespace2/fs/namespace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarqo::fs {
namespace {

using Lines = std::vector<std::string>;

// "path=type" per node that holds a file.
Lines Files(const FileTreePtr& t) {
  Lines out;
  if (!t) return out;
  t->Walk([&](const FileTreePtr& n, const Path& p) {
    if (n->HasFile()) out.push_back(p.String() + "=" + ToString(n->OwnFile()->FileType()));
    return Error();
  });
  return out;
}

// A namespace in memory: writes merge with deletes applied and move the revision.
class memoryNamespace : public NamespaceReadWriter {
 public:
  // The counter shows whether the transaction answers from its own copy: repeated reads leave it
  // at 1, and a reload after a commit makes it 2.
  TreeResult Read(const Context&, const TreeFilterPtr& filter) override {
    ++reads;
    Filtered f = tree->Filter(filter);
    return TreeResult{f.tree, revision, f.error};
  }
  std::string Tenant() const override { return "acme"; }
  TreeResult Write(const Context&, const FileTreePtr& changes, const std::string& reason) override {
    // A set error returns before anything is recorded or merged, so tree and revision stay as they
    // were; the current revision goes back beside the error.
    if (fail) return TreeResult{nullptr, revision, fail};
    // Recorded as text before the merge, because the merge applies the "delete" files and the
    // stored tree no longer shows them.
    written.push_back(Files(changes));
    reasons.push_back(reason);
    tree->MergeIn(changes.get(), Path(), MergeFiles, true);
    return TreeResult{tree, ++revision, Error()};
  }

  FileTreePtr tree = BuildFileTree({{"a/x", std::string("1")}, {"b", std::string("2")}});
  int64_t revision = 5;
  int reads = 0;
  Error fail;
  std::vector<Lines> written;
  Lines reasons;
};

FileTreePtr Change(const std::string& path, FilePtr f) {
  auto t = NewFileTree();
  t->PutFile(std::move(f), NewPath(path));
  return t;
}

TEST(NamespaceTest, HeadRevision) {
  EXPECT_EQ(HeadRevision().Revision, -1);
  EXPECT_FALSE(HeadRevision().Time);
  EXPECT_EQ(&HeadRevision(), &HeadRevision());
}

TEST(TransactionTest, WriteThenReadShowsTheBufferAtRevisionMinusOne) {
  Context ctx = Background();
  auto ns = std::make_shared<memoryNamespace>();
  auto tx = NewBufferedTransaction(ns);
  EXPECT_EQ(tx->Tenant(), "acme");

  // Loading the copy first sends the two writes below through the branch of Write that merges into
  // an already loaded index.
  TreeResult first = tx->Read(ctx, nullptr);
  ASSERT_FALSE(first.error);
  EXPECT_EQ(first.revision, 5);

  TreeResult w = tx->Write(ctx, Change("c", NewFile()), "add c");
  EXPECT_FALSE(w.error);
  EXPECT_EQ(w.tree, nullptr);
  EXPECT_EQ(w.revision, -1);
  // A "delete" on the folder a takes a/x with it, so the merged view below has only b and c.
  tx->Write(ctx, Change("a", DeleteFile()), "drop a");

  TreeResult r = tx->Read(ctx, nullptr);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.revision, -1);
  EXPECT_EQ(Files(r.tree), (Lines{"b=file", "c=file"}));
  EXPECT_EQ(ns->reads, 1);  // answered from the first read
  EXPECT_TRUE(ns->written.empty());

  // Filters apply to the merged view.
  TreeResult only = tx->Read(ctx, FilterToPaths({NewPath("c")}));
  EXPECT_EQ(Files(only.tree), Lines{"c=file"});
}

TEST(TransactionTest, FirstReadAfterWritesMergesTheBuffer) {
  Context ctx = Background();
  auto ns = std::make_shared<memoryNamespace>();
  auto tx = NewBufferedTransaction(ns);
  tx->Write(ctx, Change("b", DeleteFile()), "r1");
  TreeResult r = tx->Read(ctx, nullptr);
  // The load takes over the store's 5, and merging the waiting buffer then turns it to -1.
  EXPECT_EQ(r.revision, -1);
  EXPECT_EQ(Files(r.tree), Lines{"a/x=file"});
  // The store is not changed by reads.
  EXPECT_EQ(Files(ns->tree), (Lines{"a/x=file", "b=file"}));
}

TEST(TransactionTest, ReadsLeaveATreeSharedByTheStoreAlone) {
  // A store that hands out its own tree when nothing is filtered.
  class sharingNamespace : public memoryNamespace {
   public:
    TreeResult Read(const Context& ctx, const TreeFilterPtr& filter) override {
      if (filter) return memoryNamespace::Read(ctx, filter);
      return TreeResult{tree, revision, Error()};
    }
  };
  Context ctx = Background();
  auto ns = std::make_shared<sharingNamespace>();
  auto tx = NewBufferedTransaction(ns);
  // These two writes wait in the buffer until the first read loads the store's tree; the later
  // delete of b merges into the copy already loaded. Either merge would show in ns->tree if the
  // transaction worked on the shared tree.
  tx->Write(ctx, Change("a/x", DeleteFile()), "r1");
  tx->Write(ctx, Change("c", NewFile()), "r2");
  EXPECT_EQ(Files(tx->Read(ctx, nullptr).tree), (Lines{"b=file", "c=file"}));
  tx->Write(ctx, Change("b", DeleteFile()), "r3");
  EXPECT_EQ(Files(tx->Read(ctx, nullptr).tree), Lines{"c=file"});
  EXPECT_EQ(Files(ns->tree), (Lines{"a/x=file", "b=file"}));
}

TEST(TransactionTest, ChangesIsACopyThatKeepsDeleteMarkers) {
  Context ctx = Background();
  auto ns = std::make_shared<memoryNamespace>();
  auto tx = NewBufferedTransaction(ns);
  EXPECT_EQ(tx->Changes(), nullptr);

  FileTreePtr mine = Change("p/q", NewFile()->WithContents("v1"));
  tx->Write(ctx, mine, "one");
  // Carries metadata but no contents, so the v1 checked below can only come from the first write.
  tx->Write(ctx, Change("p/q", NewFile()->WithMetadataKey("k", true)), "two");
  tx->Write(ctx, Change("gone", DeleteFile()), "three");
  // The caller's tree is not changed by later writes.
  EXPECT_FALSE(mine->GetFile(NewPath("p/q"))->Metadata().HasValue("k"));

  FileTreePtr changes = tx->Changes();
  EXPECT_EQ(Files(changes), (Lines{"gone=delete", "p/q=file"}));
  FilePtr q = changes->GetFile(NewPath("p/q"));
  EXPECT_TRUE(q->Metadata().HasValue("k"));                       // merged with MergeFiles:
  EXPECT_EQ(*StringContents(ctx, q), std::optional<std::string>("v1"));  // the contents of the first
  changes->Remove(NewPath("p"));
  EXPECT_EQ(Files(tx->Changes()), (Lines{"gone=delete", "p/q=file"}));
  EXPECT_EQ(tx->Reasons(), (Lines{"one", "two", "three"}));
}

TEST(TransactionTest, CommitWritesOnceAndEmptiesTheBuffer) {
  Context ctx = Background();
  auto ns = std::make_shared<memoryNamespace>();
  auto tx = NewBufferedTransaction(ns);
  // Gives Commit a loaded copy to drop. Without this read the store's count at the end would be 1,
  // not 2.
  tx->Read(ctx, nullptr);
  tx->Write(ctx, Change("c", NewFile()), "one");
  tx->Write(ctx, Change("b", DeleteFile()), "two");

  // A failed commit keeps the buffer.
  ns->fail = NewWriteConflictError(NewFileTree());
  TreeResult failed = tx->Commit(ctx, "both");
  EXPECT_TRUE(ConflictingFiles(failed.error));
  EXPECT_EQ(failed.revision, 5);
  EXPECT_EQ(tx->Reasons().size(), 2u);

  ns->fail = Error();
  TreeResult c = tx->Commit(ctx, "both");
  ASSERT_FALSE(c.error);
  EXPECT_EQ(c.revision, 6);
  // Both buffered writes arrive as one change tree, with the "delete" for b still in it for the
  // store to apply.
  EXPECT_EQ(ns->written, (std::vector<Lines>{{"b=delete", "c=file"}}));
  EXPECT_EQ(ns->reasons, Lines{"both"});
  EXPECT_EQ(tx->Changes(), nullptr);
  EXPECT_TRUE(tx->Reasons().empty());

  // The next read reads the store again.
  TreeResult r = tx->Read(ctx, nullptr);
  // This is 6 and not -1 because the emptied buffer leaves nothing to merge, so the store's own
  // revision comes through.
  EXPECT_EQ(r.revision, 6);
  EXPECT_EQ(Files(r.tree), (Lines{"a/x=file", "c=file"}));
  EXPECT_EQ(ns->reads, 2);
}

}  // namespace
}  // namespace tarqo::fs
