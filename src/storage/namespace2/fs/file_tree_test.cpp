/*
 * Exercises FileTree and its free functions: edits by path, walks, comparison, merging, branch
 * copies, clones, trees built from maps, write conflicts and revisions. Most cases render a tree
 * with one walk into a list of path and type strings and compare it with a literal list, so one
 * expectation covers structure, file types and replace markers together. Pointer comparisons are
 * used where it matters whether a node, child map or file is shared or copied. Several cases
 * change one tree step by step, so an expectation depends on the statements before it. Revision
 * cases use a file class that reports a fixed answer.
 */
#include "storage/namespace2/fs/file_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// GCC 12 cannot follow the optional inside a moved Result at -O1.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "json/collections.h"
#include "json/value.h"
#include "utils/context.h"
#include "utils/ferrors/ferrors.h"

namespace tarqo::fs {
namespace {

using Lines = std::vector<std::string>;

// Every node as "path=type", "path=-" for a node without a file of its own,
// with "+r" for a "replace_contents" marker; the root's path is "/".
Lines Describe(const FileTreePtr& t) {
  Lines out;
  if (!t) return out;
  // The walk gives a parent before its children and siblings in map order, so the lines come in a
  // fixed order that literal lists can rely on.
  Error e = t->Walk([&](const FileTreePtr& n, const Path& p) {
    std::string line = p.empty() ? "/" : p.String();
    line += "=";
    // HasFile is asked instead of reading File(), which substitutes the empty directory and would
    // make a bare node look like one holding a directory file.
    if (!n->HasFile()) {
      line += "-";
    } else {
      line += ToString(n->OwnFile()->FileType());
      if (n->OwnFile()->Metadata().ReplaceContents()) line += "+r";
    }
    out.push_back(line);
    return Error();
  });
  // A failed walk is recorded as a test failure, but the lines gathered so far are still returned
  // for the comparison.
  EXPECT_FALSE(e);
  return out;
}

FilePtr Text(std::string s) { return NewFile()->WithContents(std::move(s)); }

TEST(FileTreeTest, PutFileMakesDirectoriesOnTheWay) {
  auto t = NewFileTree();
  FilePtr f = Text("x");
  // The returned node is the one linked into the tree, so the lookup by the same path below yields
  // the same pointer.
  FileTreePtr b = t->PutFile(f, NewPath("a/b"));
  EXPECT_EQ(b->OwnFile(), f);
  EXPECT_EQ(t->GetTree(NewPath("a/b")), b);
  EXPECT_EQ(Describe(t), (Lines{"/=-", "a=-", "a/b=file"}));
  // A node without a file reads as the empty directory; a missing one as nothing.
  EXPECT_EQ(t->GetFile(NewPath("a")), EmptyDirectory());
  EXPECT_EQ(t->GetFile(NewPath("a/x")), nullptr);

  // A file met on the way becomes a directory marked "replace_contents".
  t->PutFile(Text("y"), NewPath("a/b/c"));
  EXPECT_EQ(Describe(t), (Lines{"/=-", "a=-", "a/b=directory+r", "a/b/c=file"}));
}

TEST(FileTreeTest, PutFileOfANonDirectoryDropsChildrenAwayFromTheRoot) {
  auto t = NewFileTree();
  t->PutFile(Text("x"), NewPath("a/b"));
  // A directory file leaves a/b in place, while the text file put at the same node afterwards
  // drops it.
  t->PutFile(NewDirectory(), NewPath("a"));
  EXPECT_EQ(Describe(t), (Lines{"/=-", "a=directory", "a/b=file"}));
  t->PutFile(Text("a"), NewPath("a"));
  EXPECT_EQ(Describe(t), (Lines{"/=-", "a=file"}));

  // The root is exempt from the dropping rule: it takes a text file and still keeps its child a.
  t->PutFile(Text("r"), Path());
  EXPECT_EQ(Describe(t), (Lines{"/=file", "a=file"}));
  // No file at an existing node clears its file and keeps its children.
  t->PutFile(nullptr, Path());
  EXPECT_EQ(Describe(t), (Lines{"/=-", "a=file"}));
}

TEST(FileTreeTest, PutTreeRemoveAndWithBasePath) {
  auto t = NewFileTree();
  auto sub = SingleFileTree(NewDirectory());
  sub->PutFile(Text("x"), NewPath("c"));
  t->PutTree(sub, NewPath("a/b"));
  EXPECT_EQ(t->GetTree(NewPath("a/b")), sub);  // linked, not copied
  // The write goes through sub after the graft and is visible from t, because both reach the same
  // node.
  sub->PutFile(Text("y"), NewPath("d"));
  EXPECT_NE(t->GetTree(NewPath("a/b/d")), nullptr);

  // A null subtree works as a removal of the last segment only, so b goes and a remains without
  // children.
  t->PutTree(nullptr, NewPath("a/b"));
  EXPECT_EQ(Describe(t), (Lines{"/=-", "a=-"}));  // the emptied parent stays

  auto root = NewFileTree();
  root->PutTree(sub, Path());
  EXPECT_EQ(root->ChildMap(), sub->ChildMap());  // the same map
  // Only root is told to remove c, yet sub loses it too, since both nodes point at one child map.
  root->Remove(NewPath("c"));
  EXPECT_EQ(sub->GetTree(NewPath("c")), nullptr);
  root->Remove(NewPath("x/y"));  // nothing there: nothing happens
  root->Remove(Path());
  EXPECT_EQ(Describe(root), (Lines{"/=-"}));

  // The new outer nodes p and q are wrapped around sub itself; for the root path no wrapper is
  // needed and sub comes back as it is.
  auto based = sub->WithBasePath(NewPath("p/q"));
  EXPECT_EQ(based->GetTree(NewPath("p/q")), sub);
  EXPECT_EQ(sub->WithBasePath(Path()), sub);
}

TEST(FileTreeTest, WalkAndErrBreak) {
  auto t = NewFileTree();
  for (auto p : {"a/x", "a/y", "b/z", "c"}) t->PutFile(Text(p), NewPath(p));
  Lines seen;
  Error e = t->Walk([&](const FileTreePtr&, const Path& p) {
    seen.push_back(p.String());
    // Breaking at a skips a/x and a/y but not the siblings of a, so b, b/z and c still follow, and
    // the walk as a whole reports no error.
    return p.String() == "a" ? ErrBreak() : Error();
  });
  EXPECT_FALSE(e);
  EXPECT_EQ(seen, (Lines{"", "a", "b", "b/z", "c"}));

  // Only the value itself breaks: another "break" error ends the walk.
  const Error other = Error::New("break");
  // This error has the same text as the break value but is a different object, which is what the
  // walk tells them apart by.
  seen.clear();
  e = t->Walk([&](const FileTreePtr&, const Path& p) {
    seen.push_back(p.String());
    return p.String() == "a/x" ? other : Error();
  });
  // The callback's own error comes back unwrapped, and the nodes after a/x, namely a/y, b, b/z and
  // c, are not visited.
  EXPECT_TRUE(e.SameAs(other));
  EXPECT_EQ(seen, (Lines{"", "a", "a/x"}));

  // A break at the last node still ends normally.
  e = t->Walk([&](const FileTreePtr&, const Path& p) { return p.String() == "c" ? ErrBreak() : Error(); });
  EXPECT_FALSE(e);
}

TEST(FileTreeTest, WalkPathsAreValidDuringTheCallOnly) {
  auto t = NewFileTree();
  t->PutFile(Text("1"), NewPath("a/b"));
  t->PutFile(Text("2"), NewPath("c/d"));
  std::vector<Path> copies;
  t->Walk([&](const FileTreePtr&, const Path& p) {
    // The path handed to the callback may not outlive the call, so each one is copied before it is
    // stored.
    copies.push_back(p.Copy());
    return Error();
  });
  Lines texts;
  // The texts are made only after the walk has ended; a copy that still borrowed the walk's path
  // would show up here as a wrong string.
  for (const auto& p : copies) texts.push_back(p.String());
  EXPECT_EQ(texts, (Lines{"", "a", "a/b", "c", "c/d"}));
}

TEST(FileTreeTest, FindSubtreesGoesBelowMatches) {
  auto t = NewFileTree();
  t->PutFile(NewDirectory(), NewPath("a"));
  t->PutFile(NewDirectory(), NewPath("a/b"));
  t->PutFile(Text("x"), NewPath("a/b/c"));
  // The root has no file of its own, so HasFile must be checked before OwnFile is dereferenced; it
  // also keeps the root out of the matches.
  auto isDir = [](const FileTreePtr& n) { return n->HasFile() && n->OwnFile()->FileType() == FileTypeDirectory; };
  Lines seen;
  t->FindSubtrees(isDir, [&](const FileTreePtr&, const Path& p) {
    seen.push_back(p.String());
    return true;
  });
  EXPECT_EQ(seen, (Lines{"a", "a/b"}));
  seen.clear();
  t->FindSubtrees(isDir, [&](const FileTreePtr&, const Path& p) {
    seen.push_back(p.String());
    // Stopping at the first match means a/b is not reported, although the predicate would accept
    // it.
    return false;
  });
  EXPECT_EQ(seen, (Lines{"a"}));
}

TEST(FileTreeTest, EqualsAndContains) {
  auto a = BuildFileTree({{"x/y", std::string("1")}, {"z", std::string("2")}});
  auto b = BuildFileTree({{"x/y", std::string("other contents")}, {"z", std::string("3")}});
  EXPECT_TRUE(a->Equals(b.get()));  // types only by default
  // A given comparison takes the place of the type check, so trees of the same shape now differ
  // through the files at x/y and z.
  auto byContents = [](const FilePtr& f, const FilePtr& g) { return f->Contents() == g->Contents(); };
  EXPECT_FALSE(a->Equals(b.get(), byContents));

  auto subset = BuildFileTree({{"x/y", std::string("1")}});
  // Containment goes one way: a has x/y and the extra z, so it contains the subset, but the subset
  // lacks z and cannot contain a.
  EXPECT_TRUE(a->Contains(subset.get()));
  EXPECT_FALSE(subset->Contains(a.get()));
  EXPECT_FALSE(a->Equals(subset.get()));
  // A null tree counts as not contained rather than as an empty tree that would fit anywhere.
  EXPECT_FALSE(a->Contains(nullptr));

  // A missing file reads as the empty directory.
  auto dirs = NewFileTree();
  dirs->PutFile(NewDirectory(), NewPath("x"));
  auto bare = NewFileTree();
  // Putting no file still creates the node x, which the comparison needs: without it the child
  // counts would differ.
  bare->PutFile(nullptr, NewPath("x"));
  EXPECT_TRUE(dirs->Equals(bare.get()));
  auto file = NewFileTree();
  file->PutFile(Text("f"), NewPath("x"));
  EXPECT_FALSE(dirs->Equals(file.get()));
}

TEST(FileTreeTest, MergeInAppliesDeletes) {
  auto target = BuildFileTree({{"a/b", std::string("1")}, {"a/c", std::string("2")}, {"k", std::string("3")}});
  auto changes = NewFileTree();
  // One delete at a takes the whole node away, so a/b and a/c go with it although neither is named
  // in the changes.
  changes->PutFile(DeleteFile(), NewPath("a"));
  // A delete for a path the target lacks must not create a node there, hence no line for it below.
  changes->PutFile(DeleteFile(), NewPath("missing"));
  changes->PutFile(Text("n"), NewPath("new/x"));
  // The branch new does not exist in the target, so its delete has nothing to remove; it must be
  // left out of the copied branch instead of arriving as a delete file.
  changes->PutFile(DeleteFile(), NewPath("new/gone"));
  target->MergeIn(changes.get(), Path(), MergeFiles, true);
  EXPECT_EQ(Describe(target), (Lines{"/=-", "k=file", "new=-", "new/x=file"}));
  // New branches are copied node by node.
  EXPECT_NE(target->GetTree(NewPath("new")), changes->GetTree(NewPath("new")));
}

TEST(FileTreeTest, MergeInWithoutDeletesKeepsMarkers) {
  // Both ways of combining files, through MergeFiles and by plain replacement, must leave the same
  // tree, delete marker included.
  for (bool withMerge : {false, true}) {
    auto target = BuildFileTree({{"a/b", std::string("1")}});
    target->PutFile(NewDirectory(), NewPath("a"));
    auto changes = NewFileTree();
    changes->PutFile(DeleteFile(), NewPath("a"));
    changes->PutFile(Text("n"), NewPath("new/x"));
    target->MergeIn(changes.get(), Path(), withMerge ? MergeFunc(MergeFiles) : nullptr, false);
    // The delete is stored as the file of a and has no effect on the children, so a/b is still
    // there under it.
    EXPECT_EQ(Describe(target), (Lines{"/=-", "a=delete", "a/b=file", "new=-", "new/x=file"}));
    // New branches are linked.
    EXPECT_EQ(target->GetTree(NewPath("new")), changes->GetTree(NewPath("new")));
  }
}

TEST(FileTreeTest, MergeInReplaceContents) {
  auto target = BuildFileTree({{"a/old", std::string("1")}, {"a/keep", std::string("2")}});
  auto changes = NewFileTree();
  // The marker makes the whole child a of the changes replace the target's: old and keep
  // disappear, and the marker itself stays on the result.
  changes->PutFile(NewDirectory()->WithMetadataKey("replace_contents", true), NewPath("a"));
  changes->PutFile(Text("n"), NewPath("a/new"));
  target->MergeIn(changes.get(), Path(), MergeFiles, true);
  EXPECT_EQ(Describe(target), (Lines{"/=-", "a=directory+r", "a/new=file"}));

  // Without replace_contents the directories merge.
  auto merged = BuildFileTree({{"a/old", std::string("1")}});
  auto plain = NewFileTree();
  // Here a is a bare node created on the way to a/new, so it carries no marker and the target's
  // a/old survives beside the new file.
  plain->PutFile(Text("n"), NewPath("a/new"));
  merged->MergeIn(plain.get(), Path(), MergeFiles, true);
  EXPECT_EQ(Describe(merged), (Lines{"/=-", "a=-", "a/new=file", "a/old=file"}));
}

TEST(FileTreeTest, MergeInMergesFilesAtAPath) {
  auto target = NewFileTree();
  FilePtr base = NewFile()->WithContents(std::string("old"))->WithMetadataKey("a", 1);
  target->PutFile(base, NewPath("p/f"));
  auto changes = NewFileTree();
  FilePtr overlay = NewFile()->WithContents(std::string("new"));
  changes->PutFile(overlay, NewPath("f"));
  // The changes are placed below p, so their f meets the target's p/f; without the base path it
  // would become a new file at the root.
  target->MergeIn(changes.get(), NewPath("p"), MergeFiles, true);
  FilePtr got = target->GetFile(NewPath("p/f"));
  // The merge yields a third file: contents from the overlay, and the metadata key a that only the
  // base had.
  EXPECT_NE(got, overlay);
  EXPECT_EQ(got->Contents(), overlay->Contents());
  EXPECT_TRUE(got->Metadata().HasValue("a"));

  // Without a merge function the newer file replaces.
  target->MergeIn(changes.get(), NewPath("p"), nullptr, true);
  // Plain replacement stores the overlay file itself, so the pointers are equal and the base's
  // metadata is gone.
  EXPECT_EQ(target->GetFile(NewPath("p/f")), overlay);

  // A file at the merge path becomes a replacing directory first.
  auto t2 = NewFileTree();
  t2->PutFile(Text("x"), NewPath("p"));
  t2->MergeIn(changes.get(), NewPath("p"), MergeFiles, true);
  EXPECT_EQ(Describe(t2), (Lines{"/=-", "p=directory+r", "p/f=file"}));
  t2->MergeIn(nullptr, Path(), MergeFiles, true);  // nothing to merge
}

TEST(FileTreeTest, MergeInDeleteAtTheRootClearsTheFileOnly) {
  auto target = BuildFileTree({{"a", std::string("1")}});
  target->PutFile(NewDirectory(), Path());
  auto changes = SingleFileTree(DeleteFile());
  target->MergeIn(changes.get(), Path(), MergeFiles, true);
  // The root has no parent to be unlinked from, so the delete only takes its directory file away
  // and child a stays.
  EXPECT_EQ(Describe(target), (Lines{"/=-", "a=file"}));
}

TEST(FileTreeTest, MergeTrees) {
  auto one = BuildFileTree({{"a", std::string("1")}});
  // A single tree is returned without a clone, so a caller that changes the result changes the
  // input as well.
  EXPECT_EQ(MergeTrees(MergeFiles, true, {one}), one);
  EXPECT_EQ(MergeTrees(MergeFiles, true, {}), nullptr);

  // The empty value at a builds a delete file, which acts on the tree merged before it.
  auto two = BuildFileTree({{"b", std::string("2")}, {"a", std::any()}});
  // The null entry is passed over, so one is the first present tree: its clone loses a through the
  // delete and gains b.
  auto m = MergeTrees(MergeFiles, true, {nullptr, one, two});
  EXPECT_EQ(Describe(m), (Lines{"/=-", "b=file"}));
  EXPECT_EQ(Describe(one), (Lines{"/=-", "a=file"}));  // the first tree is left alone
}

TEST(FileTreeTest, CopyFileTreeBranch) {
  auto src = NewFileTree();
  src->PutFile(NewDirectory()->WithMetadataKey("k", 1), NewPath("a"));
  src->PutFile(Text("x"), NewPath("a/b/c"));
  src->PutFile(Text("y"), NewPath("a/other"));
  auto dst = NewFileTree();
  CopyFileTreeBranch(*src, *dst, NewPath("a/b"));
  // Only the asked branch and the file of its parent a arrive; the sibling a/other is left behind.
  EXPECT_EQ(Describe(dst), (Lines{"/=-", "a=directory", "a/b=-", "a/b/c=file"}));
  // The destination lacked the branch, so the source's node is linked in, and later changes below
  // a/b show in both trees.
  EXPECT_EQ(dst->GetTree(NewPath("a/b")), src->GetTree(NewPath("a/b")));
  EXPECT_EQ(dst->GetFile(NewPath("a")), src->GetFile(NewPath("a")));

  // A missing branch copies nothing.
  CopyFileTreeBranch(*src, *dst, NewPath("a/zz"));
  EXPECT_EQ(dst->GetTree(NewPath("a/zz")), nullptr);

  // Into a destination that has the branch: files replaced, children merged.
  auto dst2 = BuildFileTree({{"a/b/d", std::string("d")}, {"a/keep", std::string("k")}});
  CopyFileTreeBranch(*src, *dst2, NewPath("a/b"));
  EXPECT_EQ(Describe(dst2), (Lines{"/=-", "a=directory", "a/b=-", "a/b/c=file", "a/b/d=file",
                                   "a/keep=file"}));

  // A folder above the branch that replaces its contents keeps what the
  // destination already holds beside the branch.
  auto marked = NewFileTree();
  marked->PutFile(NewDirectory()->WithMetadataKey("replace_contents", true), NewPath("r"));
  marked->PutFile(Text("1"), NewPath("r/one/f"));
  marked->PutFile(Text("2"), NewPath("r/two/f"));
  marked->PutFile(Text("3"), NewPath("r/root.json"));
  // Three branches are copied one after another, each bringing the marked file of r along. If the
  // marker took effect during a copy, each step would wipe the branches copied before it.
  auto dst3 = NewFileTree();
  CopyFileTreeBranch(*marked, *dst3, NewPath("r/one"));
  CopyFileTreeBranch(*marked, *dst3, NewPath("r/root.json"));
  CopyFileTreeBranch(*marked, *dst3, NewPath("r/two"));
  EXPECT_EQ(Describe(dst3), (Lines{"/=-", "r=directory+r", "r/one=-", "r/one/f=file", "r/root.json=file", "r/two=-",
                                   "r/two/f=file"}));
  EXPECT_EQ(dst3->GetFile(NewPath("r")), marked->GetFile(NewPath("r")));

  auto whole = NewFileTree();
  CopyFileTreeBranch(*src, *whole, Path());
  // For the root path the empty destination ends up with the source's own child map, not a copy.
  EXPECT_EQ(whole->ChildMap(), src->ChildMap());
}

TEST(FileTreeTest, CloneIsIndependentAndTransforms) {
  auto t = BuildFileTree({{"a/b", std::string("1")}, {"c", std::string("2")}});
  auto c = *t->Clone();
  EXPECT_TRUE(c->Equals(t.get()));
  EXPECT_EQ(c->GetFile(NewPath("a/b")), t->GetFile(NewPath("a/b")));  // files shared
  // Removing from the clone must not reach t, which shows that the clone has child maps of its
  // own.
  c->Remove(NewPath("a/b"));
  EXPECT_NE(t->GetTree(NewPath("a/b")), nullptr);

  Lines paths;
  auto dropped = t->Clone([&](const FilePtr& f, const Path& p) -> Result<FilePtr> {
    paths.push_back(p.String());
    // A null result takes the file from the node but not the node from the tree, so c is still
    // listed, as a bare node.
    if (p.String() == "c") return FilePtr();
    return f;
  });
  ASSERT_TRUE(dropped.ok());
  EXPECT_EQ(Describe(*dropped), (Lines{"/=-", "a=-", "a/b=file", "c=-"}));
  EXPECT_EQ(paths, (Lines{"a/b", "c"}));  // nodes without files are not transformed

  const Error boom = Error::New("boom");
  // One failing transform fails the whole clone, and its error is passed on as the same object.
  auto failed = t->Clone([&](const FilePtr&, const Path&) -> Result<FilePtr> { return boom; });
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().SameAs(boom));
}

TEST(FileTreeTest, TryBuildFileTree) {
  auto sub = SingleFileTree(NewDirectory());
  sub->PutFile(Text("s"), NewPath("s"));
  // std::any matches the exact stored type, so the pointer types are spelled out here instead of
  // being deduced; a differing type would not be recognised.
  std::shared_ptr<json::WritableCollections> writable = json::NewCollections();
  writable->WriteJSON("doc", json::NewObject({{"k", json::Float(1)}}));
  std::shared_ptr<json::Collections> sealed = writable->Prepare(Time::Unix(1));
  // The map orders its keys by bytes, so a is put as text before a/b, and the second put then
  // turns a into a replacing directory. The null tree at gone grafts nothing and leaves no node.
  std::map<std::string, std::any> m{
      {"", std::string("root")},
      {"a", std::string("text")},
      {"a/b", Bytes{'x'}},
      {"d", std::any()},
      {"f", FilePtr(NewCollections())},
      {"g", NewFile()},
      {"t", sub},
      {"v", *sub},
      {"gone", FileTreePtr()},
      {"j", json::NewObject({{"k", json::Float(1)}})},
      {"rw", writable},
      {"ro", sealed},
      {"rc", std::shared_ptr<const json::Collections>(sealed)},
  };
  auto r = TryBuildFileTree(m);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Describe(*r), (Lines{"/=file", "a=directory+r", "a/b=file", "d=delete", "f=collections", "g=file",
                                 "j=file", "rc=collections", "ro=collections", "rw=collections", "t=directory",
                                 "t/s=file", "v=directory", "v/s=file"}));
  // A resource tree is held by reference as the file's contents.
  auto held = (*r)->GetFile(NewPath("ro"))->Contents()->Retrieve(Background());
  ASSERT_TRUE(held.ok());
  // The cast names the same pointer type that was put in; a const or base variant would throw,
  // because any_cast does no conversion.
  EXPECT_EQ(std::any_cast<std::shared_ptr<json::Collections>>(*held), sealed);
  held = (*r)->GetFile(NewPath("rw"))->Contents()->Retrieve(Background());
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(std::any_cast<std::shared_ptr<json::WritableCollections>>(*held), writable);
  EXPECT_EQ((*r)->GetTree(NewPath("t")), sub);
  // A tree given by value gets a new node but shares the child map, so adding or removing children
  // through one shows in the other.
  EXPECT_NE((*r)->GetTree(NewPath("v")), sub);
  EXPECT_EQ((*r)->GetTree(NewPath("v"))->ChildMap(), sub->ChildMap());

