#include "storage/namespace2/fs/filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarqo::fs {
namespace {

using Lines = std::vector<std::string>;

// The paths of a tree's nodes, the root as "/".
Lines Paths(const FileTreePtr& t) {
  Lines out;
  if (!t) return out;
  t->Walk([&](const FileTreePtr&, const Path& p) {
    out.push_back(p.empty() ? "/" : p.String());
    return Error();
  });
  return out;
}

// A namespace with a few levels: a/b/{x,y/z}, a/q, c/d, policies/..., data/...
FileTreePtr Sample() {
  return BuildFileTree({
      {"a/b/x", std::string("1")},
      {"a/b/y/z", std::string("2")},
      {"a/q", std::string("3")},
      {"c/d", std::string("4")},
      {"policies/p1/main.rego", std::string("5")},
      {"policies/top.rego", std::string("6")},
      {"data/d.json", std::string("7")},
  });
}

Lines Filter(const TreeFilterPtr& f) {
  Filtered r = Sample()->Filter(f);
  EXPECT_FALSE(r.error) << r.error.Message();
  return Paths(r.tree);
}

TEST(FilterTest, NoFilterCopiesEverything) {
  auto t = Sample();
  Filtered r = t->Filter(nullptr);
  ASSERT_FALSE(r.error);
  EXPECT_TRUE(r.tree->Equals(t.get()));
  EXPECT_NE(r.tree->GetTree(NewPath("a")), t->GetTree(NewPath("a")));
  EXPECT_EQ(FilterToPaths({Path(), NewPath("a")}), nullptr);
}

TEST(FilterTest, RootOnlyWithoutRemainder) {
  EXPECT_EQ(Filter(FilterToPathsWithOptions({Path()}, false, false)), Lines{"/"});
  EXPECT_EQ(Filter(FilterToPathsWithOptions({}, false, false)), Lines{"/"});
  EXPECT_EQ(Filter(FilterToPathsWithOptions({}, false, true)), Lines{"/"});
}

TEST(FilterTest, ByPaths) {
  struct Case {
    std::vector<std::string> paths;
    bool wildcards, keepRemainder;
    Lines want;
  };
  const Case cases[] = {
      {{"a/b"}, false, false, {"/", "a", "a/b"}},
      {{"a/b"}, false, true, {"/", "a", "a/b", "a/b/x", "a/b/y", "a/b/y/z"}},
      // [a] and [a, b]: a keeps only b, b without children.
      {{"a", "a/b"}, false, false, {"/", "a", "a/b"}},
      {{"a", "a/b"}, false, true, {"/", "a", "a/b", "a/b/x", "a/b/y", "a/b/y/z", "a/q"}},
      {{"a/b/y/z", "c"}, false, false, {"/", "a", "a/b", "a/b/y", "a/b/y/z", "c"}},
      {{"a/nope"}, false, false, {"/", "a"}},
      {{"p*"}, true, false, {"/", "policies"}},
      {{"p*"}, true, true, {"/", "policies", "policies/p1", "policies/p1/main.rego", "policies/top.rego"}},
      {{"p*"}, false, true, {"/"}},
      // A node on the way to a pattern is kept even when nothing below it matches.
      {{"*/*.rego"}, true, false, {"/", "a", "c", "data", "policies", "policies/top.rego"}},
      {{"?/b"}, true, false, {"/", "a", "a/b", "c"}},
  };
  for (const auto& c : cases) {
    std::vector<Path> paths;
    for (const auto& p : c.paths) paths.push_back(NewPath(p));
    EXPECT_EQ(Filter(FilterToPathsWithOptions(paths, c.wildcards, c.keepRemainder)), c.want)
        << ::testing::PrintToString(c.paths) << " wildcards=" << c.wildcards
        << " keepRemainder=" << c.keepRemainder;
  }
}

TEST(FilterTest, ByTree) {
  auto shape = BuildFileTree({{"a/b", std::any()}});
  EXPECT_EQ(Filter(FilterByTree(shape)), (Lines{"/", "a", "a/b"}));
  EXPECT_EQ(Filter(FilterByTree(shape, true)), (Lines{"/", "a", "a/b", "a/b/x", "a/b/y", "a/b/y/z"}));
  EXPECT_EQ(Filter(FilterByTree(NewFileTree())), Lines{"/"});
}

// Records what it is asked and keeps everything, with itself below.
class Recorder : public TreeFilter, public std::enable_shared_from_this<Recorder> {
 public:
  Result<Decision> Filter(const Path& path, const FileAccessor&) const override {
    seen.push_back(path.String());
    return Decision{true, shared_from_this()};
  }
  mutable Lines seen;
};

TEST(FilterTest, PrefixTreeFilterShowsRelativePaths) {
  auto inner = std::make_shared<Recorder>();
  Lines got = Filter(PrefixTreeFilter(NewPath("policies"), inner));
  EXPECT_EQ(got, (Lines{"/", "policies", "policies/p1", "policies/p1/main.rego", "policies/top.rego"}));
  // Files before directories within one node.
  EXPECT_EQ(inner->seen, (Lines{"top.rego", "p1", "p1/main.rego"}));

  auto deep = std::make_shared<Recorder>();
  got = Filter(PrefixTreeFilter(NewPath("a/b"), deep));
  EXPECT_EQ(got, (Lines{"/", "a", "a/b", "a/b/x", "a/b/y", "a/b/y/z"}));
  EXPECT_EQ(deep->seen, (Lines{"x", "y", "y/z"}));

  // No inner filter keeps everything below the prefix.
  EXPECT_EQ(Filter(PrefixTreeFilter(NewPath("c"), nullptr)), (Lines{"/", "c", "c/d"}));
}

// Fails at one path; records Finalize calls.
class Failing : public TreeFilter, public std::enable_shared_from_this<Failing> {
 public:
  explicit Failing(std::string at) : at_(std::move(at)) {}
  Result<Decision> Filter(const Path& path, const FileAccessor&) const override {
    if (path.String() == at_) return Error::New("cannot read " + at_);
    return Decision{true, shared_from_this()};
  }
  Filtered Finalize(const Path& path, FileTreePtr node, Error err) const override {
    finals.push_back(path.String() + (err ? "!" : "") + (node->HasChildren() ? "+children" : ""));
    return Filtered{std::move(node), std::move(err)};
  }
  mutable Lines finals;

