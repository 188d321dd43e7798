/*
 * Runs Upsert against a test store and looks at the stored files, the authorization questions, the
 * announcements and the change trees. Most tests use a controller over recordingNamespace, which
 * notes the writes and can run a hook just before one, the moment when another writer can get
 * between the read and the write. Where a second writer is needed, it goes to the plain store,
 * past the recorder and its hook. The helpers translateErr, calculateContext, pathToDotNotation
 * and validKey are also tested directly.
 */
#include "services/policies/v2/controller.h"

#include <thread>
#include <utility>

#include "http/errors.h"
#include "json/record.h"
#include "services/policies/v2/roots_controller.h"
#include "services/policies/v2/test_fixture.h"

namespace tarqo::policies {
namespace {

using testing::Store;

// Records the change trees written, and lets a test act just before a write.
class recordingNamespace final : public fs::NamespaceReadWriter {
 public:
  explicit recordingNamespace(std::shared_ptr<fs::NamespaceReadWriter> inner) : inner_(std::move(inner)) {}
  fs::TreeResult Read(const Context& ctx, const fs::TreeFilterPtr& f) override { return inner_->Read(ctx, f); }
  std::string Tenant() const override { return inner_->Tenant(); }
  fs::TreeResult Write(const Context& ctx, const fs::FileTreePtr& change, const std::string& reason) override {
    // Noted before the inner write, so a write that fails is in the list too.
    writes.push_back(change);
    reasons.push_back(reason);
    // By now the caller has read the store and built its change, so whatever the hook stores here
    // comes from a writer who got in between.
    if (beforeWrite) beforeWrite();
    return inner_->Write(ctx, change, reason);
  }
  std::vector<fs::FileTreePtr> writes;
  std::vector<std::string> reasons;
  std::function<void()> beforeWrite;

