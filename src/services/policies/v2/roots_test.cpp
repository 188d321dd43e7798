/*
 * Checks how a chain of nested roots merges into one effective root, how a stored tree is indexed
 * into roots, and how descriptors are loaded on demand. Chains built by hand go into a
 * mergedRootsAccessor, which answers some questions from the flags set at discovery; its Root call
 * reads the descriptors and yields a MergedRoots that goes by their contents. The view tests start
 * from stored files instead and reach roots through the index or LookupRoot. Small helpers turn
 * results into strings, so one comparison covers both content and order.
 */
#include <atomic>
#include <thread>

#include "json/record.h"
#include "services/policies/v2/test_fixture.h"

namespace tarqo::policies {
namespace {

using testing::Store;

std::string Paths(const std::vector<fs::Path>& ps) {
  std::string out;
  for (const auto& p : ps) out += (out.empty() ? "" : ",") + p.String();
  return out;
}

// Writes each entry as "path@prefix" in the order given. An empty prefix leaves nothing after the
// sign, as in "library@".
std::string Prefixes(const MergedRoots& m) {
  std::string out;
  for (const auto& p : m.PropagatedPathPrefixes()) {
    out += (out.empty() ? "" : ",") + p.PropagatedPath.String() + "@" + p.Prefix.String();
  }
  return out;
}

// Takes the descriptor as a ready value; without withFile the node has a null file, as if nothing
// were stored for it.
LazyRootPtr Node(Root r, bool discoveredSandbox, bool withFile = true) {
  RootInfo info;
  info.Root = std::move(r);
  info.Metadata = apis::meta::v2::ObjectMeta();
  return std::make_shared<lazyRootInfo>(withFile ? fs::NewFile() : nullptr, std::move(info), discoveredSandbox);
}

// Nodes with a file but preloaded RootInfo: Root reads the file, so build
// chains over files that hold their descriptors.
LazyRootPtr Stored(const std::string& json, bool discoveredSandbox) {
  auto file = fs::NewFile()->WithContents(std::any(*json::DecodeText(json)));
  return std::make_shared<lazyRootInfo>(file, RootInfo(), discoveredSandbox);
}

TEST(MergedRoots, ChainRules) {
  auto abc = Stored(R"({"sandbox":true,"propagated_path_prefixes":["global"],"namespace_filter":{"a":["c"]}})", true);
  auto x = Stored(R"({"namespace_filter":{"/a/":["b"]}})", false);
  // Nodes run from the top root to the deepest one, each with its full path from the top, not
  // relative to its parent.
  mergedRootsAccessor acc({{defaultLazyRoot(), {}}, {abc, {"systems", "abc"}}, {x, {"systems", "abc", "x"}}});
  EXPECT_EQ(acc.SandboxPath().String(), "systems/abc");
  // The prefix is what remains of the last node's path below the sandbox: systems/abc/x less
  // systems/abc gives x.
  EXPECT_EQ(acc.NsPrefix().String(), "x");
  EXPECT_TRUE(acc.Available());
  auto m = acc.Root(Background());
  ASSERT_TRUE(m.ok()) << m.error().Message();
  const MergedRoots& merged = **m;
  EXPECT_EQ(merged.SandboxPath().String(), "systems/abc");
  EXPECT_EQ(merged.NsPrefix().String(), "x");
  EXPECT_EQ(merged.DefaultContext(), "$user");
  // Deeper roots come first. The sandbox's own "global" carries its path as prefix; the five
  // entries after it come from the built-in top root with an empty prefix, so "global" appears
  // twice.
  EXPECT_EQ(Prefixes(merged), "global@systems/abc,global@,stacks@,metadata@,library@,tarqo@");
  auto filters = merged.NamespaceFilters();
  // The keys "a" and "/a/" count as one path. Their filters are joined with the deeper root first:
  // b from x, then c from abc.
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(Paths(filters["a"]), "b,c");
  EXPECT_TRUE(merged.Available());
  EXPECT_EQ(merged.Revision(), std::nullopt);

  // The chain ending at the sandbox itself has no namespace prefix.
  mergedRootsAccessor atAbc({{defaultLazyRoot(), {}}, {abc, {"systems", "abc"}}});
  // Nothing of the path is left below the sandbox when the chain ends there.
  EXPECT_TRUE(atAbc.NsPrefix().empty());
  EXPECT_TRUE((*atAbc.Root(Background()))->NsPrefix().empty());

  // The built-in top root alone: read-only, "$user", not available.
  mergedRootsAccessor top({{defaultLazyRoot(), {}}});
  EXPECT_FALSE(top.Available());
  auto t = top.Root(Background());
  EXPECT_FALSE((*t)->Available());
  EXPECT_TRUE((*t)->Head().Root.ReadOnly);
  EXPECT_EQ((*t)->DefaultContext(), "$user");
}

TEST(MergedRoots, SandboxAtTheTopIsNeverUsedAndDiscoveryFlagsRuleTheAccessor) {
  // A stored top root that is a sandbox: neither SandboxPath nor NsPrefix use it.
  auto top = Stored(R"({"sandbox":true,"default_context":"team"})", true);
  auto s = Stored(R"({"sandbox":false})", true);  // discovered as a sandbox, descriptor says no
  mergedRootsAccessor acc({{top, {}}, {s, {"systems", "s"}}});
  // The accessor goes by the discovery flag, so systems/s counts as a sandbox here whatever its
  // descriptor says.
  EXPECT_EQ(acc.SandboxPath().String(), "systems/s");
  EXPECT_TRUE(acc.IsSandboxRoot());
  auto m = *acc.Root(Background());
  // The merged root goes by the descriptors. That of systems/s says false and the top root never
  // counts, so there is no sandbox and the whole path becomes the prefix.
  EXPECT_TRUE(m->SandboxPath().empty());
  EXPECT_EQ(m->NsPrefix().String(), "systems/s");
  EXPECT_FALSE(m->IsSandboxRoot());
  // The lower root sets no default context, so the top root's value shows through.
  EXPECT_EQ(m->DefaultContext(), "team");
  // The propagated prefix on the top root (a sandbox at the empty path) goes to the global store.
  auto withPrefix = Stored(R"({"sandbox":true,"propagated_path_prefixes":["global"]})", true);
  mergedRootsAccessor alone({{withPrefix, {}}});
  EXPECT_EQ(Prefixes(**alone.Root(Background())), "global@");
}

// A node that has a file and encloses another adds "main" before the rest of the path. The
// built-in top root adds none, so systems/abc stays as it is below it but becomes main/systems/abc
// below a stored top root.
TEST(MergedRoots, PhysicalPath) {
  auto n = [](bool file) { return Node(Root(), false, file); };
  struct Case {
    std::vector<rootChainAccessorNode> nodes;
    const char* want;
  };
  const Case cases[] = {
      {{{defaultLazyRoot(), {}}}, "root.json"},
      {{{n(true), {}}}, "root.json"},
      {{{defaultLazyRoot(), {}}, {n(true), {"systems", "abc"}}}, "systems/abc/root.json"},
      {{{defaultLazyRoot(), {}}, {n(true), {"systems", "abc"}}, {n(true), {"systems", "abc", "x"}}},
       "systems/abc/main/x/root.json"},
      {{{n(true), {}}, {n(true), {"systems", "abc"}}, {n(true), {"systems", "abc", "x"}}},
       "main/systems/abc/main/x/root.json"},
  };
  for (const Case& c : cases) EXPECT_EQ(mergedRootsAccessor(c.nodes).physicalPath().String(), c.want);
}

// Lists each root's path in walk order and marks those flagged as sandboxes at discovery. The
// callback returns true so that the walk goes on.
std::string Indexed(const policiesView& v) {
  std::string out;
  v.indexedRoots->Walk([&](const fs::Path& p, const LazyRootPtr& r) {
    out += "[" + p.String() + (r->sandbox ? "(sandbox)" : "") + "]";
    return true;
  });
  return out;
}

TEST(RootsFilter, DiscoversRootsBelowMainFoldersOnly) {
  Store s;
  s.Put({{"policies/systems/abc/root.json", "={}"},
         {"policies/systems/abc/main/x/root.json", "={}"},
         {"policies/systems/abc/published/master/files/root.json", "={}"},  // a policy file named so
         {"policies/stacks/s1/root.json", "={}"},
         {"policies/libs/l/root.json", "={}"}});
  // Sandbox decisions: "policies:sandbox" rules; else the first segment "systems".
  s.Put({{"policies/libs/l/root.json", std::any(fs::NewFile()
                                                    ->WithContents(std::any(*json::DecodeText("{}")))
                                                    ->WithMetadataKey("policies:sandbox", true))}});
  // The root.json below published is not indexed. systems/abc/x is a sandbox because the first
  // segment of its full path is "systems".
  EXPECT_EQ(Indexed(*s.View()), "[libs/l(sandbox)][stacks/s1][systems/abc(sandbox)][systems/abc/x(sandbox)]");

  // With a top descriptor only what lies below policies/main is a root.
  s.Put({{"policies/root.json", "={}"}, {"policies/main/stacks/s2/root.json", "={}"}});
  // The brackets with nothing inside are the top root. The roots stored earlier outside main are
  // no longer indexed, though their files remain.
  EXPECT_EQ(Indexed(*s.View()), "[][stacks/s2]");

  // An excluded root's folder is dropped from the read, silently.
  auto view = s.View({[](const fs::Path& p) { return p.String() == "stacks/s2"; }});
  EXPECT_EQ(Indexed(*view), "[]");
  EXPECT_FALSE(view->tree->GetTree(fs::NewPath("main/stacks/s2")));
  // Only the excluded folder goes; other files stay in the tree even where the index no longer
  // counts them as roots.
  EXPECT_TRUE(view->tree->GetTree(fs::NewPath("systems/abc/root.json")));
}

// Contents that fail until told otherwise and count their reads.
class flakyContents final : public fs::FileContents {
 public:
  Result<std::any> Retrieve(const Context&) const override {
    reads++;
    if (failing) return Error::New("descriptor unavailable");
    return std::any(*json::DecodeText(R"({"default_context":"team"})"));
  }
  // Mutable because Retrieve is const, and atomic because one test calls it from several threads.
  mutable std::atomic<int> reads{0};
  std::atomic<bool> failing{false};
};

// A file with the fixed revision "7". Its contents are a public member, so a test can switch the
// failure and read the count while the view holds the file.
class flakyFile final : public fs::File {
 public:
  std::shared_ptr<flakyContents> contents = std::make_shared<flakyContents>();
  std::shared_ptr<const fs::FileContents> Contents() const override { return contents; }
  Result<std::optional<std::string>> CurrentRevision(const Context&) const override {
    return std::optional<std::string>("7");
  }
  std::optional<std::string> ExpectedRevision() const override { return "7"; }
  fs::FileType FileType() const override { return fs::FileTypeFile; }
  std::shared_ptr<const fs::FileHistory> History() const override { return nullptr; }
  fs::FileMetadata Metadata() const override { return {}; }
};

// Stores the descriptor as the root "a", so lookups of a, a/x and a/p.rego all lead to this one
// file.
std::shared_ptr<policiesView> ViewOver(const std::shared_ptr<flakyFile>& descriptor) {
  fs::FileTreePtr tree = fs::NewFileTree();
  tree->PutFile(descriptor, fs::NewPath("policies/a/root.json"));
  auto reader = namespace2::NewTreeReader(tree, 0, "acme");
  return *newPoliciesView(Background(), *reader, {});
}

// Two accessors of one view share the root. The first read fails and is not remembered, the second
// accessor reads again and succeeds, and the first then uses that result without a third read,
// hence the count of 2.
TEST(LazyRoots, FailedReadIsRetriedBySharingAccessors) {
  auto descriptor = std::make_shared<flakyFile>();
  descriptor->contents->failing = true;
  auto view = ViewOver(descriptor);
  auto first = view->LookupRoot(fs::NewPath("a/p.rego"));
  auto second = view->LookupRoot(fs::NewPath("a"));
  auto r = first->Root(Background());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "descriptor unavailable");
  descriptor->contents->failing = false;
  auto ok = second->Root(Background());
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ((*ok)->DefaultContext(), "team");
  EXPECT_EQ((*ok)->Revision(), "7");
  EXPECT_TRUE((*first->Root(Background()))->Available());
  EXPECT_EQ(descriptor->contents->reads, 2);
}

// Eight threads with 50 lookups each make 400 Root calls that must share one read of the
// descriptor.
TEST(LazyRoots, LoadedOnceUnderConcurrentRoot) {
  auto descriptor = std::make_shared<flakyFile>();
  auto view = ViewOver(descriptor);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; j++) {
        // Each round looks the root up afresh, so the loaded descriptor has to be kept in the
        // shared root and not in the accessor.
        auto r = view->LookupRoot(fs::NewPath("a/x"))->Root(Background());
        if (!r.ok() || (*r)->DefaultContext() != "team") failures++;
      }
    });
  }
  // The threads hold references to locals and must end before the results are checked.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(descriptor->contents->reads, 1);
}

}  // namespace
}  // namespace tarqo::policies
