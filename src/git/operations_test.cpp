/*
 * Runs repository operations against a shared fake HTTP git server and checks results, error texts
 * and the files left on disk. The Operations suite builds one remote repository with two commits,
 * keeps their hashes in static strings and opens it through NewRepository before each of its
 * tests. The tests outside that suite cover the texts and fingerprints of credentials, and
 * reopening a working copy whose .git is a file; the latter sets up its own remote and directory.
 * The expected error strings are compared in full in most places, so rewording an error means
 * changing it here too.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fakes/git/git_servers.h"
#include "features/flag.h"
#include "git/auth.h"
#include "git/repository.h"
#include "git/transport.h"
#include "json/value.h"
#include "utils/ferrors/ferrors.h"

namespace tarqo::git {
namespace {

using fakes::GitHTTPServer;

// Puts the loopback range on the egress allow list, for the calls that reach the fake server.
Context Ctx() {
  return features::WithOverride(Context(), "NET_EGRESS_ALLOW_CIDRS", json::NewArraySlice({json::String("127.0.0.0/8")}));
}

// Success becomes an empty string, so one comparison with "" checks the outcome and prints the
// error text when it fails.
std::string Msg(const Error& e) { return e ? e.Message() : ""; }

// One small repository with two branches, shared by the tests of this file.
class Operations : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitTransports();
    auto& repos = GitHTTPServer::Shared().Repos();
    // Built afresh each time the suite runs (--gtest_repeat): a second run
    // would stack its commits on the first run's and find "light" taken.
    std::filesystem::remove_all(repos.Path("ops"));
    // The times are fixed 100 seconds apart so that CommitLookups can compare the second one
    // exactly. Only a.txt differs between the commits.
    first = repos.Commit("ops", "main", {{"a.txt", "A"}, {"ab/x", "X"}, {"dir/sub/y", "Y"}}, "one", 1700000000);
    second = repos.Commit("ops", "main", {{"a.txt", "A2"}, {"ab/x", "X"}, {"dir/sub/y", "Y"}}, "two", 1700000100);
    repos.Git("ops", "update-ref refs/heads/feature/x " + first);
    // This reference lies outside refs/heads and refs/tags, which lets a test check out something
    // that is neither branch nor tag.
    repos.Git("ops", "update-ref refs/pull/7/head " + second);
    // Made without a message, so the tag points straight at the commit and has no tag object.
    // Tag() is expected to answer ErrTagNotFound for it.
    repos.Git("ops", "tag light " + first);
  }
  void SetUp() override {
    auto r = NewRepository(Ctx(), {.URL = GitHTTPServer::Shared().URL() + "/ops.git"});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    repo = *r;
  }
  // Static because SetUpTestSuite fills them once, before any fixture object exists.
  static inline std::string first, second;
  std::shared_ptr<Repository> repo;
};

TEST_F(Operations, CommitLookups) {
  struct Case {
    std::string ref, commit, want;  // want: a hash, or an error text
  } cases[] = {
      {"", "", second},
      {"", "HEAD", second},
      {"refs/heads/main", "", second},
      {"main", "", "invalid reference: main"},
      {"no/such", first, first},  // a commit is not looked up by reference
      {"", "zz", "invalid commit hash \"zz\""},
      {"refs/heads/none", "", "resolving failed for \"refs/heads/none\": reference not found"},
  };
  // With both fields empty the lookup lands on the newest commit of main. A reference has to be
  // spelled in full: "main" is refused, while "refs/heads/main" resolves.
  for (const auto& c : cases) {
    auto got = repo->Commit(Ctx(), c.ref, c.commit);
    EXPECT_EQ(got.ok() ? (*got)->Hash() : got.error().Message(), c.want) << c.ref << " " << c.commit;
  }
  auto c = *repo->Commit(Ctx(), "", "");
  EXPECT_EQ(c->Time().Unix(), 1700000100);
  EXPECT_EQ(*c->DirExists("dir/sub"), true);
  EXPECT_EQ(*c->DirExists("nope"), false);
  EXPECT_EQ(*c->FilePathExists("a.txt"), true);
  EXPECT_EQ(*c->FilePathExists("b.txt"), false);
  EXPECT_TRUE(ferrors::Is(c->File("b.txt").error(), ErrFileNotFound()));
  EXPECT_EQ(*c->File("dir/sub/y"), "Y");
  // The prefix is a plain text test on the parent directory.
  auto all = *c->Files("");
  EXPECT_EQ(all.size(), 3u);
  auto a = *c->Files("a");
  // Of the three paths only "ab/x" has a parent directory starting with "a"; "a.txt" lies in the
  // root and does not count, although its own name starts so.
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(a["ab/x"], "X");
  // The patch runs from the first commit to the second, where a.txt goes from "A" to "A2", hence
  // the added line.
  auto patch = *(*repo->Commit(Ctx(), "", first))->Patch(*c);
  EXPECT_NE(patch.find("+A2"), std::string::npos) << patch;
}

TEST_F(Operations, CommonParentFollowsFirstParents) {
  EXPECT_EQ((*repo->CommonParent(second, second))->Hash(), second);
  // The first commit is the parent of the second, so it is itself the common one.
  EXPECT_EQ((*repo->CommonParent(second, first))->Hash(), first);
  EXPECT_EQ((*repo->CommonParent("refs/heads/main", first))->Hash(), first);
}

TEST_F(Operations, BranchesAndReferences) {
  EXPECT_EQ(*repo->DefaultRef(Ctx()), "refs/heads/main");
  EXPECT_EQ(*repo->BranchExistsLocally("refs/heads/main"), true);
  EXPECT_EQ(*repo->BranchExistsLocally("main"), false);
  EXPECT_EQ(Msg(repo->BranchCheckout("dev", false, first)),
            "invalid input: argument 'commit' cannot be non-zero-valued if create is false");
  ASSERT_EQ(Msg(repo->BranchCheckout("dev", true, first)), "");
  EXPECT_EQ(repo->Head(), first);
  EXPECT_EQ(repo->HeadBranchName(), "dev");
  EXPECT_EQ(repo->RefHash("refs/heads/dev").first.String(), first);
  // HEAD is symbolic here and names refs/heads/dev, so it has no hash of its own to return.
  EXPECT_TRUE(repo->RefHash("HEAD").first.IsZero());
  // HEAD leaves dev first, so that the branch deleted next is not the one checked out.
  ASSERT_EQ(Msg(repo->BranchCheckout("main", false, "")), "");
  EXPECT_EQ(Msg(repo->BranchDelete("dev")), "");
  EXPECT_EQ(*repo->BranchExistsLocally("refs/heads/dev"), false);
  EXPECT_TRUE(ferrors::Is(repo->Tag("light").error(), ErrTagNotFound()));
  auto remotes = *repo->Remotes();
  ASSERT_EQ(remotes.size(), 1u);
  EXPECT_EQ(remotes[0].Name, "origin");
}

TEST_F(Operations, CheckoutRefFetchesIntoADashedBranch) {
  ASSERT_EQ(Msg(repo->CheckoutRef(Ctx(), "refs/heads/feature/x")), "");
  // The local branch takes the whole reference name with its slashes turned to dashes, so
  // refs/heads/feature/x becomes refs-heads-feature-x.
  EXPECT_EQ(repo->HeadRef(), "refs/heads/refs-heads-feature-x");
  EXPECT_EQ(repo->Head(), first);
  EXPECT_EQ(*repo->FileRead("a.txt"), "A");
  // Asking again for an unchanged reference is an error of CheckoutRef, not a silent success.
  EXPECT_EQ(Msg(repo->CheckoutRef(Ctx(), "refs/heads/feature/x")), "failed to fetchContext: already up-to-date");
  ASSERT_EQ(Msg(repo->CheckoutRef(Ctx(), "refs/pull/7/head")), "");
  EXPECT_EQ(repo->Head(), second);
  EXPECT_TRUE(ferrors::Is(repo->Fetch(Ctx(), "", {"+refs/heads/none:refs/heads/none"}), ErrReferenceNotFound()));
  EXPECT_EQ(Msg(repo->Fetch(Ctx(), "", {})), "");
}

TEST_F(Operations, FilesStayInsideTheWorkingCopy) {
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(Msg(repo->FileAppend("missing", "x").second).rfind("failed to open file for append: ", 0), 0u);
  EXPECT_EQ(repo->FileWrite("new", "1").first, 1);
  // The count covers the bytes of this call, 2 for "23", not the file's new length of 3.
  EXPECT_EQ(repo->FileAppend("new", "23").first, 2);
  EXPECT_EQ(*repo->FileRead("new"), "123");
  // Gives "out/x" a path that looks inside by its text but leads to /tmp once the link is
  // followed.
  std::filesystem::create_symlink("/tmp", repo->Directory() + "/out");
  // An absolute path, a climb, a climb hidden behind a real directory, and a way out through the
  // link.
  for (std::string p : {"/etc/passwd", "../x", "dir/../../x", "out/x"}) {
    EXPECT_EQ(Msg(repo->FileWrite(p, "x").second), "path \"" + p + "\" is outside the repository") << p;
    EXPECT_EQ(Msg(repo->Delete(p)), "path \"" + p + "\" is outside the repository") << p;
  }
  EXPECT_EQ(Msg(repo->Delete("new")), "");
  EXPECT_FALSE(std::filesystem::exists(repo->Directory() + "/new"));
  ASSERT_EQ(Msg(repo->DeleteDirectory()), "");
  // The directory itself has to remain: is_empty throws for a path that does not exist.
  EXPECT_TRUE(std::filesystem::is_empty(repo->Directory()));
}

TEST(Auth, TextsAndFingerprints) {
  EXPECT_EQ(NewHTTPTenantAuth("u", "", "t")->String(), "http-tenant-basic-auth [t] - u:<empty>");
  // A one-letter password still shows seven asterisks, so the text does not give away its length.
  EXPECT_EQ(NewHTTPTenantAuth("u", "p", "t")->String(), "http-tenant-basic-auth [t] - u:*******");
  // "SHA256:" takes 7 characters and the unpadded base64 of a 32-byte hash takes 43, which makes
  // 50.
  for (const auto& fp : defaultKnownFingerprints()) EXPECT_EQ(fp.size(), 50u) << fp;
  std::string key = fakes::SSHServer::Shared().ClientKey();
  Context ctx = features::WithOverride(Context(), "GIT_SSH_KNOWN_FINGERPRINTS", json::String(" SHA256:a , ,SHA256:b "));
  auto auth = NewSSHAuth(ctx, key, "");
  ASSERT_TRUE(auth.ok()) << auth.error().Message();
  auto fps = (*auth)->KnownFingerprints();
  // The setting yields two entries, trimmed and without the blank one, and they come ahead of five
  // others.
  ASSERT_EQ(fps.size(), 7u);
  EXPECT_EQ(fps[0], "SHA256:a");
  EXPECT_EQ(fps[1], "SHA256:b");
  EXPECT_EQ((*auth)->String(), "user: git, name: ssh-public-keys");
  EXPECT_EQ(NewFixedHostFingerprints({})->check("h", "h", "k").Message(), "ssh: required list of fingerprints was empty");
  EXPECT_EQ(NewSSHAuth(ctx, "junk", "").error().Message(), "ssh: no key found");
}

TEST(Open, GitFilePointsToARelativeGitDirectory) {
  // Called here as well because this test does not use the Operations fixture and may be run
  // alone.
  InitTransports();
  GitHTTPServer::Shared().Repos().Commit("gitfile", "main", {{"f", "1"}});
  std::string base = fakes::Sh("mktemp -d");
  auto r = NewRepository(Ctx(), {.URL = GitHTTPServer::Shared().URL() + "/gitfile.git", .Directory = base + "/wt"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::string head = (*r)->Head();
  // The path in the file is relative to the directory holding it, so ../store seen from wt is
  // base/store.
  fakes::Sh("mv " + base + "/wt/.git " + base + "/store && echo 'gitdir: ../store' > " + base + "/wt/.git");
  // Reopened through the file and pulled: nothing new.
  auto again = NewRepository(Ctx(), {.URL = GitHTTPServer::Shared().URL() + "/gitfile.git", .Directory = base + "/wt"});
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ((*again)->Head(), head);
  // Without a "gitdir:" line the file leads nowhere, and opening must fail instead of cloning over
  // what is there.
  fakes::Sh("echo 'nothing' > " + base + "/wt/.git");
  auto bad = NewRepository(Ctx(), {.URL = GitHTTPServer::Shared().URL() + "/gitfile.git", .Directory = base + "/wt"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "unable to open existing repository at " + base + "/wt");
}

}  // namespace
}  // namespace tarqo::git