 private:
  std::shared_ptr<fs::NamespaceReadWriter> inner_;
};

// Root "a" is writable, "ro" is read-only and "git" has a published source. The controller c
// writes through rec, while Put and ns reach the store without being recorded.
struct Fixture : Store {
  Fixture() {
    Put({{"policies/a/root.json", "={\"read_only\":false}"},
         {"policies/ro/root.json", "={\"read_only\":true}"},
         {"policies/git/root.json", "={\"read_only\":false,\"published\":{\"url\":\"https://git.example/r.git\"}}"}});
    rec = std::make_shared<recordingNamespace>(ns);
    c = NewController(ctx, rec);
  }
  // The commit has no message, so Upsert makes one from the path. A null with stands for the
  // fixture's own context, and an empty context lets the root's default apply.
  Error Upsert(const std::string& path, const std::string& overlay, std::map<std::string, v2::PolicyFile> payload,
               SetPoliciesOptions o = {}, const Context* with = nullptr, const std::string& context = "") {
    PoliciesCommit commit;
    commit.PolicyOverlayID = {overlay, context};
    commit.Payload = std::move(payload);
    return c->Upsert(with ? *with : ctx, path, commit, o);
  }
  std::shared_ptr<recordingNamespace> rec;
  std::shared_ptr<Controller> c;
};

// Sets neither labels nor a revision, so a write of it has no condition on the file.
v2::PolicyFile Content(std::string text) {
  v2::PolicyFile f;
  f.Content = std::move(text);
  return f;
}

TEST(Upsert, OneWriteOneQuestionPerActionAndRoot) {
  Fixture s;
  // This only puts p.rego in place; the records are then cleared so that the next upsert shows one
  // update and two creations.
  ASSERT_FALSE(s.Upsert("a", "draft", {{"p.rego", Content("package a\n")}}));
  s.gate->questions.clear();
  s.notifier->opened.clear();
  s.rec->writes.clear();

  Error err = s.Upsert("a", "draft", {{"p.rego", Content("package a\n\nallow { true }\n")},
                                      {"q.rego", Content("package a\n")},
                                      {"r.rego", Content("package a\n")}});
  ASSERT_FALSE(err) << err.Message();
  // The payload is a map and is walked in the order p, q, r: p asks for update, q for create, and
  // r needs create on the same root, which is not asked again.
  EXPECT_EQ(s.gate->Questions(), (std::vector<std::string>{"update@a", "create@a"}));
  ASSERT_EQ(s.rec->writes.size(), 1u);
  EXPECT_EQ(s.rec->reasons[0], "Changes to a");
  fs::FileTreePtr w = s.rec->writes[0];
  // Both folders get the mark because p.rego brings rule metadata beside its text. The segment
  // "alice" is the user, as the commit names no context.
  for (const char* folder : {"policies/a/draft/alice/files", "policies/a/draft/alice/meta"}) {
    EXPECT_EQ(w->GetFile(fs::NewPath(folder))->Metadata().GetBool("commit_log_root"), true) << folder;
  }
  // The descriptor check: the root's descriptor as read, without contents.
  fs::FilePtr check = w->GetFile(fs::NewPath("policies/a/root.json"));
  ASSERT_TRUE(check);
  // A revision to expect and no contents: the entry tests the descriptor and does not rewrite it.
  EXPECT_TRUE(check->ExpectedRevision());
  EXPECT_FALSE(check->Contents());
  fs::FilePtr p = w->GetFile(fs::NewPath("policies/a/draft/alice/files/p.rego"));
  // Without a sandbox the namespace prefix is the root's whole path.
  EXPECT_EQ(p->Metadata().GetString("policies:ns"), "");
  EXPECT_EQ(p->Metadata().GetBool("track_history"), true);
  EXPECT_EQ(p->Metadata().GetString("last_modified_by"), "alice");

  ASSERT_EQ(s.notifier->opened.size(), 1u);
  EXPECT_EQ(s.notifier->opened[0]->update.Changed, std::vector<std::string>{"namespace/a"});
  EXPECT_EQ(s.notifier->opened[0]->timeout, 300 * Second);
  EXPECT_FALSE(s.notifier->opened[0]->cancelled);
  EXPECT_TRUE(s.notifier->opened[0]->closed);
  EXPECT_EQ(s.Text("policies/a/draft/alice/files/q.rego"), "package a\n");
  EXPECT_EQ(s.Text("policies/a/draft/alice/meta/p.rego"), R"({"allow":{}})");

  // The same contents again, later, change nothing: the announcement is withdrawn.
  Context later = time::WithClock(s.ctx, std::make_shared<testing::FixedClock>(testing::TestTime() + Hour));
  ASSERT_FALSE(s.Upsert("a", "draft", {{"q.rego", Content("package a\n")}}, {}, &later));
  EXPECT_TRUE(s.notifier->opened.back()->cancelled);
  EXPECT_TRUE(s.notifier->opened.back()->closed);
  // Deletions announce nothing.
  size_t before = s.notifier->opened.size();
  // A PolicyFile with neither content nor labels is a deletion.
  ASSERT_FALSE(s.Upsert("a", "draft", {{"q.rego", v2::PolicyFile()}}));
  EXPECT_EQ(s.notifier->opened.size(), before);
  EXPECT_EQ(s.Text("policies/a/draft/alice/files/q.rego"), "<missing>");
  EXPECT_FALSE(s.Exists("policies/a/draft/alice/meta/q.rego"));
  EXPECT_EQ(s.gate->Questions().back(), "delete@a");
}

TEST(Upsert, RootsContextsAndOverlays) {
  Fixture s;
  struct Case {
    const char* name;
    std::string path, overlay, key;
    SetPoliciesOptions options;
    bool anonymous;
    const char* want;  // the stored path, or the error
  };
  // The two flags in braces are ReadOnlyRoots and ProtectedOverlays, in that order. The rows share
  // one store, but each stored path occurs once, so a file left by an earlier row cannot satisfy a
  // later one.
  const Case cases[] = {
      {"outside every root", "", "draft", "nowhere/p.rego", {}, false,
       "Invalid parameters: cannot write nowhere/p.rego: cannot modify read-only root "},
      {"read-only root", "ro", "draft", "p.rego", {}, false, "Invalid parameters: cannot write ro/p.rego: cannot modify read-only root ro"},
      {"read-only root allowed", "ro", "draft", "p.rego", {true, false}, false, "policies/ro/draft/alice/files/p.rego"},
      {"draft takes the user's context", "a", "draft", "x/p.rego", {}, false, "policies/a/draft/alice/files/x/p.rego"},
      {"no principal, no context", "a", "draft", "p.rego", {}, true, "Invalid parameters: context is required"},
      {"published of a root with git", "git", "published", "p.rego", {}, false, "policies/git/published/latest/files/p.rego"},
      {"published", "", "published", "a/p.rego", {}, false, "policies/a/published/master/files/p.rego"},
      {"protected", "a", "protected", "p.rego", {false, true}, false, "policies/a/protected/files/p.rego"},
      {"protected refused", "a", "protected", "p.rego", {}, false, "Invalid parameters: cannot modify protected policies"},
      {"unknown overlay", "a", "Draft", "p.rego", {}, false, "Invalid parameters: unknown overlay type Draft"},
      {"parent segment", "a", "draft", "x/../p.rego", {}, false, "Invalid parameters: invalid path x/../p.rego"},
      {"empty segment", "a", "draft", "x//p.rego", {}, false, "Invalid parameters: invalid path x//p.rego"},
      {"dot segment", "a", "draft", "./p.rego", {}, false, "Invalid parameters: invalid path ./p.rego"},
  };
  for (const Case& c : cases) {
    // The package is made from the folder, or the strict path check would refuse the row: "a" and
    // "x/p.rego" give the folder "a/x" and so package a.x.
    std::string pkg = fs::NewPath(c.path).Join(fs::NewPath(c.key)).Directory().String();
    for (char& ch : pkg) ch = ch == '/' ? '.' : ch;
    const Context* ctx = c.anonymous ? &s.anonymous : nullptr;
    Error err = s.Upsert(c.path, c.overlay, {{c.key, Content("package " + (pkg.empty() ? "x" : pkg) + "\n")}},
                         c.options, ctx);
    // The expected errors begin with "Invalid parameters", so the prefix "policies/" is enough to
    // tell a stored path from an error.
    if (std::string_view(c.want).rfind("policies/", 0) == 0) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      EXPECT_TRUE(s.Exists(c.want)) << c.name;
    } else {
      EXPECT_TRUE(http::CheckErrorForStatus(err, 400)) << c.name;
      EXPECT_EQ(err.Message(), c.want) << c.name;
    }
  }
  // A NUL byte, which no bundle member name can hold.
  const std::string nul("x/nul\0.rego", 11);
  Error err = s.Upsert("a", "draft", {{nul, Content("package a.x\n")}});
  EXPECT_TRUE(http::CheckErrorForStatus(err, 400));
  EXPECT_EQ(err.Message(), "Invalid parameters: invalid path " + nul);
  // A context of the request is escaped as one path segment.
  ASSERT_FALSE(s.Upsert("a", "stash", {{"p.rego", Content("package a\n")}}, {}, nullptr, "team/a b"));
  EXPECT_TRUE(s.Exists("policies/a/stash/team%2Fa%20b/files/p.rego"));
}

// Upserts of new drafts under one root at the same time: each one that
// returned no error is stored.
TEST(Upsert, ConcurrentNewDraftsAllKept) {
  Fixture s;
  constexpr int kWriters = 8, kFiles = 5;
  std::vector<std::thread> threads;
  // One row of flags for each thread. vector<bool> packs its flags together, so threads that wrote
  // to the same row would race; separate rows keep them apart.
  std::vector<std::vector<bool>> stored(kWriters, std::vector<bool>(kFiles));
  for (int w = 0; w < kWriters; w++) {
    threads.emplace_back([&, w] {
      // Built on s.ns, because the recorder's lists are plain vectors without a lock and must not
      // be filled from several threads.
      auto c = NewController(s.ctx, s.ns);
      for (int i = 0; i < kFiles; i++) {
        PoliciesCommit commit;
        commit.PolicyOverlayID = {"draft", ""};
        commit.Payload = {{"w" + std::to_string(w) + "_" + std::to_string(i) + ".rego", Content("package a\n")}};
        // An upsert may fail here; the flag keeps the check below from looking for its file.
        stored[w][i] = !c->Upsert(s.ctx, "a", commit, {});
      }
    });
  }
  // The flags and the store are read only after the last writer has finished.
  for (auto& t : threads) t.join();
  int kept = 0;
  for (int w = 0; w < kWriters; w++) {
    for (int i = 0; i < kFiles; i++) {
      if (!stored[w][i]) continue;
      kept++;
      const std::string path = "policies/a/draft/alice/files/w" + std::to_string(w) + "_" + std::to_string(i) + ".rego";
      EXPECT_EQ(s.Text(path), "package a\n") << path;
    }
  }
  // Keeps the test from passing when every upsert failed and the loop above had nothing to check.
  EXPECT_GT(kept, 0);
}

TEST(Upsert, Validation) {
  Fixture s;
  Context dataFiles = features::WithOverride(s.ctx, "DATA_FILES", json::Bool(true));
  // "package a\n" has exactly 10 bytes and passes; a second newline makes 11 and is refused.
  Context limited = features::WithOverride(s.ctx, "POLICY_SIZE_LIMIT", json::Float(10));
  Context lax = features::WithOverride(s.ctx, "STRICT_POLICY_PATHS", json::Bool(false));
  struct Case {
    const char* name;
    const Context* ctx;
    std::string overlay, key, content;
    const char* error;  // "" when it is stored
  };
  const Case cases[] = {
      {"draft keeps a module that does not parse", &s.ctx, "draft", "bad.rego", "package", ""},
      {"review refuses it", &s.ctx, "review", "bad.rego", "package",
       "Invalid parameters: invalid rego a/bad.rego: 1 error occurred: a/bad.rego:1: rego_parse_error: "},
      {"data files off", &s.ctx, "draft", "data.json", "{}", "Invalid parameters: unsupported file type .json"},
      {"data file", &dataFiles, "published", "data.json", "{\"k\": 1}", ""},
      {"yaml data file", &dataFiles, "published", "data.yaml", "k: [1, 2]\n", ""},
      {"other json", &dataFiles, "draft", "config.json", "{}",
       "Invalid parameters: data files can be called either data.json or data.yaml"},
      {"broken json", &dataFiles, "published", "x/data.json", "{", "Invalid parameters: invalid JSON a/x/data.json: "},
      {"broken json kept in draft", &dataFiles, "draft", "x/data.json", "{", ""},
      {"broken yaml", &dataFiles, "published", "y/data.yaml", "k: [1", "Invalid parameters: invalid YAML a/y/data.yaml: "},
      {"other file", &s.ctx, "draft", "notes.txt", "x", "Invalid parameters: unsupported file type .txt"},
      {"no extension", &s.ctx, "draft", "Makefile", "x", "Invalid parameters: unsupported file type "},
      {"size limit", &limited, "draft", "p.rego", "package a\n\n", "Invalid parameters: policy size limit exceeded"},
      {"size limit exactly", &limited, "draft", "q.rego", "package a\n", ""},
      {"package must match its folder", &s.ctx, "draft", "x/p.rego", "package a.y",
       "Invalid parameters: invalid rego a/x/p.rego: package name for this path must be a.x"},
      {"folders that are no identifiers", &s.ctx, "draft", "x-y/p.rego", "package a.z",
       "Invalid parameters: invalid rego a/x-y/p.rego: package name for this path must be a[\"x-y\"]"},
      {"matching package", &s.ctx, "draft", "x/q.rego", "package a.x", ""},
      {"not strict", &lax, "draft", "x/r.rego", "package a.y", ""},
  };
  for (const Case& c : cases) {
    Error err = s.Upsert("a", c.overlay, {{c.key, Content(c.content)}}, {}, c.ctx);
    if (*c.error == 0) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      // Only the beginning is compared, because for broken text the parser's own wording follows.
      EXPECT_EQ(err.Message().substr(0, std::string_view(c.error).size()), c.error) << c.name << ": " << err.Message();
      EXPECT_TRUE(http::CheckErrorForStatus(err, 400)) << c.name;
    }
  }
  // The invalid draft module is stored without rule metadata.
  EXPECT_EQ(s.Text("policies/a/draft/alice/files/bad.rego"), "package");
  EXPECT_FALSE(s.Exists("policies/a/draft/alice/meta/bad.rego"));
  // There is no value at all here, unlike a valid module directly in its root's folder, whose
  // package name below the prefix is the empty text.
  EXPECT_FALSE(s.Read()->GetFile(fs::NewPath("policies/a/draft/alice/files/bad.rego"))->Metadata().GetString("policies:ns"));
  EXPECT_TRUE(s.Exists("policies/a/published/master/files/data.yaml"));
  // Any size under global/systemtypes.
  s.Put({{"policies/global/systemtypes/t/root.json", "={\"read_only\":true}"}});
  // The module is longer than the 10 bytes that the limited context allows. Its root is read-only,
  // so ReadOnlyRoots is needed to get as far as the size check.
  EXPECT_FALSE(s.Upsert("", "published", {{"global/systemtypes/t/lib/p.rego", Content("package global.systemtypes.t.lib\n")}},
                        {true, false}, &limited));
}