  auto bad = TryBuildFileTree({{"x/y", 42}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "value of unsupported type for file x/y");
}

TEST(FileTreeTest, ConflictingFiles) {
  auto t = BuildFileTree({{"a", std::string("1")}});
  // The conflict is wrapped on purpose, so the lookup has to go through the causes and not just
  // inspect the outer error.
  Error e = Errorf("write: %w", NewWriteConflictError(t));
  EXPECT_EQ(e.Message(), "write: revision mismatch");
  EXPECT_EQ(ConflictingFiles(e), t);
  // The message alone is not enough: an ordinary error with the same text carries no tree and
  // gives null.
  EXPECT_EQ(ConflictingFiles(Error::New("revision mismatch")), nullptr);
  EXPECT_EQ(ConflictingFiles(Error()), nullptr);
}

}  // namespace
}  // namespace tarqo::fs

namespace tarqo::fs {
namespace {

// A file that reports a fixed current revision (or an error).
class revisedFile : public FileBuilder {
 public:
  // The stored Result covers three answers: a revision, no revision, or an error.
  revisedFile(fs::FileType t, Result<std::optional<std::string>> r) : FileBuilder(t), rev_(std::move(r)) {}
  Result<std::optional<std::string>> CurrentRevision(const Context&) const override { return rev_; }

