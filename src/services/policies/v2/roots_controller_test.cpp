/*
 * Drives a roots controller through Upsert and List against the Store fixture, then checks the
 * stored files, the questions put to the gate and the announcements opened on the notifier.
 * Updaters built by Set and Remove give Upsert a fixed outcome, while inline lambdas look at or
 * change the root they are handed. Each test builds its own Store, so tests share no state. Within
 * a test the steps build on one another: files, questions and announcements add up until the test
 * clears them, so the order of calls matters.
 */
#include "services/policies/v2/roots_controller.h"

#include "http/errors.h"
#include "services/policies/v2/test_fixture.h"
#include "utils/ferrors/ferrors.h"

namespace tarqo::policies {
namespace {

using testing::Store;

// The updater ignores the current root and returns its own copy of r, so it may outlive the
// argument.
RootUpdater Set(Root r) {
  return [r](RootInfo*) -> Result<std::optional<Root>> { return std::optional<Root>(r); };
}
// An empty optional in a successful Result asks for deletion. An error Result is different: it
// stops the write and comes back from Upsert, as the end of ChangesAndDeletions shows.
RootUpdater Remove() {
  return [](RootInfo*) -> Result<std::optional<Root>> { return std::optional<Root>(); };
}
Root Sandboxed(bool sandbox) {
  Root r;
  r.Sandbox = sandbox;
  return r;
}

// The result is empty both for a missing file and for a file without the mark, so an expected
// nullopt does not prove that the file was written.
std::optional<bool> SandboxMark(Store& s, const std::string& path) {
  fs::FilePtr f = s.Read()->GetFile(fs::NewPath(path));
  return f ? f->Metadata().GetBool("policies:sandbox") : std::nullopt;
}

TEST(RootsController, NewRootsRecordSandboxingOnlyWhereItDiffersFromThePathsDefault) {
  struct Case {
    const char* path;
    bool sandbox;
    std::optional<bool> mark;
  };
  // Below "systems" the default is sandboxed, below "stacks" it is not. So systems/abc with true
  // agrees with its default and gets no mark, while systems/def with false and stacks/s1 with true
  // differ and record their value.
  const Case cases[] = {
      {"systems/abc", true, std::nullopt},
      {"systems/def", false, false},
      {"stacks/s1", true, true},
      {"stacks/s2", false, std::nullopt},
  };
  Store s;
  auto rc = NewRootsController(s.ctx, s.ns);
  for (const Case& c : cases) {
    // Upsert returns an Error that tests true on failure, so ASSERT_FALSE means that the call
    // succeeded.
    ASSERT_FALSE(rc->Upsert(s.ctx, c.path, Set(Sandboxed(c.sandbox)))) << c.path;
    EXPECT_EQ(SandboxMark(s, std::string("policies/") + c.path + "/root.json"), c.mark) << c.path;
  }
  // The descriptor holds the sandbox value itself; the mark checked above is metadata on the same
  // file.
  EXPECT_EQ(s.Text("policies/stacks/s1/root.json"), R"({"published":null,"read_only":false,"review":null,"sandbox":true})");
  // The "policies" folder made by the first root roots a commit log of its own.
  EXPECT_EQ(s.Read()->GetFile(fs::Path{"policies"})->Metadata().GetBool("commit_log_root"), true);
  // A new root asks only the "create" question, once per Upsert and in call order.
  EXPECT_EQ(s.gate->Questions(), (std::vector<std::string>{"create@systems/abc", "create@systems/def",
                                                           "create@stacks/s1", "create@stacks/s2"}));
  // One announcement per created root. After a successful write it is closed but not cancelled.
  ASSERT_EQ(s.notifier->opened.size(), 4u);
  EXPECT_EQ(s.notifier->opened[0]->update.Changed, std::vector<std::string>{"systems/abc"});
  EXPECT_EQ(s.notifier->opened[0]->timeout, 300 * Second);
  EXPECT_TRUE(s.notifier->opened[0]->closed);
  EXPECT_FALSE(s.notifier->opened[0]->cancelled);

  // Who made it, and when, from the request's clock.
  auto list = rc->List(s.ctx, "stacks/s1");
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_TRUE((*list)["stacks/s1"].Metadata);
  EXPECT_EQ((*list)["stacks/s1"].Metadata->CreatedBy, "alice");
  EXPECT_EQ(*(*list)["stacks/s1"].Metadata->LastModifiedAt, testing::TestTime());
}

TEST(RootsController, ChangesAndDeletions) {
  Store s;
  auto rc = NewRootsController(s.ctx, s.ns);
  // Slashes at either end do not count: the later calls reach this same root as "systems/abc".
  ASSERT_FALSE(rc->Upsert(s.ctx, "/systems/abc/", Set(Sandboxed(true))));
  // A policy file beside the descriptor, so that the test can tell an update, which must leave it
  // alone, from a deletion, which must remove it.
  s.Put({{"policies/systems/abc/published/master/files/p.rego", "package abc"}});
  // Forget what the creation recorded; the checks below count from here.
  s.notifier->opened.clear();
  s.gate->questions.clear();

  // The same descriptor again writes nothing and announces nothing.
  RootInfo seen;
  // Copies the current root out for the check below, then returns it unchanged, which makes this
  // call a write of nothing.
  ASSERT_FALSE(rc->Upsert(s.ctx, "systems/abc", [&](RootInfo* cur) -> Result<std::optional<Root>> {
    seen = *cur;
    return std::optional<Root>(cur->Root);
  }));
  EXPECT_TRUE(seen.Root.Sandbox);
  EXPECT_TRUE(s.notifier->opened.empty());

  // The sandboxing of an existing root does not change; anything else does.
  Error err = rc->Upsert(s.ctx, "systems/abc", Set(Sandboxed(false)));
  EXPECT_TRUE(http::CheckErrorForStatus(err, 400));
  EXPECT_EQ(err.Message(), "Invalid parameters: cannot change sandboxing of existing root");
  ASSERT_FALSE(rc->Upsert(s.ctx, "systems/abc", [](RootInfo* cur) -> Result<std::optional<Root>> {
    cur->Root.ReadOnly = true;  // the updater may change what it is given
    return std::optional<Root>(cur->Root);
  }));
  // Only read_only changed; the sandbox value is still the one given at creation.
  EXPECT_EQ(s.Text("policies/systems/abc/root.json"), R"({"published":null,"read_only":true,"review":null,"sandbox":true})");
  EXPECT_EQ(s.Text("policies/systems/abc/published/master/files/p.rego"), "package abc");

  // Deleting a missing root writes nothing; deleting a root takes its whole folder.
  ASSERT_FALSE(rc->Upsert(s.ctx, "systems/none", Remove()));
  ASSERT_FALSE(rc->Upsert(s.ctx, "systems/abc", Remove()));
  EXPECT_FALSE(s.Exists("policies/systems/abc"));
  // By call: the unchanged descriptor asks read, the refused sandbox change asks read, the
  // read-only change asks read and update, and the deletion asks read and delete. Removing the
  // missing systems/none adds no question.
  EXPECT_EQ(s.gate->Questions(), (std::vector<std::string>{"read@systems/abc", "read@systems/abc",
                                                           "read@systems/abc", "update@systems/abc",
                                                           "read@systems/abc", "delete@systems/abc"}));

  // A refusal stops the write.
  s.gate->deny.insert("create@stacks/x");
  EXPECT_EQ(rc->Upsert(s.ctx, "stacks/x", Set(Root())).Message(), "Forbidden: not authorized");
  EXPECT_FALSE(s.Exists("policies/stacks/x"));
  // So does an updater error.
  EXPECT_EQ(rc->Upsert(s.ctx, "stacks/y", [](RootInfo*) -> Result<std::optional<Root>> { return Error::New("no"); })
                .Message(),
            "no");
}

// Where a descriptor is stored depends on the roots above it: each enclosing root that has a
// descriptor puts its children below its own "main" folder. With a stored top root, systems/abc
// goes to main/systems/abc, and systems/abc/x below that goes to main/systems/abc/main/x.
TEST(RootsController, StoragePaths) {
  Store s;
  s.Put({{"policies/root.json", "={}"}, {"policies/main/x", "a policy file"}});
  auto rc = NewRootsController(s.ctx, s.ns);
  ASSERT_FALSE(rc->Upsert(s.ctx, "systems/abc", Set(Sandboxed(true))));
  EXPECT_TRUE(s.Exists("policies/main/systems/abc/root.json"));
  ASSERT_FALSE(rc->Upsert(s.ctx, "systems/abc/x", Set(Sandboxed(false))));
  EXPECT_TRUE(s.Exists("policies/main/systems/abc/main/x/root.json"));
  // With the top root stored, x/y belongs below policies/main/x, but that path is already a policy
  // file, so the write is refused with 409.
  Error err = rc->Upsert(s.ctx, "x/y", Set(Root()));
  EXPECT_TRUE(http::CheckErrorForStatus(err, 409)) << err.Message();
  EXPECT_EQ(err.Message(), "Conflict: root conflicts with existing policies");

  fs::FileTreePtr policies = s.Read()->Child("policies");
  EXPECT_EQ(rootPath(policies, fs::NewPath("systems/abc/x"))->String(), "policies/main/systems/abc/main/x/root.json");
  // No root exists at stacks or stacks/new, so only the top root adds a "main".
  EXPECT_EQ(rootPath(policies, fs::NewPath("stacks/new/deep"))->String(), "policies/main/stacks/new/deep/root.json");
  // Without a tree there is no stored top root, and no "main" is added.
  EXPECT_EQ(rootPath(nullptr, fs::NewPath("a"))->String(), "policies/a/root.json");
  // The empty path names the top root, whose descriptor lies directly in the policies folder.
  EXPECT_EQ(rootPath(policies, fs::Path())->String(), "policies/root.json");
}

// Keys come out in the map's sorted order, so the expected lists must be sorted too.
std::vector<std::string> Keys(const std::map<std::string, RootInfo>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

// Listing a path returns the roots above it, the root itself and those below it. For systems/abc
// that includes systems and systems/abc/x but leaves out the sibling systems/other.
TEST(RootsController, ListRootsOnTheLineOfAPath) {
  Store s;
  auto rc = NewRootsController(s.ctx, s.ns);
  for (const char* p : {"systems", "systems/abc", "systems/abc/x", "systems/other", "stacks/x"}) {
    // The rfind call with position 0 tests for a prefix: roots on the systems side are created
    // sandboxed, stacks/x is not.
    ASSERT_FALSE(rc->Upsert(s.ctx, p, Set(Sandboxed(std::string_view(p).rfind("systems", 0) == 0)))) << p;
  }
  EXPECT_EQ(Keys(*rc->List(s.ctx, "")),
            (std::vector<std::string>{"stacks/x", "systems", "systems/abc", "systems/abc/x", "systems/other"}));
  EXPECT_EQ(Keys(*rc->List(s.ctx, "systems/abc")),
            (std::vector<std::string>{"systems", "systems/abc", "systems/abc/x"}));
  s.gate->deny.insert("read@systems/abc");
  // Refusing the read of systems/abc also hides systems/abc/x below it, while the root above stays
  // listed.
  EXPECT_EQ(Keys(*rc->List(s.ctx, "systems/abc")), (std::vector<std::string>{"systems"}));

  Store top;
  top.Put({{"policies/root.json", "={\"default_context\":\"team\"}"}});
  auto all = NewRootsController(top.ctx, top.ns)->List(top.ctx, "");
  // The top root is listed under the empty path.
  ASSERT_EQ(Keys(*all), std::vector<std::string>{""});
  EXPECT_EQ((*all)[""].Root.DefaultContext, "team");
  // The temporary Store lives until the end of the full expression, so its namespace is still
  // there while List runs. An empty store gives an empty map, not an error.
  EXPECT_EQ(Keys(*NewRootsController(s.ctx, Store().ns)->List(s.ctx, "")), std::vector<std::string>{});
}

TEST(RootsController, InsideATransaction) {
  Store s;
  auto tx = namespace2::NewTransaction(s.ns);
  auto rc = NewRootsController(s.ctx, tx);
  ASSERT_FALSE(rc->Upsert(s.ctx, "stacks/a", Set(Root())));
  // The second write goes into the same transaction as the first; the one commit below must bring
  // out both.
  ASSERT_FALSE(rc->Upsert(s.ctx, "stacks/b", Set(Root())));
  // Before the commit the underlying store shows nothing of the write.
  EXPECT_FALSE(s.Exists("policies/stacks/a/root.json"));
  // The announcement of a write into a transaction closes with the write.
  ASSERT_EQ(s.notifier->opened.size(), 2u);
  EXPECT_TRUE(s.notifier->opened[1]->closed);
  ASSERT_FALSE(tx->Commit(s.ctx, "import").error);
  EXPECT_TRUE(s.Exists("policies/stacks/a/root.json"));
  EXPECT_TRUE(s.Exists("policies/stacks/b/root.json"));
}

// A namespace whose writes always meet the same conflict.
class conflicting final : public fs::NamespaceReadWriter {
 public:
  explicit conflicting(std::shared_ptr<fs::NamespaceReadWriter> inner) : inner_(std::move(inner)) {}
  fs::TreeResult Read(const Context& ctx, const fs::TreeFilterPtr& f) override { return inner_->Read(ctx, f); }
  std::string Tenant() const override { return inner_->Tenant(); }
  fs::TreeResult Write(const Context&, const fs::FileTreePtr&, const std::string&) override {
    writes++;
    // The conflict names policies/x/root.json, not the root being written, and the sequence stays
    // at 3, so a retry never sees any progress.
    return fs::TreeResult{nullptr, 3, fs::NewWriteConflictError(fs::BuildFileTree({{"policies/x/root.json", fs::NewFile()}}))};
  }
  // Counts the attempts, so the test can check how often the controller retries.
  int writes = 0;

 private:
  std::shared_ptr<fs::NamespaceReadWriter> inner_;
};

TEST(RootsController, ConflictIsReportedAtTheRootPath) {
  Store s;
  auto ns = std::make_shared<conflicting>(s.ns);
  Error err = NewRootsController(s.ctx, ns)->Upsert(s.ctx, "/stacks/s/", Set(Root()));
  fs::FileTreePtr files = fs::ConflictingFiles(err);
  ASSERT_TRUE(files) << err.Message();
  // The caller gets the conflict at the root path it asked for, with neither the "policies"
  // storage folder nor the path named by the inner error.
  EXPECT_TRUE(files->GetTree(fs::NewPath("stacks/s")));
  EXPECT_FALSE(files->GetTree(fs::NewPath("policies")));
  EXPECT_EQ(ns->writes, 2);  // once more after the first conflict, not again at the same sequence
}

}  // namespace
}  // namespace tarqo::policies