TEST(Upsert, SandboxesAndNamespacePrefixes) {
  Fixture s;
  auto rc = NewRootsController(s.ctx, s.ns);
  Root sandbox;
  sandbox.Sandbox = true;
  // The first root is a sandbox and the second a plain root nested in it; both callbacks ignore
  // what is stored and return the root to write.
  ASSERT_FALSE(rc->Upsert(s.ctx, "systems/abc", [&](RootInfo*) -> Result<std::optional<Root>> { return std::optional<Root>(sandbox); }));
  ASSERT_FALSE(rc->Upsert(s.ctx, "systems/abc/x", [](RootInfo*) -> Result<std::optional<Root>> { return std::optional<Root>(Root()); }));
  // Packages are named below the sandbox; nested roots below their namespace prefix.
  EXPECT_FALSE(s.Upsert("systems/abc", "draft", {{"rules/p.rego", Content("package rules\n")}}));
  // The sandbox's own path is cut from the folder systems/abc/rules before the comparison, which
  // leaves rules, so a package that repeats that path does not match.
  EXPECT_EQ(s.Upsert("systems/abc", "draft", {{"rules/q.rego", Content("package systems.abc.rules\n")}}).Message(),
            "Invalid parameters: invalid rego systems/abc/rules/q.rego: package name for this path must be rules");
  // Cutting the sandbox's path from systems/abc/x/y leaves x/y, so the package is x.y. The root's
  // prefix x is then cut as well, and "y" is recorded with the file.
  EXPECT_FALSE(s.Upsert("systems/abc/x", "draft", {{"y/p.rego", Content("package x.y\n")}}));
  EXPECT_EQ(s.Read()->GetFile(fs::NewPath("policies/systems/abc/main/x/draft/alice/files/y/p.rego"))
                ->Metadata()
                .GetString("policies:ns"),
            "y");
  // validateFile tests the prefix before the folder is compared, so the message names only the
  // prefix x and not the full package x.y.
  EXPECT_EQ(s.Upsert("systems/abc/x", "published", {{"y/q.rego", Content("package y\n")}}).Message(),
            "Invalid parameters: invalid rego systems/abc/x/y/q.rego: package name must begin with x");
  // Drafts keep such a module, without package.
  EXPECT_FALSE(s.Upsert("systems/abc/x", "draft", {{"y/q.rego", Content("package y\n")}}));
}