 private:
  Result<std::optional<std::string>> rev_;
};

// Passing nullopt makes a file that exists but knows no revision, which differs from a node
// without a file.
FilePtr Revised(FileType t, std::optional<std::string> rev) {
  return std::make_shared<revisedFile>(t, std::move(rev));
}

TEST(FileTreeRevisionsTest, CurrentRevisionOfTheDeepestFileThatKnowsOne) {
  Context ctx = Background();
  auto t = SingleFileTree(Revised(FileTypeDirectory, "r0"));
  t->PutFile(Revised(FileTypeFile, std::nullopt), NewPath("a/b"));
  // The file at a/b knows no revision and a has no file, so the answer falls back to the root's
  // r0.
  EXPECT_EQ(**t->CurrentRevision(ctx, NewPath("a/b")), "r0");
  // A missing path gives nothing at all; the root's r0 is not used for it.
  EXPECT_FALSE(t->CurrentRevision(ctx, NewPath("a/c"))->has_value());
  // A directory file keeps the child b, and being deeper than the root it now supplies the
  // revision for a/b.
  t->PutFile(Revised(FileTypeDirectory, "ra"), NewPath("a"));
  EXPECT_EQ(**t->CurrentRevision(ctx, NewPath("a/b")), "ra");
  EXPECT_EQ(**t->CurrentRevision(ctx, Path()), "r0");

  const Error boom = Error::New("boom");
  // The error must come through even though a and the root could both supply a revision.
  t->PutFile(std::make_shared<revisedFile>(FileTypeFile, boom), NewPath("a/b"));
  EXPECT_TRUE(t->CurrentRevision(ctx, NewPath("a/b")).error().SameAs(boom));
}

TEST(FileTreeRevisionsTest, WithExpectedRevisions) {
  Context ctx = Background();
  auto ref = SingleFileTree(Revised(FileTypeDirectory, "r"));
  ref->PutFile(Revised(FileTypeFile, std::nullopt), NewPath("a"));
  ref->PutFile(nullptr, NewPath("d"));  // a node without a file
  ref->PutFile(Revised(FileTypeFile, "own"), NewPath("d/e"));
  ref->PutFile(Revised(FileTypeFile, std::nullopt), NewPath("d/f"));
  // A collections file with a child (PutFile would turn it into a directory).
  auto c = SingleFileTree(Revised(FileTypeCollections, std::nullopt));
  c->PutFile(Revised(FileTypeFile, std::nullopt), NewPath("x"));
  ref->PutTree(c, NewPath("c"));

  auto changes = NewFileTree();
  // This expected revision is there to be overwritten: the reference has a node at a, so the
  // inherited r takes its place.
  FilePtr a = NewFile()->WithExpectedRevision("mine");
  FilePtr d = NewDirectory();
  changes->PutFile(a, NewPath("a"));
  changes->PutFile(d, NewPath("d"));
  changes->PutFile(NewFile(), NewPath("d/e"));
  changes->PutFile(NewFile(), NewPath("d/f"));
  changes->PutFile(NewFile(), NewPath("c/x"));
  changes->PutFile(NewFile()->WithExpectedRevision("kept"), NewPath("new"));

  auto r = changes->WithExpectedRevisions(ctx, ref.get());
  ASSERT_TRUE(r.ok());
  FileTreePtr out = *r;
  EXPECT_EQ(out->GetFile(NewPath("a"))->ExpectedRevision(), "r");  // inherited from the root
  EXPECT_EQ(out->GetFile(NewPath("d")), d);                        // no file there: left unwrapped
  EXPECT_EQ(out->GetFile(NewPath("d/e"))->ExpectedRevision(), "own");
  EXPECT_EQ(out->GetFile(NewPath("d/f"))->ExpectedRevision(), "r");  // passed through d
  EXPECT_EQ(out->GetFile(NewPath("c/x"))->ExpectedRevision(), std::nullopt);  // the collections passes none
  EXPECT_EQ(out->GetTree(NewPath("new")), changes->GetTree(NewPath("new")));  // absent there: shared
  EXPECT_EQ(out->GetFile(NewPath("new"))->ExpectedRevision(), "kept");
  EXPECT_EQ(changes->GetFile(NewPath("a")), a);  // the input is left alone

  // Without a reference there is nothing to carry over, and the same tree is returned instead of a
  // copy.
  EXPECT_EQ(*changes->WithExpectedRevisions(ctx, nullptr), changes);

  const Error boom = Error::New("boom");
  // A reference file that cannot tell its revision fails the whole call, so no partly filled tree
  // is returned.
  ref->PutFile(std::make_shared<revisedFile>(FileTypeFile, boom), NewPath("a"));
  auto failed = changes->WithExpectedRevisions(ctx, ref.get());
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().SameAs(boom));
}

}  // namespace
}  // namespace tarqo::fs
