/*
 * Checks how a view of the policy store finds files, by writing entries into a test store, taking
 * a view and comparing what walks and lookups report. Three of the walk tests share the tree that
 * Fill lays out, and Walk turns the result into sorted strings, so no expectation depends on the
 * order in which files are visited. A view is one read of the store, so entries go in before View
 * is called. The history test goes through the controller's Upsert instead of raw entries, because
 * it needs one revision per change. The final table runs the path suffix matcher alone, without a
 * store.
 */
#include <algorithm>

#include "services/policies/v2/controller.h"
#include "services/policies/v2/test_fixture.h"

namespace tarqo::policies {
namespace {

using testing::Store;

// A root a with files in three overlays, a nested root a/x and a root b.
void Fill(Store& s) {
  // A nested root is stored under its parent's "main" folder, so policies/a/main/x is the root
  // a/x. The parent also holds x/p.rego in its own published files, which gives two files the
  // logical path a/x/p.rego; the shadowing tests rest on that clash. The folder named "*" tells a
  // literal match from a wildcard, and a%2Fb is the context a/b escaped as one segment.
  std::map<std::string, std::any> m{{"policies/a/root.json", "={}"},
                                    {"policies/a/published/master/files/p.rego", "package a"},
                                    {"policies/a/published/master/files/x/p.rego", "package a.x"},
                                    {"policies/a/published/master/files/d/x.json", "{}"},
                                    {"policies/a/published/master/files/d/y.rego", "package a.d"},
                                    {"policies/a/published/master/files/d/e/z.rego", "package a.d.e"},
                                    {"policies/a/published/master/files/*/lit.rego", "package a"},
                                    {"policies/a/published/latest/files/unseen.rego", "package a"},
                                    {"policies/a/draft/alice/files/q.rego", "package a"},
                                    {"policies/a/draft/bob/files/q.rego", "package a"},
                                    {"policies/a/draft/a%2Fb/files/q.rego", "package a"},
                                    {"policies/a/main/x/root.json", "={}"},
                                    {"policies/a/main/x/published/master/files/p.rego", "package a.x"},
                                    {"policies/b/root.json", "={}"},
                                    {"policies/b/protected/files/r.rego", "package b"}};
  // As upserts leave them: every overlay's files folder roots a log of its own.
  for (const char* f : {"a/published/master/files", "a/draft/alice/files", "a/draft/bob/files", "a/draft/a%2Fb/files",
                        "a/main/x/published/master/files", "b/protected/files"}) {
    m[std::string("policies/") + f] = std::any(fs::NewDirectory()->WithMetadataKey("commit_log_root", true));
  }
  s.Put(m);
}

// "overlay[/context] path (root)" of every file the walk reports, sorted.
std::vector<std::string> Walk(PolicyTreeView& v, const Context& ctx, const char* pattern,
                              WalkPoliciesOptions options = {}, Error* err = nullptr) {
  std::vector<std::string> out;
  Error e = v.WalkPolicies(
      ctx, fs::NewPath(pattern),
      [&](const PolicyFilePtr& f) {
        // Published and protected overlays have an empty context and get no slash, while the
        // decoded context a/b reads "draft/a/b a/q.rego (a)".
        std::string o = f->Overlay.Type + (f->Overlay.Context.empty() ? "" : "/" + f->Overlay.Context);
        out.push_back(o + " " + f->Path.String() + " (" + f->Roots->Path().String() + ")");
        return Error();
      },
      std::move(options));
  // A caller that passes err checks the outcome itself; for the others an error of the walk fails
  // the test here.
  if (err) {
    *err = e;
  } else {
    EXPECT_FALSE(e) << e.Message();
  }
  std::sort(out.begin(), out.end());
  return out;
}

using Files = std::vector<std::string>;

TEST(WalkPolicies, Patterns) {
  Store s;
  Fill(s);
  auto v = s.View();
  // "**" also stands for no folder at all, which is why a/p.rego is in the list; d/x.json is
  // missing because its last segment does not fit "*.rego".
  EXPECT_EQ(Walk(*v, s.ctx, "a/**/*.rego"),
            (Files{"draft/a/b a/q.rego (a)", "draft/alice a/q.rego (a)", "draft/bob a/q.rego (a)",
                   "published a/*/lit.rego (a)", "published a/d/e/z.rego (a)", "published a/d/y.rego (a)",
                   "published a/p.rego (a)", "published a/x/p.rego (a/x)"}));
  // A folder matching the last segment brings everything below it.
  EXPECT_EQ(Walk(*v, s.ctx, "a/d"),
            (Files{"published a/d/e/z.rego (a)", "published a/d/x.json (a)", "published a/d/y.rego (a)"}));
  EXPECT_EQ(Walk(*v, s.ctx, "a/*").size(), 9u);
  EXPECT_EQ(Walk(*v, s.ctx, "a/x/p.rego"), (Files{"published a/x/p.rego (a/x)"}));
  // A pattern that goes on below a file matches nothing, not even the file itself.
  EXPECT_EQ(Walk(*v, s.ctx, "a/d/e/z.rego/deeper"), Files{});
  // "?" takes exactly one character, so it reaches both a and b, and "*.rego" as the last segment
  // leaves out modules in deeper folders.
  EXPECT_EQ(Walk(*v, s.ctx, "?/*.rego"),
            (Files{"draft/a/b a/q.rego (a)", "draft/alice a/q.rego (a)", "draft/bob a/q.rego (a)",
                   "protected b/r.rego (b)", "published a/p.rego (a)"}));

  WalkPoliciesOptions literal;
  literal.DisableWildcards = true;
  // Read as plain text, "*" names just the folder that is really called "*", and the match still
  // brings what lies below it.
  EXPECT_EQ(Walk(*v, s.ctx, "a/*", literal), (Files{"published a/*/lit.rego (a)"}));
  literal.DisableWildcards = true;
  EXPECT_EQ(Walk(*v, s.ctx, "a/**", literal), Files{});

  WalkPoliciesOptions alice;
  alice.Types = std::vector<OverlayType>{"draft"};
  alice.Context = "alice";
  // The empty pattern matches the whole tree, so the type and the context alone narrow this walk.
  EXPECT_EQ(Walk(*v, s.ctx, "", alice), (Files{"draft/alice a/q.rego (a)"}));
  // The context is given decoded, as a/b, although its folder is named a%2Fb.
  alice.Context = "a/b";
  EXPECT_EQ(Walk(*v, s.ctx, "", alice), (Files{"draft/a/b a/q.rego (a)"}));
}

TEST(WalkPolicies, NestedRootShadowsItsParentUnlessUnreadable) {
  Store s;
  Fill(s);
  auto v = s.View();
  EXPECT_EQ(Walk(*v, s.ctx, "a/x"), (Files{"published a/x/p.rego (a/x)"}));
  // The refusal is added after the view was taken and still takes effect, so read access is asked
  // during the walk. The skipped root no longer shadows its parent, and the same logical path now
  // comes from the files of a.
  s.gate->deny.insert("read@a/x");
  EXPECT_EQ(Walk(*v, s.ctx, "a/x"), (Files{"published a/x/p.rego (a)"}));

  WalkPoliciesOptions fail;
  fail.InaccessibleRootAction = InaccessibleRootFail;
  Error err;
  // The files are ignored here; this walk is about the refusal being handed back as its error.
  Walk(*v, s.ctx, "a/x", fail, &err);
  EXPECT_EQ(err.Message(), "Forbidden: not authorized");

  // Without a check the nested root is walked again.
  WalkPoliciesOptions nocheck;
  nocheck.InaccessibleRootAction = InaccessibleRootNoCheck;
  EXPECT_EQ(Walk(*v, s.ctx, "a/x", nocheck), (Files{"published a/x/p.rego (a/x)"}));
}

TEST(WalkPolicies, CallbacksAndOverlays) {
  Store s;
  Fill(s);
  auto v = s.View();
  std::vector<std::string> events;
  WalkPoliciesOptions o;
  // An empty list differs from an absent one, which would walk the overlays of every type.
  o.Types = std::vector<OverlayType>();  // roots only
  // Once this callback is set, nested roots are walked only through the function it receives.
  // Calling it first finishes a/x before a goes on to its own overlays, hence "exit a/x" comes
  // before "exit a".
  o.RootEnterFn = [&](const std::shared_ptr<MergedRootsAccessor>& r, const WalkNestedFunc& nested) -> Result<bool> {
    events.push_back("enter " + r->Path().String());
    TARQO_RETURN_IF_ERROR(nested());
    return r->Path().String() != "b";  // b is left before its overlays
  };
  o.RootExitFn = [&](const std::shared_ptr<MergedRootsAccessor>& r) {
    events.push_back("exit " + r->Path().String());
    return Error();
  };
  // Answering false for b also drops its exit call, so the events end with "enter b".
  EXPECT_EQ(Walk(*v, s.ctx, "", o), Files{});
  EXPECT_EQ(events, (std::vector<std::string>{"enter a", "enter a/x", "exit a/x", "exit a", "enter b"}));

  // OverlaysFn sees each overlay once, with its revision, and can skip it.
  std::vector<std::string> overlays;
  WalkPoliciesOptions f;
  // Types is left unset, so overlays of every type are offered here; the answer false drops the
  // three drafts.
  f.OverlaysFn = [&](const OverlayInfo& info) {
    EXPECT_FALSE(info.Revision.empty());
    overlays.push_back(info.Overlay.Type + "/" + info.Overlay.Context + " " + info.Roots->Path().String());
    return info.Overlay.Type != "draft";
  };
  Files files = Walk(*v, s.ctx, "a", f);
  // Of the nine files below a, the three drafts are gone and six published ones remain.
  EXPECT_EQ(files.size(), 6u);
  EXPECT_EQ(std::count_if(files.begin(), files.end(), [](const std::string& x) { return x.rfind("draft", 0) == 0; }),
            0);
  std::sort(overlays.begin(), overlays.end());
  EXPECT_EQ(overlays, (std::vector<std::string>{"draft/a/b a", "draft/alice a", "draft/bob a", "published/ a",
                                                "published/ a/x"}));
}

TEST(WalkPolicies, UndecodableContextFolderEndsTheWalk) {
  Store s;
  // "%zz" is no valid percent escape, so this folder name cannot be turned into a context. The
  // walk has to stop with an error instead of passing over the folder.
  s.Put({{"policies/a/root.json", "={}"}, {"policies/a/stash/%zz/files/p.rego", "package a"}});
  Error err;
  Walk(*s.View(), s.ctx, "a", {}, &err);
  EXPECT_EQ(err.Message().rfind("cannot decode context name %zz: ", 0), 0u) << err.Message();
  // Different first and last positions mean the name occurs at least twice, once in the prefix and
  // once more in the text after it.
  EXPECT_NE(err.Message().find("%zz"), err.Message().rfind("%zz")) << "the decoding error follows";
}

TEST(PolicyTreeView, EmptyNamespace) {
  Store s;
  auto v = s.View();
  // Without a "policies" tree the view is still made, with a null tree, and its walks succeed
  // without files.
  EXPECT_FALSE(v->tree);
  EXPECT_EQ(Walk(*v, s.ctx, "**"), Files{});
  auto f = v->GetFile(s.ctx, fs::NewPath("a/p.rego"), std::nullopt, "");
  ASSERT_TRUE(f.ok());
  // A file that is not found is a successful result holding null, so callers have to test both the
  // result and the pointer.
  EXPECT_FALSE(*f);
}

TEST(PolicyFile, PathsPackagesAndContents) {
  Store s;
  fs::MetadataMap ns{{"policies:ns", std::string("rules")}};
  s.Put({{"policies/root.json", "={}"},
         {"policies/published/master/files/top.rego", "package top"},
         {"policies/main/systems/abc/root.json", "={}"},
         {"policies/main/systems/abc/main/x/root.json",
          std::any(fs::NewFile()->WithContents("{}")->WithMetadataKey("policies:sandbox", false))},
         {"policies/main/systems/abc/main/x/published/master/files/rules/p.rego",
          std::any(fs::NewFile()->WithContents("package x.rules")->WithMetadataMap(ns))},
         {"policies/main/systems/abc/main/x/published/master/files/rules/data.json", "{}"},
         {"policies/main/systems/abc/main/x/published/master/files/rules/q.rego", "package x.rules"}});
  auto v = s.View();
  auto get = [&](const char* path) {
    auto f = v->GetFile(s.ctx, fs::NewPath(path), std::nullopt, "");
    EXPECT_TRUE(f.ok() && *f) << path;
    return *f;
  };
  for (const char* p : {"systems/abc/x/rules/p.rego", "systems/abc/x/rules/data.json"}) {
    PolicyFilePtr f = get(p);
    EXPECT_EQ(f->Roots->Path().String(), "systems/abc/x");
    // "systems/abc/x/" is 14 characters long, so cutting it off leaves "rules/p.rego" or
    // "rules/data.json".
    EXPECT_EQ(f->PathFromRoot.String(), std::string(p).substr(14));
    // The two files reach the same package by different ways: p.rego through its "policies:ns"
    // value "rules", data.json through the folder it lies in. The short form drops "systems/abc"
    // and keeps "x/rules".
    EXPECT_EQ(f->PackagePath(true)->String(), "systems/abc/x/rules") << p;
    EXPECT_EQ(f->PackagePath(false)->String(), "x/rules") << p;
  }
  // A module without "policies:ns" has no package path.
  EXPECT_FALSE(get("systems/abc/x/rules/q.rego")->PackagePath(true));

  // A root at the top: the path from the root is the whole path.
  PolicyFilePtr top = get("top.rego");
  EXPECT_EQ(top->PathFromRoot.String(), "top.rego");
  // Loaded turns true only through Content, so finding the file must not have read its text.
  EXPECT_FALSE(top->Loaded());
  EXPECT_EQ(*top->Content(s.ctx), "package top");
  EXPECT_TRUE(top->Loaded());
  EXPECT_TRUE(top->Labels()->empty());
  EXPECT_FALSE(top->HasRegoMetadata());
  EXPECT_FALSE(*top->RegoMetadata(s.ctx));
}

TEST(PolicyFile, IterateHistory) {
  Store s;
  s.Put({{"policies/a/root.json", "={\"read_only\":false}"}});
  auto c = NewController(s.ctx, s.ns);
  // Each text differs from the one before, so every round is a real change of p.rego and the
  // history should hold three revisions.
  for (const char* text : {"package a\n", "package a\n\np { true }\n", "package a\n\nq { true }\n"}) {
    PoliciesCommit commit;
    commit.PolicyOverlayID = {"published", ""};
    commit.Payload["p.rego"].Content = text;
    ASSERT_FALSE(c->Upsert(s.ctx, "a", commit, {}));
  }
  PolicyFilePtr f = *s.View()->GetFile(s.ctx, fs::NewPath("a/p.rego"), std::nullopt, "");
  ASSERT_TRUE(f);
  std::vector<int64_t> all;
  ASSERT_FALSE(f->IterateHistory(s.ctx, [&](int64_t rev) {
    all.push_back(rev);
    return true;
  }));
  EXPECT_EQ(all.size(), 3u);
  // Ascending order when read backwards means the revisions arrived newest first.
  EXPECT_TRUE(std::is_sorted(all.rbegin(), all.rend()));
  int calls = 0;
  // The comma expression counts the call and answers false, which ends the iteration after one
  // revision; stopping early is not an error.
  ASSERT_FALSE(f->IterateHistory(s.ctx, [&](int64_t) { return ++calls, false; }));
  EXPECT_EQ(calls, 1);
}

TEST(SuffixCheck, Cases) {
  struct Case {
    const char* path;
    const char* suffix;
    bool want;
  };
  const Case cases[] = {
      {"a/b/c.rego", "", true},          {"a/b/c.rego", "*.rego", true},     {"a/b/c.json", "*.rego", false},
      {"a/b/c.rego", "b/*.rego", true},  {"a/b/c.rego", "x/*.rego", false},  {"a/b/c.rego", "a/**/c.rego", true},
      {"a/c.rego", "a/**/c.rego", true}, {"c.rego", "a/**/c.rego", false},   {"a/b/c/d", "b/**", true},
      {"a", "a/b", false},               {"x/a/y/b/z", "a/**/b/*", true},    {"x/a/y/z", "a/**/b/*", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(suffixCheck(fs::NewPath(c.path), fs::NewPath(c.suffix)), c.want) << c.path << " " << c.suffix;
  }
}

}  // namespace
}  // namespace tarqo::policies