 private:
  std::string at_;
};

TEST(FilterTest, ErrorsReachFinalizeWithoutChildren) {
  auto f = std::make_shared<Failing>("a/b/x");
  Filtered r = Sample()->Filter(f);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error.Message(), "cannot read a/b/x");
  // The root's copy without children comes back beside the error.
  ASSERT_NE(r.tree, nullptr);
  EXPECT_FALSE(r.tree->HasChildren());
  // a/q, a file, is filtered (and finalized) before the directory a/b.
  EXPECT_EQ(f->finals, (Lines{"a/q", "a/b!", "a!", "!"}));
}

TEST(FilterTest, FinalizeCanRecover) {
  // Drops a failing node's parent instead of failing the read.
  class Recovering : public TreeFilter, public std::enable_shared_from_this<Recovering> {
   public:
    Result<Decision> Filter(const Path& path, const FileAccessor&) const override {
      if (path.String() == "c/d") return Error::New("no");
      return Decision{true, shared_from_this()};
    }
    Filtered Finalize(const Path&, FileTreePtr node, Error err) const override {
      if (err) return Filtered{};
      return Filtered{std::move(node), Error()};
    }
  };
  Filtered r = Sample()->Filter(std::make_shared<Recovering>());
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.tree->GetTree(NewPath("c")), nullptr);
  EXPECT_NE(r.tree->GetTree(NewPath("a/b/y/z")), nullptr);
}

}  // namespace
}  // namespace tarqo::fs