TEST(Upsert, LabelsAndRevisions) {
  Fixture s;
  ASSERT_FALSE(s.Upsert("a", "published", {{"p.rego", Content("package a\n")}}));
  // Labels without content: there is no text to validate, and the stored text has to survive the
  // write.
  v2::PolicyFile labels;
  labels.Labels = std::map<std::string, std::string>{{"team", "red"}};
  ASSERT_FALSE(s.Upsert("a", "published", {{"p.rego", labels}}));
  fs::FilePtr f = s.Read()->GetFile(fs::NewPath("policies/a/published/master/files/p.rego"));
  EXPECT_EQ(s.Text("policies/a/published/master/files/p.rego"), "package a\n");
  EXPECT_TRUE(f->Metadata().HasValue("labels"));
  PolicyFilePtr pf = *s.View()->GetFile(s.ctx, fs::NewPath("a/p.rego"), std::nullopt, "");
  EXPECT_EQ(pf->Labels()->at("team"), "red");
  // The upsert that brought only labels must leave the committer record of the first one in place.
  EXPECT_EQ(pf->Committer()->CreatedBy, "alice");

  // A revision that does not hold is a conflict at the file's logical path.
  v2::PolicyFile stale = Content("package a\n\nx := 1\n");
  stale.Revision = "zzz";
  Error err = s.Upsert("a", "published", {{"p.rego", stale}});
  fs::FileTreePtr files = fs::ConflictingFiles(err);
  ASSERT_TRUE(files) << err.Message();
  EXPECT_TRUE(files->GetTree(fs::NewPath("a/p.rego")));
  EXPECT_EQ(s.Text("policies/a/published/master/files/p.rego"), "package a\n");
  // The announcement is opened before the write, so a conflict has to withdraw it.
  EXPECT_TRUE(s.notifier->opened.back()->cancelled);
  // "" asks that the file does not exist yet.
  v2::PolicyFile fresh = Content("package a\n");
  fresh.Revision = "";
  // The same entry is tried at two keys: p.rego exists and conflicts, new.rego does not exist and
  // is stored.
  EXPECT_TRUE(fs::ConflictingFiles(s.Upsert("a", "published", {{"p.rego", fresh}})));
  EXPECT_FALSE(s.Upsert("a", "published", {{"new.rego", fresh}}));
}

