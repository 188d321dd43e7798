/*
 * Exercises the policy controller's Upsert, Promote and Get against a test store, judging results
 * by stored file paths and texts, error messages and golden output. A test seeds an overlay
 * through Fixture::Write, moves files on with Fixture::Promote, then looks in the store for what
 * was moved, kept or left alone. Files to promote are mapped to an expected revision, or to "*"
 * for whatever is there. One test holds a promotion midway while another caller changes the same
 * draft, which needs the held registry in place before the store is built. The last test checks
 * the metadata name helpers on their own, without a store.
 */
#include "apis/testing/golden.h"
#include "http/errors.h"
#include "services/policies/v2/controller.h"
#include "services/policies/v2/test_fixture.h"
#include "storage/namespace2/testing/held_registry.h"
#include "utils/sprintf.h"

namespace tarqo::policies {
namespace {

using testing::Store;

// A registry that can hold a caller's reads and appends, made before the store over it.
struct HeldStore {
  std::shared_ptr<namespace2::testing::HeldRegistry> held = std::make_shared<namespace2::testing::HeldRegistry>();
};

// C++ builds bases in the order they are listed here, whatever the initializer list says.
// HeldStore has to stay first, or Store would be handed a held pointer that does not exist yet.
struct Fixture : HeldStore, Store {
  Fixture() : Store(held, held->inner) {
    // The two roots differ only in rv's review branch template, and that setting is what sends
    // rv's drafts to review while r's go straight to published.
    Put({{"policies/r/root.json", "={}"},
         {"policies/rv/root.json", "={\"review\":{\"branch_template\":\"review/{{.Context}}\"}}"}});
    c = NewController(ctx, ns);
  }
  // Seeds files through the controller itself, with no expected revision set. The ASSERT inside
  // ends only this helper, so after a failed write the calling test still runs on.
  void Write(const std::string& path, const std::string& overlay, const std::string& context,
             std::map<std::string, std::string> files) {
    PoliciesCommit commit;
    commit.PolicyOverlayID = {overlay, context};
    for (auto& [k, v] : files) commit.Payload[k].Content = v;
    // The second option is the one that opens the protected overlay: NextStages shows a promotion
    // to protected refused with default options and accepted with {false, true}. Tests that seed
    // protected files rely on it.
    Error err = c->Upsert(ctx, path, commit, {false, true});
    ASSERT_FALSE(err) << err.Message();
  }
  // Hands the error back instead of asserting, so tests can check refusals as well as successes.
  // Without a target the controller picks the next stage, copy keeps the source file, and a null
  // context pointer means the fixture's own context.
  Error Promote(const std::string& path, PolicyOverlayID from, std::map<std::string, std::string> files,
                std::optional<PolicyOverlayID> to = std::nullopt, bool copy = false, const Context* with = nullptr,
                SetPoliciesOptions o = {}) {
    PoliciesPromote p;
    p.PolicyOverlayID = std::move(from);
    p.Files = std::move(files);
    p.To = std::move(to);
    p.Copy = copy;
    return c->Promote(with ? *with : ctx, path, p, o);
  }
  std::shared_ptr<Controller> c;
};

// The steps share one store and build on each other: the draft of p.rego made by the first
// promotion is published further down, and the copied q.rego is the draft used by the later target
// checks.
TEST(Promote, NextStages) {
  Fixture s;
  s.Write("r", "stash", "alice", {{"p.rego", "package r\n"}, {"q.rego", "package r\n"}});
  ASSERT_FALSE(s.Promote("r", {"stash", "alice"}, {{"p.rego", "*"}}));
  EXPECT_TRUE(s.Exists("policies/r/draft/alice/files/p.rego"));
  EXPECT_FALSE(s.Exists("policies/r/stash/alice/files/p.rego"));
  // With copy set the file ends up in both overlays, unlike p.rego above, which left the stash.
  ASSERT_FALSE(s.Promote("r", {"stash", "alice"}, {{"q.rego", "*"}}, std::nullopt, true));
  EXPECT_TRUE(s.Exists("policies/r/draft/alice/files/q.rego"));
  EXPECT_TRUE(s.Exists("policies/r/stash/alice/files/q.rego"));

  // Draft goes to review where the root has one, else to published; review to published.
  s.Write("rv", "draft", "alice", {{"p.rego", "package rv\n"}});
  ASSERT_FALSE(s.Promote("rv", {"draft", "alice"}, {{"p.rego", "*"}}));
  EXPECT_TRUE(s.Exists("policies/rv/review/alice/files/p.rego"));
  ASSERT_FALSE(s.Promote("rv", {"review", "alice"}, {{"p.rego", "*"}}));
  // The published path has "master" as its context; alice's context is not carried over from the
  // review overlay.
  EXPECT_TRUE(s.Exists("policies/rv/published/master/files/p.rego"));
  EXPECT_FALSE(s.Exists("policies/rv/review/alice/files/p.rego"));
  // File keys are relative to the path given, so an empty path with "r/p.rego" reaches root r.
  // That root has no review template, so the draft goes directly to published.
  ASSERT_FALSE(s.Promote("", {"draft", "alice"}, {{"r/p.rego", "*"}}));
  EXPECT_EQ(s.Text("policies/r/published/master/files/p.rego"), "package r\n");
  EXPECT_FALSE(s.Exists("policies/r/draft/alice/files/p.rego"));

  // Naming the source as target leaves the files where they are.
  ASSERT_FALSE(s.Promote("r", {"draft", "alice"}, {{"q.rego", "*"}}, PolicyOverlayID{"draft", "alice"}));
  EXPECT_TRUE(s.Exists("policies/r/draft/alice/files/q.rego"));
  // A named review overlay must be configured.
  EXPECT_EQ(s.Promote("r", {"draft", "alice"}, {{"q.rego", "*"}}, PolicyOverlayID{"review", "alice"}).Message(),
            "Invalid parameters: review overlay is not configured");
  EXPECT_EQ(s.Promote("r", {"draft", "alice"}, {{"q.rego", "*"}}, PolicyOverlayID{"protected", ""}).Message(),
            "Invalid parameters: cannot promote to protected overlay");
  // Same promotion as the one just refused, now with the second option set; the protected path has
  // no context folder.
  ASSERT_FALSE(s.Promote("r", {"draft", "alice"}, {{"q.rego", "*"}}, PolicyOverlayID{"protected", ""}, false, nullptr,
                         {false, true}));
  EXPECT_TRUE(s.Exists("policies/r/protected/files/q.rego"));
  // The announcement names the touched roots.
  EXPECT_EQ(s.notifier->opened.back()->update.Changed, std::vector<std::string>{"namespace/r"});
  // The announcement must be finished, not just opened, by the time Promote returns.
  EXPECT_TRUE(s.notifier->opened.back()->closed);
}

TEST(Promote, RefusalsMissingFilesAndConflicts) {
  Fixture s;
  s.Write("r", "draft", "alice", {{"p.rego", "package r\n"}});
  // Read before a published copy exists, so although no overlay type is named, the file found can
  // only be alice's draft. Its revision is used further down.
  PolicyFilePtr f = *s.View()->GetFile(s.ctx, fs::NewPath("r/p.rego"), std::nullopt, "");
  // Drops whatever the setup asked the gate, so the later check for no questions covers only the
  // refusals in between.
  s.gate->questions.clear();

  EXPECT_EQ(s.Promote("r", {"protected", ""}, {{"p.rego", "*"}}).Message(),
            "Invalid parameters: cannot promote from overlay protected");
  EXPECT_EQ(s.Promote("r", {"drafts", ""}, {{"p.rego", "*"}}).Message(), "Invalid parameters: unknown overlay type drafts");
  EXPECT_EQ(s.Promote("r", {"draft", ""}, {{"p.rego", "*"}}, PolicyOverlayID{"x", ""}).Message(),
            "Invalid parameters: unknown overlay type x");
  EXPECT_EQ(s.Promote("r", {"draft", "alice"}, {{"../p.rego", "*"}}).Message(), "Invalid parameters: invalid path ../p.rego");
  EXPECT_TRUE(s.gate->Questions().empty()) << "refused before reading";
  // An empty set of files is no error; there is simply nothing to promote.
  EXPECT_FALSE(s.Promote("r", {"draft", "alice"}, {}));
  // The text differs from the draft's, so later checks can tell whether the published file was
  // replaced. It also shows that published is refused as a source even when the file is there.
  s.Write("r", "published", "", {{"p.rego", "package r\n\n# published\n"}});
  EXPECT_EQ(s.Promote("r", {"published", ""}, {{"p.rego", "*"}}).Message(),
            "Invalid parameters: cannot promote from overlay published");

  // Root r sets no default_context, so an empty draft context from the anonymous caller is
  // refused.
  EXPECT_EQ(s.Promote("r", {"draft", ""}, {{"p.rego", "*"}}, std::nullopt, false, &s.anonymous).Message(),
            "Invalid parameters: context is required");

  // Adding a character to the real revision gives one that cannot match, without relying on how
  // revisions are written.
  Error err = s.Promote("r", {"draft", "alice"}, {{"p.rego", f->Revision + "0"}});
  fs::FileTreePtr conflicts = fs::ConflictingFiles(err);
  ASSERT_TRUE(conflicts) << err.Message();
  // The conflict tree is keyed by the path in the namespace, root included, not by the key the
  // caller passed.
  EXPECT_TRUE(conflicts->GetTree(fs::NewPath("r/p.rego")));
  // A missing file is reported first, even with conflicts.
  err = s.Promote("r", {"draft", "alice"}, {{"p.rego", f->Revision + "0"}, {"z.rego", "*"}, {"y.rego", "*"}});
  EXPECT_TRUE(http::CheckErrorForStatus(err, 404));
  // The missing files are reported together and in path order, y before z, though the call lists z
  // first.
  EXPECT_EQ(err.Message(), "Resource not found: r/y.rego, r/z.rego");
  // One bad entry stops the whole promotion: p.rego stays in the draft and the published text is
  // untouched.
  EXPECT_TRUE(s.Exists("policies/r/draft/alice/files/p.rego"));
  EXPECT_EQ(s.Text("policies/r/published/master/files/p.rego"), "package r\n\n# published\n");
  // The right revision promotes.
  ASSERT_FALSE(s.Promote("r/", {"draft", "alice"}, {{"p.rego", f->Revision}}));
  // The promoted draft replaces the published text, and the trailing slash in "r/" made no
  // difference to the root that was found.
  EXPECT_EQ(s.Text("policies/r/published/master/files/p.rego"), "package r\n");
  EXPECT_FALSE(s.Exists("policies/r/draft/alice/files/p.rego"));
}

// A draft promoted away (its folder emptied and removed) and written again
// by another user holds a new revision: a promotion or an upsert expecting
// the revision read before conflicts and changes nothing; the revision read
// now promotes.
TEST(Promote, DraftMadeAgainIsNotTheOneRead) {
  Fixture s;
  // Takes a new view on each call, so it reports the draft as it is now. Limiting the lookup to
  // alice's draft keeps the published copy from answering once the draft is gone.
  auto revision = [&] {
    PolicyFilePtr f = *s.View()->GetFile(s.ctx, fs::NewPath("r/p.rego"), std::vector<std::string>{"draft"}, "alice");
    return f ? f->Revision : std::string("<missing>");
  };
  s.Write("r", "draft", "alice", {{"p.rego", "package r\n\nv := 1\n"}});
  const std::string read = revision();  // A reads it
  ASSERT_FALSE(s.Promote("r", {"draft", "alice"}, {{"p.rego", "*"}}));  // B
  EXPECT_FALSE(s.Exists("policies/r/draft"));
  s.Write("r", "draft", "alice", {{"p.rego", "package r\n\nv := 2\n"}});  // C
  EXPECT_NE(revision(), read);

  Error err = s.Promote("r", {"draft", "alice"}, {{"p.rego", read}});
  ASSERT_TRUE(fs::ConflictingFiles(err)) << err.Message();
  EXPECT_TRUE(fs::ConflictingFiles(err)->GetTree(fs::NewPath("r/p.rego")));
  // Upsert must honour an expected revision just as Promote does, so the same stale one is tried
  // through both.
  PoliciesCommit upsert;
  upsert.PolicyOverlayID = {"draft", "alice"};
  upsert.Payload["p.rego"].Content = "package r\n\nv := 3\n";
  upsert.Payload["p.rego"].Revision = read;
  err = s.c->Upsert(s.ctx, "r", upsert, {false, true});
  ASSERT_TRUE(fs::ConflictingFiles(err)) << err.Message();
  EXPECT_EQ(s.Text("policies/r/published/master/files/p.rego"), "package r\n\nv := 1\n");
  EXPECT_EQ(s.Text("policies/r/draft/alice/files/p.rego"), "package r\n\nv := 2\n");

  ASSERT_FALSE(s.Promote("r", {"draft", "alice"}, {{"p.rego", revision()}}));
  EXPECT_EQ(s.Text("policies/r/published/master/files/p.rego"), "package r\n\nv := 2\n");
}

// A promotion of alice's draft r/f0.rego, stopped before each of its reads
// and appends in turn, while another caller changes the draft (an upsert
// holding the revision read, a plain one, one with "*", a delete holding
// the revision or not, two promotions holding it): whatever the point, no
// acknowledged change is lost and nothing deleted is published. An
// acknowledged promotion published what the draft held when it committed
// and removed it; one that read the draft before the change ends in a
// conflict (or finds nothing) and leaves the draft and the published file
// as the change made them. With and without a sibling in the draft,
// promoting the revision read or "*". The control: promoting again at the
// revision read now publishes what the draft holds.
TEST(Promote, RemovalHoldsTheRevisionsTheViewShowed) {
  const std::string draft = "policies/r/draft/alice/files/f0.rego";
  const std::string published = "policies/r/published/master/files/f0.rego";
  // A is what the draft holds at the start and B what the competing upserts write, so the text
  // found afterwards tells whose change survived.
  const std::string A = "package r\n\na := 1\n", B = "package r\n\nb := 1\n";
  enum Change { kHeldUpsert, kUpsert, kAnyUpsert, kHeldDelete, kDelete, kPromotions };
  const std::vector<std::pair<Change, const char*>> changes{
      {kHeldUpsert, "an upsert holding the revision read"}, {kUpsert, "a plain upsert"},
      {kAnyUpsert, "an upsert with \"*\""},             {kHeldDelete, "a delete holding the revision read"},
      {kDelete, "a plain delete"},                      {kPromotions, "two promotions holding the revision read"}};
  // Counted over all combinations, so that the test cannot pass by never stopping a promotion or
  // never meeting a conflict.
  int staged = 0, conflicts = 0;
  for (const auto& [change, what] : changes) {
    for (const bool sibling : {false, true}) {
      for (const bool any : {false, true}) {
        // Has no upper bound of its own: n grows until the promotion ends before its nth event. If
        // it made seven events, n from 1 to 7 would each be staged and n = 8 would leave the loop.
        for (int n = 1;; n++) {
          SCOPED_TRACE(Sprintf("%s, %s sibling, promoting %s, stopped before event %d", what, sibling ? "a" : "no",
                               any ? "\"*\"" : "the revision read", n));
          // Each stop needs a new store, because the events are counted from the start and the
          // previous round changed the draft.
          Fixture s;
          std::map<std::string, std::string> files{{"f0.rego", A}};
          if (sibling) files["f1.rego"] = "package r\n\nsibling := 1\n";
          s.Write("r", "draft", "alice", files);
          // Uses the file without a null check, so call it only while the draft exists: right
          // after seeding, and in the control when the change left a draft.
          auto revision = [&] {
            return (*s.View()->GetFile(s.ctx, fs::NewPath("r/f0.rego"), std::vector<std::string>{"draft"}, "alice"))
                ->Revision;
          };
          const std::string read = revision();
          // Every call opens its own handle, so the held promotion and the competing change meet
          // only in the store, as separate callers would.
          auto controller = [&] { return NewController(s.ctx, *s.provider->Open(s.ctx)); };
          auto promote = [&](const Context& ctx, const std::string& wanted) {
            PoliciesPromote p;
            p.PolicyOverlayID = {"draft", "alice"};
            p.Files = {{"f0.rego", wanted}};
            return controller()->Promote(ctx, "r", p, {});
          };
          // Declared before the task because the task's lambda writes to it by reference; it has
          // to outlive the task.
          Error promoted;
          namespace2::testing::HeldTask task(*s.held, s.ctx, "P", n, true,
                                             [&](const Context& ctx) { promoted = promote(ctx, any ? "*" : read); });
          if (!task.Stopped()) break;
          staged++;
          // The change, acknowledged while the promotion waits.
          PoliciesCommit commit;
          commit.PolicyOverlayID = {"draft", "alice"};
          // Looking up the key already adds the entry to the commit. An entry left without content
          // is a deletion, so a plain delete needs nothing more set.
          v2::PolicyFile& entry = commit.Payload["f0.rego"];
          if (change == kHeldUpsert || change == kUpsert || change == kAnyUpsert) entry.Content = B;
          if (change == kHeldUpsert || change == kHeldDelete) entry.Revision = read;
          if (change == kAnyUpsert) entry.Revision = "*";
          // The state the change should leave behind, where no value means the file is missing. An
          // upsert leaves draft B and nothing published, a delete leaves neither, and the two
          // promotions leave only A published.
          std::optional<std::string> draftAfter, publishedAfter;
          if (change == kPromotions) {
            ASSERT_FALSE(promote(s.ctx, read));
            // The promotion just before already removed the draft, so the same revision must not
            // publish a second time.
            Error again = promote(s.ctx, read);
            EXPECT_TRUE(fs::ConflictingFiles(again) || http::CheckErrorForStatus(again, 404)) << again.Message();
            publishedAfter = A;
          } else {
            ASSERT_FALSE(controller()->Upsert(s.ctx, "r", commit, {}));
            if (entry.Content) draftAfter = B;
          }
          // Lets the held promotion run to its end; its result in promoted is meaningful only
          // after this.
          task.Finish();
          auto text = [](const std::optional<std::string>& t) { return t ? *t : std::string("<missing>"); };
          if (!promoted) {
            // It read the draft as the change left it.
            ASSERT_TRUE(draftAfter) << "published what is gone";
            // Success is allowed only with the text the change left. Publishing A here would mean
            // the promotion used its old read and lost an acknowledged upsert.
            EXPECT_EQ(s.FreshText(published), *draftAfter);
            EXPECT_EQ(s.FreshText(draft), "<missing>");
          } else {
            conflicts++;
            EXPECT_TRUE(fs::ConflictingFiles(promoted) || http::CheckErrorForStatus(promoted, 404))
                << promoted.Message();
            EXPECT_EQ(s.FreshText(draft), text(draftAfter));
            EXPECT_EQ(s.FreshText(published), text(publishedAfter));
            // The control.
            if (draftAfter) {
              ASSERT_FALSE(promote(s.ctx, revision()));
              EXPECT_EQ(s.FreshText(published), *draftAfter);
            }
          }
          // Holds for every outcome: a file that was not named in the promotion must stay in the
          // draft even when f0.rego is removed beside it.
          if (sibling) {
            EXPECT_EQ(s.FreshText("policies/r/draft/alice/files/f1.rego"), "package r\n\nsibling := 1\n");
          }
        }
      }
    }
  }
  // Six changes, with and without a sibling, promoting two ways, make 24 combinations, so passing
  // 100 takes more than four stops each on average.
  EXPECT_GT(staged, 100);
  // At least about half of the stops must end in a refusal. With 101 staged, the integer division
  // gives 50, so 51 are needed.
  EXPECT_GT(conflicts, staged / 2);
}

TEST(Promote, EachRootKeepsItsOwnContext) {
  Fixture s;
  // The nested root a/x is stored under its parent's main folder, and each root names its own
  // default context.
  s.Put({{"policies/a/root.json", "={\"default_context\":\"team-a\"}"},
         {"policies/a/main/x/root.json", "={\"default_context\":\"team-x\"}"}});
  // The context is left empty on purpose, so each root fills in its own default: team-a here and
  // team-x for the nested root.
  s.Write("a", "stash", "", {{"p.rego", "package a\n"}});
  s.Write("a/x", "stash", "", {{"q.rego", "package a.x\n"}});
  EXPECT_TRUE(s.Exists("policies/a/stash/team-a/files/p.rego"));
  EXPECT_TRUE(s.Exists("policies/a/main/x/stash/team-x/files/q.rego"));
  // The nested root's context does not hide the parent's files, and each
  // file lands in its own root's context.
  ASSERT_FALSE(s.Promote("a", {"stash", ""}, {{"p.rego", "*"}, {"x/q.rego", "*"}}));
  EXPECT_TRUE(s.Exists("policies/a/draft/team-a/files/p.rego"));
  EXPECT_TRUE(s.Exists("policies/a/main/x/draft/team-x/files/q.rego"));
  EXPECT_FALSE(s.Exists("policies/a/stash/team-a/files/p.rego"));
  EXPECT_FALSE(s.Exists("policies/a/main/x/stash/team-x/files/q.rego"));
}

TEST(Get, RoundTripGolden) {
  Fixture s;
  const std::string module =
      "# METADATA: Description\n# text: the package\npackage r.lib\n\n"
      "# METADATA: description\n# text: allow it\n# METADATA: custom\nallow { true }\n\ndeny { false }\n";
  PoliciesCommit commit;
  commit.PolicyOverlayID = {"draft", "alice"};
  commit.Payload["lib/p.rego"].Content = module;
  commit.Payload["lib/p.rego"].Labels = std::map<std::string, std::string>{{"team", "red"}};
  // The override exists only in this derived context. The upsert and the promotion that carry
  // data.json use it, while the reads below go through the plain one.
  Context data = features::WithOverride(s.ctx, "DATA_FILES", json::Bool(true));
  commit.Payload["lib/data.json"].Content = "{\"k\":1}";
  ASSERT_FALSE(s.c->Upsert(data, "r", commit, {}));
  ASSERT_FALSE(s.Promote("r", {"draft", "alice"}, {{"lib/p.rego", "*"}, {"lib/data.json", "*"}},
                         PolicyOverlayID{"published", ""}, false, &data));
  GetPoliciesOptions o;
  o.Files = o.Namespace = o.Rules = o.RegoMetadata = true;
  auto got = s.c->Get(s.ctx, "r", o);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  apis::testing::ExpectGolden(*got, "round_trip");

  // The options are added to those of the first read, so files, namespace, rules and metadata stay
  // selected; the path is also narrowed to r/lib.
  o.Content = o.Labels = o.Modules = true;
  o.RegoMetadataTypes = {"description"};
  got = s.c->Get(s.ctx, "r/lib", o);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  apis::testing::ExpectGolden(*got, "round_trip_modules");
}

// std::map iterates in key order, so the expected lists in the tests have to be sorted.
std::vector<std::string> Keys(const std::map<std::string, PoliciesUnderRoot>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

TEST(Get, RootsAndFilters) {
  Fixture s;
  s.Put({{"policies/tarqo/root.json", "={}"}, {"policies/empty/root.json", "={}"}});
  s.Write("r", "published", "", {{"p.rego", "package r\n"}, {"q.rego", "package r\n"}, {"s.rego", "package r\n"}});
  s.Write("tarqo", "published", "", {{"p.rego", "package tarqo\n"}});
  // Sends labels with neither content nor a revision, which changes the labels of a file already
  // published; p.rego is still listed afterwards.
  auto label = [&](const char* key, std::map<std::string, std::string> labels) {
    PoliciesCommit commit;
    commit.PolicyOverlayID = {"published", ""};
    commit.Payload[key].Labels = labels;
    ASSERT_FALSE(s.c->Upsert(s.ctx, "r", commit, {}));
  };
  label("p.rego", {{"team", ""}});
  label("q.rego", {{"team", "red"}});

  GetPoliciesOptions roots;
  roots.EmptyRoots = true;
  // Root tarqo is absent from the listing although it has a published file, while the roots
  // without files are shown because EmptyRoots is set.
  EXPECT_EQ(Keys(*s.c->Get(s.ctx, "", roots)), (std::vector<std::string>{"empty", "r", "rv"}));
  // Denying the read drops rv from the listing without failing the call. Asked for directly below,
  // rv gets the same not-found answer as a path that does not exist.
  s.gate->deny.insert("read@rv");
  EXPECT_EQ(Keys(*s.c->Get(s.ctx, "", roots)), (std::vector<std::string>{"empty", "r"}));

  Result<std::map<std::string, PoliciesUnderRoot>> none = s.c->Get(s.ctx, "nowhere/x", roots);
  EXPECT_TRUE(http::CheckErrorForStatus(none.error(), 404));
  EXPECT_EQ(none.error().Message(), "Resource not found: nowhere/x was not found");
  EXPECT_EQ(s.c->Get(s.ctx, "rv", roots).error().Message(), "Resource not found: rv was not found");
  GetPoliciesOptions files;
  files.Files = true;
  // A path inside a known root that matches no file gives an empty result, not the 404 of an
  // unknown root.
  auto empty = s.c->Get(s.ctx, "r/none.rego", files);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // An empty value matches both an empty label and a missing one: p.rego has team set to "" and
  // s.rego has no labels, while q.rego's "red" is left out.
  files.LabelsFilter = {{"team", ""}};
  auto unlabelled = s.c->Get(s.ctx, "r", files);
  std::vector<std::string> names;
  for (const auto& [k, v] : (*unlabelled)["r"].Files) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"p.rego", "s.rego"}));
}

TEST(Get, RulesAndMetadataSelections) {
  Fixture s;
  s.Write("r", "published", "",
          {{"p.rego", "# METADATA: description\n# a: 1\npackage r\n\n# METADATA: other\n# b: 2\nallow { true }\n"},
           {"q/q.rego", "# METADATA: other\n# c: 3\npackage r.q\n\ndeny { false }\n"}});
  s.Write("r", "protected", "", {{"z/z.rego", "package r.z\n\nx { true }\n"}});
  // Packages are keyed by their path below the root's namespace prefix (here
  // the root's own path: no sandbox).
  auto get = [&](GetPoliciesOptions o) {
    o.Namespace = true;
    auto got = s.c->Get(s.ctx, "r", o);
    EXPECT_TRUE(got.ok()) << got.error().Message();
    return apis::testing::Text((*got)["r"].Namespace);
  };
  GetPoliciesOptions rulesOnly;
  rulesOnly.Rules = true;
  // Leaves out the protected overlay, so r/z does not appear at all in this result.
  rulesOnly.Types = std::vector<std::string>{"published"};
  EXPECT_EQ(get(rulesOnly), R"({"r":{"published":{"rules":{"allow":{}}}},"r/q":{"published":{"rules":{"deny":{}}}}})");

  GetPoliciesOptions described;
  described.Rules = described.RegoMetadata = true;
  described.RegoMetadataTypes = {"description"};
  // Asking for one metadata type also hides rules without it: allow has only "other", while deny
  // and x have none. Their packages stay in the result, but empty.
  EXPECT_EQ(get(described),
            R"({"r":{"published":{"metadata":{"description":{"value":{"a":1}}}}},"r/q":{"published":{}},"r/z":{"protected":{}}})");

  // A metadata type alone selects no content, so only the package keys come back.
  GetPoliciesOptions keysOnly;
  keysOnly.RegoMetadataTypes = {"description"};
  EXPECT_EQ(get(keysOnly), R"({"r":{},"r/q":{},"r/z":{}})");
}