// A deletion naming a revision checks it: a revision text holds only while
// the file is at it (absent, rewritten, or made again after a promotion, it
// is a conflict at the file's logical path and the file stays); "" holds
// only while there is no file (and then deletes nothing). Without a
// revision, or with "*", it deletes whatever is there. Each case on a
// fresh store, read back through a newly opened handle.
TEST(Upsert, DeletionWithARevisionChecksIt) {
  const std::string file = "policies/a/draft/alice/files/p.rego";
  struct Case {
    const char* name;
    // After A is written and its revision R read: what happens before the
    // deletion, the deletion's revision (R itself for "R"; none for
    // nullopt), and what the file holds afterwards ("" for nothing).
    std::function<void(Fixture&)> meanwhile;
    std::optional<std::string> revision;
    bool conflict;
    std::string after;
  };
  // Gives a function that can be called at once or kept as a row's meanwhile step. It holds the
  // pointer and not a copy of the text, so the strings behind it must live as long as the cases.
  const auto write = [](const char* text, std::optional<std::string> revision = std::nullopt) {
    return [=](Fixture& s) {
      v2::PolicyFile f = Content(text);
      f.Revision = revision;
      // A failed ASSERT returns from this lambda only; the test itself goes on.
      ASSERT_FALSE(s.Upsert("a", "draft", {{"p.rego", f}}));
    };
  };
  const auto remove = [](Fixture& s) { ASSERT_FALSE(s.Upsert("a", "draft", {{"p.rego", v2::PolicyFile()}})); };
  const auto nothing = [](Fixture&) {};
  const std::string A = "package a\n", B = "package a\n\nb := 1\n";
  const Case cases[] = {
      {"at the revision read", nothing, "R", false, ""},
      {"rewritten since", write("package a\n\nc := 1\n"), "R", true, "package a\n\nc := 1\n"},
      {"deleted since", remove, "R", true, ""},
      {"promoted and made again since",
       [&](Fixture& s) {
         PoliciesPromote p;
         p.PolicyOverlayID = {"draft", "alice"};
         p.Files = {{"p.rego", "*"}};
         ASSERT_FALSE(s.c->Promote(s.ctx, "a", p, {}));
         // The promotion took the draft away, and the revision "" demands just that: this write
         // would be a conflict if the first draft were still there.
         write(B.c_str(), "")(s);
       },
       "R", true, B},
      {"\"\" where the file is", nothing, "", true, A},
      {"\"\" where none is", remove, "", false, ""},
      {"\"*\" where the file is", nothing, "*", false, ""},
      {"\"*\" where none is", remove, "*", false, ""},
      {"no revision where the file is", write(B.c_str()), std::nullopt, false, ""},
      {"no revision where none is", remove, std::nullopt, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture s;
    write(A.c_str())(s);
    PolicyFilePtr f = *s.View()->GetFile(s.ctx, fs::NewPath("a/p.rego"), std::vector<std::string>{"draft"}, "alice");
    ASSERT_TRUE(f);
    // Copied before the meanwhile step, which may rewrite or remove the file.
    const std::string read = f->Revision;
    c.meanwhile(s);
    v2::PolicyFile deletion;
    // The text "R" in a row is replaced by the revision read from the store, other texts are
    // passed on as they are, and nullopt leaves the deletion without a condition.
    if (c.revision) deletion.Revision = *c.revision == "R" ? read : *c.revision;
    Error err = s.Upsert("a", "draft", {{"p.rego", deletion}});
    if (c.conflict) {
      fs::FileTreePtr files = fs::ConflictingFiles(err);
      ASSERT_TRUE(files) << err.Message();
      EXPECT_TRUE(files->GetTree(fs::NewPath("a/p.rego")));
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
    // A row's empty text means that no file is left, which the store's reader reports as
    // "<missing>".
    EXPECT_EQ(s.FreshText(file), c.after.empty() ? "<missing>" : c.after);
  }
}

TEST(Upsert, DescriptorChangedByAnotherWriterIsAConflictAndNothingIsWritten) {
  Fixture s;
  // Once: the hook is not reset from inside itself, which would destroy the
  // lambda while it runs.
  bool once = true;
  // The new root.json lands after Upsert read the descriptor and before it writes, so the revision
  // that its change tree expects no longer holds.
  s.rec->beforeWrite = [&] {
    if (!std::exchange(once, false)) return;
    s.Put({{"policies/a/root.json", "={\"read_only\":false,\"default_context\":\"other\"}"}});
  };
  Error err = s.Upsert("a", "draft", {{"p.rego", Content("package a\n")}});
  fs::FileTreePtr files = fs::ConflictingFiles(err);
  ASSERT_TRUE(files) << err.Message();
  // The descriptor is not in the payload and so has no entry in the path map; it keeps its stored
  // path, "policies" included.
  EXPECT_TRUE(files->GetTree(fs::NewPath("policies/a/root.json")));
  // p.rego had no condition of its own, but one failed check stops the whole tree.
  EXPECT_FALSE(s.Exists("policies/a/draft"));
  ASSERT_EQ(s.notifier->opened.size(), 1u);
  EXPECT_TRUE(s.notifier->opened[0]->cancelled);
  EXPECT_TRUE(s.notifier->opened[0]->closed);

  // A refused question or an announcement that cannot open writes nothing either.
  s.gate->deny.insert("create@a");
  EXPECT_EQ(s.Upsert("a", "draft", {{"p.rego", Content("package a\n")}}).Message(), "Forbidden: not authorized");
  s.gate->deny.clear();
  // Opening the announcement comes before the write, so its error reaches the caller with nothing
  // stored.
  s.notifier->openError = Error::New("coordinator down");
  EXPECT_EQ(s.Upsert("a", "draft", {{"p.rego", Content("package a\n")}}).Message(), "coordinator down");
  EXPECT_FALSE(s.Exists("policies/a/draft"));
}

TEST(Upsert, InsideATransactionTheAnnouncementStands) {
  Fixture s;
  // A write into the transaction returns no tree, so Upsert has no stamps to look at and cannot
  // tell whether anything changed.
  auto tx = namespace2::NewTransaction(s.ns);
  PoliciesCommit commit;
  commit.PolicyOverlayID = {"published", ""};
  commit.Payload["p.rego"].Content = "package a\n";
  ASSERT_FALSE(NewController(s.ctx, tx)->Upsert(s.ctx, "a", commit, {}));
  // The file becomes visible in the store only with the commit below, after the announcement has
  // already been closed.
  EXPECT_FALSE(s.Exists("policies/a/published"));
  ASSERT_EQ(s.notifier->opened.size(), 1u);
  EXPECT_FALSE(s.notifier->opened[0]->cancelled);
  EXPECT_TRUE(s.notifier->opened[0]->closed);
  ASSERT_FALSE(tx->Commit(s.ctx, "import").error);
  EXPECT_EQ(s.Text("policies/a/published/master/files/p.rego"), "package a\n");
}

TEST(TranslateErr, ConflictsMoveToLogicalPaths) {
  // One entry for each outcome: the first file has a logical path in the map and moves there, the
  // descriptor has none and stays, and the directory is dropped.
  fs::FileTreePtr t = fs::BuildFileTree({{"policies/a/draft/alice/files/p.rego", fs::NewFile()},
                                         {"policies/a/root.json", fs::NewFile()},
                                         {"policies/a/draft/alice/files", fs::NewDirectory()}});
  // The key starts below "policies", because translateErr cuts that segment before it looks in the
  // map.
  PathMap paths{{"a/draft/alice/files/p.rego", "a/p.rego"}};
  fs::FileTreePtr out = fs::ConflictingFiles(translateErr(fs::NewWriteConflictError(t), &paths));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->GetTree(fs::NewPath("a/p.rego")));
  EXPECT_TRUE(out->GetTree(fs::NewPath("policies/a/root.json")));
  // Nothing is left below the draft folder: its one file moved away and the directory was not
  // copied.
  EXPECT_FALSE(out->GetTree(fs::NewPath("policies/a/draft")));
  Error other = Error::New("other");
  // An error that is no conflict has to come back as the same error, neither wrapped nor rebuilt.
  EXPECT_TRUE(translateErr(other, &paths).SameAs(other));
}

TEST(Names, ContextsDotNotationAndKeys) {
  Store s;
  struct Ctx {
    const char* text;
    const char* alice;
    const char* anonymous;
  };
  // Without a principal, a text that names the user gives "" even when it has other parts, as in
  // "team-$user". Texts that do not name the user come out alike for both requests.
  const Ctx contexts[] = {
      {"$user", "alice", ""},       {"${user}", "alice", ""},   {"team-$user", "team-alice", ""},
      {"$other/x", "/x", "/x"},     {"abc", "abc", "abc"},       {"a$", "a$", "a$"},
      {"${}x", "x", "x"},           {"${user", "user", "user"},          {"$1x", "x", "x"},
  };
  for (const Ctx& c : contexts) {
    EXPECT_EQ(calculateContext(s.ctx, c.text), c.alice) << c.text;
    EXPECT_EQ(calculateContext(s.anonymous, c.text), c.anonymous) << c.text;
  }
  EXPECT_EQ(pathToDotNotation(fs::Path()), "data");
  EXPECT_EQ(pathToDotNotation(fs::NewPath("a/b")), "a.b");
  // Segments that are no identifiers are quoted in brackets, and "1" stays a string there instead
  // of turning into a number.
  EXPECT_EQ(pathToDotNotation(fs::NewPath("a/x-y/1")), "a[\"x-y\"][\"1\"]");
  // The dot in ".p.rego" does no harm, as only the whole segments "." and ".." are refused.
  for (const char* k : {"p.rego", "/a/p.rego", "a/p.rego/", "a/.p.rego"}) EXPECT_TRUE(validKey(k)) << k;
  // These are string views with a length because the last key holds a NUL: 3 characters, the NUL
  // and 5 more make 9.
  for (std::string_view k : {std::string_view(""), std::string_view("/"), std::string_view("a//p.rego"),
                             std::string_view("./p"), std::string_view("a/../p"), std::string_view("a/."),
                             std::string_view(".."), std::string_view("nul\0.rego", 9)}) {
    EXPECT_FALSE(validKey(k)) << k;
  }
}

}  // namespace
}  // namespace tarqo::policies
namespace tarqo::policies {
namespace {

// A deletion holding the revision it read, while another caller removes the
// draft between the deletion's read and its write (an unconditional or a
// conditional delete, or a promotion): the deletion ends in a conflict,
// also when it reads again, and deletes nothing it did not read.
TEST(Upsert, DeletionHoldingARevisionMeetsARemovalBeforeItsWrite) {
  const std::string file = "policies/a/draft/alice/files/p.rego";
  struct Case {
    const char* name;
    std::optional<bool> conditional;  // a delete through the store, on the revision read or not; none: a promotion
  };
  const Case cases[] = {{"deleted", false}, {"deleted on the revision read", true}, {"promoted", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture s;
    ASSERT_FALSE(s.Upsert("a", "draft", {{"p.rego", Content("package a\n")}}));
    PolicyFilePtr f = *s.View()->GetFile(s.ctx, fs::NewPath("a/p.rego"), std::vector<std::string>{"draft"}, "alice");
    ASSERT_TRUE(f);
    const std::string read = f->Revision;
    // Built on s.ns, so that its promotion neither runs the hook again nor appears among the
    // recorded writes.
    auto other = NewController(s.ctx, s.ns);
    bool once = true;
    s.rec->beforeWrite = [&] {
      if (!std::exchange(once, false)) return;
      // Asks whether a value is present, not whether it is true: false is a plain delete and goes
      // on below, while nullopt is the promotion.
      if (!c.conditional) {
        PoliciesPromote p;
        p.PolicyOverlayID = {"draft", "alice"};
        p.Files = {{"p.rego", "*"}};
        Error err = other->Promote(s.ctx, "a", p, {});
        EXPECT_FALSE(err) << err.Message();
        return;
      }
      auto d = fs::DeleteFile();
      if (*c.conditional) d->WithExpectedRevision(read);
      // Goes to the store through a handle of its own and past the controller, so this change
      // holds the file alone, without its metadata or a check of the descriptor.
      EXPECT_FALSE((*s.provider->Open(s.ctx))->Write(s.ctx, fs::BuildFileTree({{file, fs::FilePtr(d)}}), "").error);
    };
    v2::PolicyFile deletion;
    deletion.Revision = read;
    Error err = s.Upsert("a", "draft", {{"p.rego", deletion}});
    // The file was there at this revision when Upsert read the store and is gone when it writes.
    // The revision travels with the change, so the store can still refuse.
    EXPECT_TRUE(fs::ConflictingFiles(err)) << err.Message() << ", at " << read;
    // Shows that the hook really ran, as without it the file would still have been at the expected
    // revision.
    EXPECT_FALSE(once);
    EXPECT_EQ(s.FreshText(file), "<missing>");
    // Again the presence of the value counts: both kinds of delete leave the published overlay
    // empty, and only the promotion puts the draft's text there.
    EXPECT_EQ(s.FreshText("policies/a/published/master/files/p.rego"), c.conditional ? "<missing>" : "package a\n");
  }
}

}  // namespace
}  // namespace tarqo::policies