TEST(MetaNames, MatchesAndFilters) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    bool want;
  };
  const Case cases[] = {
      {"custom.x", {"custom"}, true},     {"customer", {"custom"}, false},
      {"customer", {"custom", "customer"}, false},  // the first prefix decides
      {"custom", {"custom"}, true},       {"custom@v2", {"custom"}, true},
      {"custom+x", {"custom"}, true},     {"custom/x", {"custom"}, true},
      {"other", {"custom"}, false},       {"x", {""}, false},
      {"", {""}, true},                   {".x", {""}, true},
  };
  // A name matches when it equals the prefix or goes on with a separator such as ".", "@", "+" or
  // "/". The first entry that is a plain prefix settles it: "customer" starts with "custom", the
  // next character is a letter, so the answer is false and the exact "customer" after it is not
  // tried.
  for (const Case& c : cases) EXPECT_EQ(metaNameMatches(c.name, c.names), c.want) << c.name;

  RegoMetadataSet set{{"description", {}}, {"description.long", {}}, {"other", {}}};
  // An empty filter keeps everything rather than nothing.
  EXPECT_EQ(filterRegoMetadata(set, {})->size(), 3u);
  EXPECT_EQ(filterRegoMetadata(set, {"description"})->size(), 2u);
  // No match gives no set at all, whereas adding "" to the filter, as below, gives a set that is
  // present but empty. Callers can tell the two apart.
  EXPECT_FALSE(filterRegoMetadata(set, {"none"}));
  EXPECT_TRUE(filterRegoMetadata(set, {"none", ""})->empty());
}

}  // namespace
}  // namespace tarqo::policies
