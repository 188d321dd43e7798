/*
 * Tests the pull-request check runner from its parts up to whole runs. The first half calls the
 * free functions directly: splitting documents, matching patterns, summarising results and reading
 * the checks file. The second half uses the Runner fixture, which joins a fake service, a
 * temporary repository and a recording updater. A test there sets up the service's replies, writes
 * the files and ".tarqo.yaml", calls Execute and then reads the outcome from the recorded updates,
 * the worker's Output and the requests and decisions that the service received. A worker receives
 * the recorder when it is made, so a second run needs its new recorder in place before its worker.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "eval/builtins/builtins.h"
#include "features/flag.h"
#include "fakes/agent/agent_service.h"
#include "fakes/git/git_servers.h"
#include "nethttp/testing/stalling.h"
#include "rego/value/value_json.h"
#include "services/github-check-worker/kubernetes/kubernetes.h"
#include "services/github-check-worker/terraform/terraform.h"
#include "services/github-check-worker/worker/glob.h"
#include "services/github-check-worker/worker/internal.h"
#include "utils/sprintf.h"

namespace tarqo::worker {
namespace {

namespace fs = std::filesystem;
using fakes::AgentService;
using fakes::BundleArchive;
using rego::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Writes files below a fresh directory, removed at the end.
class Dir {
 public:
  Dir() : path_(fakes::TempDir("tarqo-check-repo-")) {}
  void Write(const std::string& rel, const std::string& text) const {
    // Parent folders come first, because an ofstream does not create them and would write nothing,
    // without an error here. The stream is a temporary, so the text is flushed and the file closed
    // when the statement ends.
    fs::path p = fs::path(path_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Keeps updates in the order in which they arrive instead of sending them anywhere. Writers and
// readers both take the mutex, so checks may report from more than one thread; it is mutable so
// that the const readers can lock it.
class Recorder final : public store::CheckUpdater {
 public:
  Error Update(const Context&, const github::UpdateCheckRunOptions& u) override {
    std::lock_guard lock(mu_);
    updates_.push_back(u);
    return {};
  }
  std::vector<github::UpdateCheckRunOptions> Updates() const {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock, so a caller can walk it while further updates arrive.
    return updates_;
  }
  // The completion of a check run (fails the test when there is none).
  github::UpdateCheckRunOptions Completed(const std::string& name) const {
    // Returns the first completion of the name. A recorder reused for two runs would therefore
    // answer with the first run's result, which is why tests with a second run replace it.
    for (const auto& u : Updates()) {
      if (u.Name == name && u.Status == "completed") return u;
    }
    // ASSERT macros work only in functions that return void, so this records a failure and goes
    // on. The caller then gets empty options without an output.
    ADD_FAILURE() << "no completion of " << name;
    return {};
  }

 private:
  mutable std::mutex mu_;
  std::vector<github::UpdateCheckRunOptions> updates_;
};

// Makes an absent value differ from an empty one in comparisons: a local run must report its head
// branch as "", which "<absent>" would not equal.
std::string Text(const std::optional<std::string>& s) { return s.value_or("<absent>"); }

// Outbound connections to loopback are refused unless allowed.
Context Loopback() {
  // The permission lives in the returned context alone. It is passed to Clone and to the run whose
  // policy calls http.send; runs that only talk to the service use a plain Context.
  return features::WithOverride(Context(), "NET_EGRESS_ALLOW_CIDRS", json::NewArraySlice({json::String("127.0.0.0/8")}));
}

// ---- documents, patterns and summaries ----

TEST(Documents, SplitAtSeparatorLines) {
  struct Case {
    std::string content;
    std::vector<std::tuple<int, int, std::string>> docs;  // start, end, content
  };
  // Lines count from 0. A piece ends at the index of its separator line, and the last piece at the
  // number of newlines in the text: "a\n---\nb\n" has three, so b spans 2 to 3, while "a\n---" has
  // one, so its empty last piece starts at 2 and ends at 1. A separator on the very first line
  // yields no empty piece before it, but a blank line before it does. One trailing blank is
  // accepted; a carriage return or a fourth dash is not.
  std::vector<Case> cases = {
      {"a: 1\nb: 2", {{0, 1, "a: 1\nb: 2"}}},
      {"a\n---\nb\n", {{0, 1, "a"}, {2, 3, "b"}}},
      {"---\na\n", {{1, 2, "a"}}},
      {"a\n---", {{0, 1, "a"}, {2, 1, ""}}},
      {"a\n---\n", {{0, 1, "a"}, {2, 2, ""}}},
      {"a\n--- \nb", {{0, 1, "a"}, {2, 2, "b"}}},
      {"a\n---\r\nb", {{0, 2, "a\n---\r\nb"}}},
      {"a\n----\nb", {{0, 2, "a\n----\nb"}}},
      {"", {{0, 0, ""}}},
      {"\n---\nb", {{0, 1, ""}, {2, 2, "b"}}},
  };
  for (const Case& c : cases) {
    std::vector<std::tuple<int, int, std::string>> got;
    for (const Document& d : allDocuments("f.yaml", c.content)) {
      EXPECT_EQ(d.Path, "f.yaml");
      got.emplace_back(d.StartLine, d.EndLine, d.Content);
    }
    // PrintToString shows newlines and carriage returns as escapes, without which several of these
    // inputs would look alike in a failure message.
    EXPECT_EQ(got, c.docs) << testing::PrintToString(c.content);
  }
}

TEST(Patterns, MatchWithinSegments) {
  struct Case {
    std::string pattern, name;
    bool match;
  };
  // Neither star nor question mark crosses a slash, and a star does match a leading dot. Only ^
  // negates a class: in "[!a]x" the exclamation mark is an ordinary member, so "!x" matches. A
  // question mark takes a whole character, not a byte, as "é?" against "éü" shows. In "*x*y"
  // against "axbxy" the first star takes "a" and the second "bx".
  std::vector<Case> cases = {
      {"*.yaml", "a.yaml", true},     {"*.yaml", "d/a.yaml", false}, {"k8s/*/x", "k8s/a/x", true},
      {"a?c", "abc", true},           {"a?c", "a/c", false},         {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},       {"[!a]x", "!x", true},         {"\\*", "*", true},
      {"*", ".hidden", true},         {"é?", "éü", true},            {"*x*y", "axbxy", true},
  };
  for (const Case& c : cases) {
    auto m = Match(c.pattern, c.name);
    ASSERT_TRUE(m.ok()) << c.pattern;
    EXPECT_EQ(*m, c.match) << c.pattern << " " << c.name;
  }
  // A malformed pattern must be reported even where the name has already failed to match: "a[b"
  // differs from "zzz" at its first letter, yet the result is the syntax error and not a plain
  // false.
  for (std::string bad : {"[", "a[b", "[]", "x\\", "[a-]", "*[z"}) {
    auto m = Match(bad, "zzz");
    ASSERT_FALSE(m.ok()) << bad;
    EXPECT_EQ(m.error().Message(), "syntax error in pattern");
  }
  // Here a malformed pattern merely matches nothing and the patterns after it still count, unlike
  // filesMatchingGlob, which returns the syntax error.
  EXPECT_TRUE(matchesSomeGlob("k8s/a.yaml", {"[", "k8s/*.yaml"}));
  EXPECT_FALSE(matchesSomeGlob("k8s/a.yaml", {"["}));
}

TEST(Patterns, FilesStayInTheRepository) {
  Dir repo;
  Dir outside;
  outside.Write("secret.yaml", "s");
  repo.Write("k8s/b.yaml", "b");
  repo.Write("k8s/a.yaml", "a");
  repo.Write("k8s/sub/c.yaml", "c");
  repo.Write("k8s/.d.yaml", "d");
  // A folder whose name fits the pattern must be left out, since only files can be checked.
  fs::create_directories(repo.path() + "/k8s/dir.yaml");
  // The two links differ only in where they lead. The one that resolves outside the repository is
  // dropped without an error; the one that stays inside is listed under its own name, not its
  // target's.
  fs::create_symlink(outside.path() + "/secret.yaml", repo.path() + "/k8s/link-out.yaml");
  fs::create_symlink(repo.path() + "/k8s/a.yaml", repo.path() + "/k8s/link-in.yaml");
  // Opening a FIFO for reading blocks until a writer appears, so listing it as a file could hang a
  // run.
  ASSERT_EQ(mkfifo((repo.path() + "/k8s/fifo.yaml").c_str(), 0600), 0);

  struct Case {
    std::vector<std::string> patterns;
    std::vector<std::string> paths;
    std::string error;
  };
  // Paths are sorted within one pattern, while patterns keep their given order and repeats stay:
  // "k8s/b.yaml" followed by "k8s/?.yaml" gives b, a, b. A pattern without a match is an empty
  // list, but one that climbs out through ".." or is absolute is an error, even when its target
  // exists.
  std::vector<Case> cases = {
      {{"k8s/*.yaml"}, {"k8s/.d.yaml", "k8s/a.yaml", "k8s/b.yaml", "k8s/link-in.yaml"}, ""},
      {{"k8s/b.yaml", "k8s/?.yaml"}, {"k8s/b.yaml", "k8s/a.yaml", "k8s/b.yaml"}, ""},
      {{"*/*/c.yaml"}, {"k8s/sub/c.yaml"}, ""},
      {{"k8s/missing.yaml"}, {}, ""},
      {{"k8s/link-out.yaml"}, {}, ""},
      {{"k8s/["}, {}, "syntax error in pattern"},
      {{"../*/secret.yaml"}, {}, "file pattern \"../*/secret.yaml\" leads out of the repository"},
      {{"k8s/../../x"}, {}, "file pattern \"k8s/../../x\" leads out of the repository"},
      {{outside.path() + "/secret.yaml"}, {}, "leads out of the repository"},
  };
  for (const Case& c : cases) {
    auto got = filesMatchingGlob(Context(), repo.path(), c.patterns);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.patterns[0];
      // Compares a part only, because the message for the absolute pattern also holds a temporary
      // path that changes from run to run.
      EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.paths) << c.patterns[0];
  }
}

// Links to a folder above would take the walk around the cycle once per
// link at every step: each folder is entered once per step, by its own
// name where it has one, and a walk whose time is up ends with that error.
TEST(Patterns, LinkedFoldersAreWalkedOnce) {
  Dir repo;
  repo.Write("a.yaml", "a");
  repo.Write("k8s/x.yaml", "x");
  for (const char* link : {"l1", "l2", "l3"}) fs::create_directory_symlink(".", repo.path() + "/" + link);
  fs::create_directory_symlink("k8s", repo.path() + "/alias");
  std::string deep, deepMatch;
  for (int i = 0; i < 12; i++) {
    deep += "*/";
    deepMatch += "l1/";
  }
  struct Case {
    std::string pattern;
    std::vector<std::string> paths;
  };
  // The folder k8s wins over its link "alias" although the link sorts first, because a folder's
  // own name is preferred. That choice concerns wildcards only: a step spelled out, as in
  // "l2/alias/x.yaml", is kept as written.
  const Case cases[] = {
      {"*/a.yaml", {"l1/a.yaml"}},
      {deep + "a.yaml", {deepMatch + "a.yaml"}},
      {"*/x.yaml", {"k8s/x.yaml"}},
      {"*/*/x.yaml", {"l1/k8s/x.yaml"}},
      {"l2/alias/x.yaml", {"l2/alias/x.yaml"}},
      {"l2/*/x.yaml", {"l2/k8s/x.yaml"}},
  };
  for (const Case& c : cases) {
    auto got = filesMatchingGlob(Context(), repo.path(), {c.pattern});
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.paths) << c.pattern;
  }

  auto [ctx, cancel] = WithCancel(Context());
  // The context ends before the walk starts, so a pattern that matched above must now give the
  // context's error and not an empty or partial list.
  cancel();
  auto late = filesMatchingGlob(ctx, repo.path(), {deep + "a.yaml"});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Message(), ctx.Err().Message());
}

// Sets just the path and level, from which the summaries sort files into errors, monitoring errors
// and advice. The line range, message and title stay absent.
github::CheckRunAnnotation At(const std::string& path, const std::string& level) {
  github::CheckRunAnnotation a;
  a.Path = path;
  a.AnnotationLevel = level;
  return a;
}

TEST(Results, TitlesSummariesAndConclusions) {
  struct Case {
    Counters counters;
    Annotations annotations;
    std::string conclusion, title, summary;
  };
  // The title takes its numbers from the counters: the first is the failures and the fourth the
  // files. The summary takes its paths from the annotations, each once per level. The fourth case
  // shows the difference: three failure annotations name a twice and b once, the counter says 2,
  // and the list holds a and b. With no failures, a warning or a notice makes the conclusion
  // neutral.
  std::vector<Case> cases = {
      {{0, 0, 0, 1}, {}, "success", "1 file checked", "All documents passed policy checks"},
      {{0, 0, 0, 0}, {}, "success", "0 files checked", "All documents passed policy checks"},
      {{1, 0, 0, 1}, {At("a", "failure")}, "failure", "1 file checked with 1 failures",
       "Found errors in the following files:\n* a\n"},
      {{2, 1, 0, 3},
       {At("a", "failure"), At("b", "failure"), At("a", "failure"), At("c", "warning")},
       "failure", "3 files checked with 2 failures",
       "Found errors in the following files:\n* a\n* b\n\n\nFound monitoring errors in the following files:\n* c\n"},
      {{0, 1, 0, 2}, {At("c", "warning")}, "neutral", "2 files checked",
       "All documents passed policy checks\n\nFound monitoring errors in the following files:\n* c\n"},
      {{0, 0, 1, 1}, {At("n", "notice")}, "neutral", "1 file checked",
       "All documents passed policy checks\n\nFound advice errors in the following files:\n* n\n"},
  };
  for (const Case& c : cases) {
    github::CheckRunOutput out;
    EXPECT_EQ(runCheckResult(&out, c.annotations, c.counters), c.conclusion) << c.title;
    EXPECT_EQ(Text(out.Title), c.title);
    EXPECT_EQ(Text(out.Summary), c.summary);
    EXPECT_FALSE(out.Text.has_value());
    EXPECT_EQ(out.Annotations.size(), c.annotations.size());
  }

  // With no results the run counts as a success, and the summary and text are present but empty,
  // not absent.
  auto [conclusion, out] = summarizeChecks({});
  EXPECT_EQ(conclusion, "success");
  EXPECT_EQ(Text(out.Title), "0 successful checks");
  EXPECT_EQ(Text(out.Summary), "");
  EXPECT_EQ(Text(out.Text), "");

  // One check may count in two groups. "both" has a warning and a failure, so three checks give 1
  // successful, 2 with warnings and 1 failed, and its name is listed under both headings. A notice
  // counts as a warning here. The names come out in the map's sorted order.
  std::map<std::string, github::CheckRunOutput> results;
  results["ok"] = {};
  results["warned"].Annotations = {At("x", "notice")};
  results["both"].Annotations = {At("x", "warning"), At("y", "failure")};
  std::tie(conclusion, out) = summarizeChecks(results);
  EXPECT_EQ(conclusion, "failure");
  EXPECT_EQ(Text(out.Title), "1 successful check, 2 had warnings, 1 failed");
  EXPECT_EQ(Text(out.Summary),
            "Successful checks:\n * ok\n\nChecks with warnings:\n * both\n * warned\n\nFailed checks:\n * both\n\n");
}

TEST(ChecksFile, MissingMalformedAndRead) {
  Dir repo;
  auto missing = readTarqoFile(repo.path());
  ASSERT_FALSE(missing.ok());
  // As finds the EventError that the error carries, so the title and text can be read apart from
  // the message, which is the summary alone.
  const EventError* e = As<EventError>(missing.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Title, "No .tarqo.yaml file");
  EXPECT_EQ(e->Summary,
            "Unable to find a file named '.tarqo.yaml' at the root of the directory. This check requires that file to "
            "describe what policy checks to run.");
  EXPECT_EQ(e->Text, "open " + repo.path() + "/.tarqo.yaml: no such file or directory");
  EXPECT_EQ(missing.error().Message(), e->Summary);

  // An empty text and a lone comment hold no YAML error, yet they are refused like the unclosed
  // list and the number in place of a mapping, so an empty checks file does not pass as one with
  // no checks.
  for (std::string text : {"", "# only a comment\n", "checks: [1, 2\n", "checks: 5\n"}) {
    repo.Write(".tarqo.yaml", text);
    // The "/./" checks that an unnormalised directory still leads to the file: the expected title
    // is the malformed one, not the one for an absent file.
    auto bad = readTarqoFile(repo.path() + "/./");
    ASSERT_FALSE(bad.ok()) << text;
    const EventError* m = As<EventError>(bad.error());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Title, "Malformed .tarqo.yaml file");
    EXPECT_EQ(m->Summary, "Unable to parse the .tarqo.yaml file. This file must be valid yaml.");
    EXPECT_FALSE(m->Text.empty());
    EXPECT_EQ(m->Text.find("Go "), std::string::npos) << m->Text;
  }

  // Names are what the file says: none given twice, none the overall check's.
  struct Refused {
    std::string text;
    std::string summary;
  };
  for (const Refused& r : std::vector<Refused>{
           {"checks:\n  foo: {system_id: A, files: [a]}\n  foo: {system_id: B, files: [b]}\n",
            "The .tarqo.yaml file defines the check \"foo\" twice (lines 2 and 3). Give each a name of its own."},
           {"checks:\n  foo:\n    files: [a]\n    files: [b]\n",
            "The .tarqo.yaml file defines the key \"files\" of checks.foo twice (lines 3 and 4). Give each a name "
            "of its own."},
           {"checks: {}\nchecks: {foo: {files: [a]}}\n",
            "The .tarqo.yaml file defines the key \"checks\" twice (lines 1 and 2). Give each a name of its own."},
           {"checks:\n  Tarqo Check: {system_id: A, files: [a]}\n",
            "The .tarqo.yaml file names a check \"Tarqo Check\", which is the name of the summary of all checks. "
            "Give the check another name."},
       }) {
    repo.Write(".tarqo.yaml", r.text);
    auto bad = readTarqoFile(repo.path());
    ASSERT_FALSE(bad.ok()) << r.text;
    const EventError* m = As<EventError>(bad.error());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Title, "Malformed .tarqo.yaml file");
    EXPECT_EQ(m->Summary, r.summary);
  }

  repo.Write(".tarqo.yaml",
             "version: 1\nchecks:\n  foo:\n    system_id: S\n    files: [a, b]\n    other: 1\n    mutating: true\n"
             "chekcs: {}\n");
  std::vector<std::string> unknown;
  // The second argument is optional and collects unknown keys without failing the read. They
  // arrive sorted, not in file order: "chekcs" is the last line of the file but comes before
  // "version".
  auto spec = readTarqoFile(repo.path(), &unknown);
  ASSERT_TRUE(spec.ok()) << spec.error().Message();
  // Only top-level keys are named; a check's own extra members are not.
  EXPECT_THAT(unknown, ElementsAre("chekcs", "version"));
  ASSERT_EQ(spec->Checks.size(), 1u);
  const Check& c = spec->Checks.at("foo");
  EXPECT_EQ(c.SystemID, "S");
  EXPECT_THAT(c.Files, ElementsAre("a", "b"));
  EXPECT_TRUE(c.Mutating);
}

// ---- the runner against a service ----

constexpr const char* kValidating = R"(package policy["com.tarqo.kubernetes.validating"].main

main = {"outcome": {"allowed": count(deny) == 0, "system": {
  "enforced": [{"allowed": false, "message": m} | deny[m]],
  "monitored": [{"message": m} | warn[m]]}}}

deny[msg] {
  input.request.object.spec.replicas > 3
  msg := sprintf("%s: too many replicas", [input.request.object.metadata.name])
}

warn[msg] {
  not input.request.object.metadata.labels.owner
  msg := "no owner"
}
)";

// An allowed finding that still has a message, placed under a stack instead of the system. The
// "mut" check expects it as a notice, which makes the check neutral rather than failed.
constexpr const char* kMutating = R"(package policy["com.tarqo.kubernetes.mutating"].main

main = {"outcome": {"stacks": {"s1": {"enforced": [{"allowed": true, "message": "label added"}]}}}}
)";

// Names, as a JSON pointer, the part of the input that must not reach the decision log. The
// policies still see it; the logged decision lacks it and lists the pointer under "erased".
constexpr const char* kMask = R"(package system.log

mask["/input/request/object/metadata/annotations"]
)";

// Breaks neither rule, with one replica and an owner label. Its secret annotation is there for the
// mask to remove from the logged decision.
constexpr const char* kGood = R"(kind: Deployment
apiVersion: apps/v1
metadata:
  name: good
  labels: {owner: me}
  annotations: {secret: s3cr3t}
spec: {replicas: 1}
)";

// The first document breaks both rules, with 5 replicas against a limit of 3 and no owner label;
// the second breaks none. Findings must therefore point at the first document only.
constexpr const char* kBad = R"(kind: Deployment
metadata:
  name: big
spec: {replicas: 5}
---
kind: Deployment
metadata:
  name: small
  labels: {owner: me}
spec: {replicas: 1}
)";

// Builds the service's reply for one system. The id and type are pasted in without escaping, so
// they must not contain quotes or backslashes. Decisions are expected to carry the system type
// joined to "validating/rules" as their policy-type label.
std::string SystemJSON(const std::string& id, const std::string& type) {
  return R"({"result": {"id": ")" + id + R"(", "type": ")" + type +
         R"(", "policies": [{"type": "validating/rules", "enforcement": {"enforced": true, "type": "opa"}},
                            {"type": "monitor/rules", "enforcement": {"enforced": false}}]}})";
}

// The test framework makes a new fixture for each test, so the service, repository and recorder
// start out empty. The order within a test matters: systems and files first, then the worker, then
// Execute.
class Runner : public ::testing::Test {
 protected:
  Runner() {
    // The translators and built-ins must be registered before a worker looks for them. This runs
    // again for each test in the process, so registering twice must not be an error.
    kubernetes::Register();
    terraform::Register();
    EXPECT_FALSE(eval::RegisterBuiltins());
  }

  // A system of the type whose one policy bundle holds the modules.
  void AddSystem(const std::string& id, const std::string& type, const std::map<std::string, std::string>& modules) {
    svc.SetJSON("/v1/systems/" + id, 200, SystemJSON(id, type));
    // The worker learns its bundle names from this discovery bundle, and the name "systems/<id>"
    // must agree with the path set below. Without that path the download ends in a 404, as the
    // missing-bundle check shows. The revision "rev-<id>" later appears in the decisions.
    svc.SetBundle("/v1/systems/" + id + "/discovery",
                  BundleArchive({}, R"({"discovery": {"bundles": {"systems/)" + id + R"(": {}}}})"), "");
    svc.SetBundle("/v1/bundles/systems/" + id, BundleArchive(modules, "{}", "rev-" + id), "");
  }

  std::unique_ptr<checkWorker> NewWorker(github::ClientFactory clients = nullptr,
                                         github::TokenFactory tokens = nullptr,
                                         std::optional<github::Repository> repo = std::nullopt,
                                         std::optional<github::PullRequest> pr = std::nullopt) {
    auto w = NewCheckWorker(http::MakeTenantURLFactory("", svc.URL()), "", "T0K", std::move(clients),
                            std::move(tokens), recorder, 0, std::move(repo), std::move(pr));
    EXPECT_TRUE(w.ok()) << w.error().Message();
    // Tests need the concrete class to set stopDeadline. A unique_ptr does not convert to one of a
    // derived type, so ownership is released and taken up again; the cast holds because
    // NewCheckWorker creates a checkWorker.
    return std::unique_ptr<checkWorker>(static_cast<checkWorker*>(w->release()));
  }

  AgentService svc;
  Dir repo;
  // Shared, because the worker keeps its own hold on it while the test reads it. Assigning a new
  // recorder affects only workers made afterwards.
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

TEST_F(Runner, ChecksAreReportedAndDecisionsLogged) {
  AddSystem("S1", "kubernetes:v2", {{"/validating.rego", kValidating}, {"/mutating.rego", kMutating},
                                    {"/mask.rego", kMask}});
  // No discovery or bundle is set for S2: its check must fail on the unsupported type and not on a
  // download.
  svc.SetJSON("/v1/systems/S2", 200, SystemJSON("S2", "envoy"));
  repo.Write("k8s/good.yaml", kGood);
  repo.Write("k8s/bad.yaml", kBad);
  // The first three checks complete, one clean, one with findings and one through the mutating
  // policy. The last three stop with an error: an unsupported system type, patterns without a
  // matching file and mocks that are not JSON.
  repo.Write(".tarqo.yaml", R"(checks:
  good: {system_id: S1, files: [k8s/good.yaml]}
  bad: {system_id: S1, files: ["k8s/b*.yaml"]}
  mut: {system_id: S1, mutating: true, files: [k8s/good.yaml]}
  unknown: {system_id: S2, files: [k8s/good.yaml]}
  none: {system_id: S1, files: ["nothing/*.yaml", "k8s/x"]}
  badmocks: {system_id: S1, files: [k8s/good.yaml], mocks: "{not json"}
)");
  auto w = NewWorker();
  // An Error converts to true when there is one. Failed checks are results to be reported, so
  // Execute itself still succeeds.
  ASSERT_FALSE(w->Execute(Context(), repo.path()));

  // Every check runs through in_progress to completed, the overall check first and last.
  auto updates = recorder->Updates();
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.front().Name, "Tarqo Check");
  EXPECT_EQ(Text(updates.front().Status), "in_progress");
  EXPECT_EQ(Text(updates.front().HeadBranch), "");
  EXPECT_EQ(updates.back().Name, "Tarqo Check");
  EXPECT_EQ(Text(updates.back().Status), "completed");

  auto good = recorder->Completed("good");
  EXPECT_EQ(Text(good.Conclusion), "success");
  EXPECT_EQ(Text(good.Output->Title), "1 file checked");

  auto bad = recorder->Completed("bad");
  EXPECT_EQ(Text(bad.Conclusion), "failure");
  // The title counts files, not documents: bad.yaml holds two documents but is one file.
  EXPECT_EQ(Text(bad.Output->Title), "1 file checked with 1 failures");
  EXPECT_EQ(Text(bad.Output->Summary),
            "Found errors in the following files:\n* k8s/bad.yaml\n\n\n"
            "Found monitoring errors in the following files:\n* k8s/bad.yaml\n");
  ASSERT_EQ(bad.Output->Annotations.size(), 2u);
  const auto& failure = bad.Output->Annotations[0];
  EXPECT_EQ(Text(failure.Path), "k8s/bad.yaml");
  EXPECT_EQ(failure.StartLine.value_or(-1), 0);
  EXPECT_EQ(failure.EndLine.value_or(-1), 4);
  EXPECT_EQ(Text(failure.AnnotationLevel), "failure");
  EXPECT_EQ(Text(failure.Message), "Failed policy");
  EXPECT_EQ(Text(failure.Title), "Message: big: too many replicas");
  EXPECT_EQ(Text(bad.Output->Annotations[1].Message), "Monitor warning");

  auto mut = recorder->Completed("mut");
  EXPECT_EQ(Text(mut.Conclusion), "neutral");
  ASSERT_EQ(mut.Output->Annotations.size(), 1u);
  EXPECT_EQ(Text(mut.Output->Annotations[0].Title), "Message: label added");
  EXPECT_EQ(Text(mut.Output->Annotations[0].AnnotationLevel), "notice");

  auto unknown = recorder->Completed("unknown");
  EXPECT_EQ(Text(unknown.Conclusion), "failure");
  // An error without a title of its own appears whole as title, summary and text, unlike the
  // EventErrors in the tests below, whose three parts differ.
  const std::string unsupported =
      "system of type: \"envoy\" is not supported. currently supported types: "
      "[kubernetes kubernetes:v2 template.terraform:2.0]";
  EXPECT_EQ(Text(unknown.Output->Title), unsupported);
  EXPECT_EQ(Text(unknown.Output->Summary), unsupported);
  EXPECT_EQ(Text(unknown.Output->Text), unsupported);
  EXPECT_EQ(Text(recorder->Completed("none").Output->Title),
            "did not find any files matching the paths nothing/*.yaml, k8s/x");
  EXPECT_THAT(Text(recorder->Completed("badmocks").Output->Title), HasSubstr("invalid mocks for check badmocks: "));

  auto overall = recorder->Completed("Tarqo Check");
  // Checks that ended with an error are reported under their own names but not counted here. Of
  // the six, bad counts as a warning and a failure, mut as a warning and good as a success;
  // unknown, none and badmocks are left out, as they are from Output.
  EXPECT_EQ(Text(overall.Conclusion), "failure");
  EXPECT_EQ(Text(overall.Output->Title), "1 successful check, 2 had warnings, 1 failed");
  EXPECT_EQ(Text(overall.Output->Summary),
            "Successful checks:\n * good\n\nChecks with warnings:\n * bad\n * mut\n\nFailed checks:\n * bad\n\n");

  std::vector<std::string> completed;
  for (const auto& [name, out] : w->Output()) completed.push_back(name);
  EXPECT_THAT(completed, ElementsAre("bad", "good", "mut"));

  // The service saw the token; every evaluation became one decision, masked by the bundle's rule.
  auto sys = svc.RequestsTo("GET", "/v1/systems/S1");
  ASSERT_FALSE(sys.empty());
  EXPECT_EQ(sys[0].Header("Authorization"), "Bearer T0K");
  auto events = svc.Events();
  ASSERT_EQ(events.size(), 5u);  // good, bad (two documents), mut (mutating and validating)
  // The path joins the package, which ends in main, with its rule main, hence the doubled ending.
  // The validating policy was evaluated four times: once for good, twice for bad's two documents
  // and once for mut, which also ran the mutating policy once.
  std::map<std::string, int> paths;
  for (const Value& e : events) paths[e.Get(Value::String("path"))->value.Str()]++;
  EXPECT_EQ(paths["policy/com.tarqo.kubernetes.validating/main/main"], 4);
  EXPECT_EQ(paths["policy/com.tarqo.kubernetes.mutating/main/main"], 1);
  Value first;
  // Without a break the last decision about k8s/good.yaml is the one kept. There are three of
  // them, one from good and two from mut.
  for (const Value& e : events) {
    const Value& labels = e.Get(Value::String("labels"))->value;
    if (labels.Get(Value::String("file"))->value.Str() == "k8s/good.yaml") first = e;
  }
  ASSERT_TRUE(first.Is(rego::Kind::Object));
  EXPECT_EQ(rego::ToJSON(first.Get(Value::String("labels"))->value),
            R"({"file":"k8s/good.yaml","policy-type":"kubernetes:v2/validating/rules","source":"git-check",)"
            R"("system-id":"S1","system-type":"kubernetes:v2"})");
  EXPECT_EQ(rego::ToJSON(first.Get(Value::String("bundles"))->value), R"({"systems/S1":{"revision":"rev-S1"}})");
  EXPECT_EQ(rego::ToJSON(first.Get(Value::String("erased"))->value),
            R"(["/input/request/object/metadata/annotations"])");
  // Get returns a pointer that is null for an absent key, so the comparison shows that the
  // annotations are gone while the metadata around them is still logged.
  const Value& request = first.Get(Value::String("input"))->value.Get(Value::String("request"))->value;
  EXPECT_EQ(request.Get(Value::String("object"))->value.Get(Value::String("metadata"))->value.Get(
                Value::String("annotations")),
            nullptr);
  EXPECT_NE(first.Get(Value::String("result")), nullptr);
  EXPECT_NE(first.Get(Value::String("metrics"))->value.Get(Value::String("timer_server_handler_ns")), nullptr);
}

// A file of two documents fails on its second document whatever the
// separator line looks like: the lines split at a bare "---", and a piece
// left whole still has each of its documents evaluated (and logged),
// reported at the piece's lines.
TEST_F(Runner, EveryDocumentIsEvaluatedWhateverItsSeparator) {
  AddSystem("S1", "kubernetes:v2", {{"/validating.rego", kValidating}});
  // Both documents have an owner, so no monitoring finding can appear. The only finding expected
  // is the second document's 5 replicas, and it is missed if evaluation stops after the first
  // document.
  const std::string first = "kind: Deployment\nmetadata: {name: small, labels: {owner: me}}\nspec: {replicas: 1}\n";
  const std::string second = "kind: Deployment\nmetadata: {name: big, labels: {owner: me}}\nspec: {replicas: 5}\n";
  struct Case {
    std::string name, separator, lineEnd;
    int startLine;  // of the failure; it ends at line 7, the file's last
  };
  const Case cases[] = {
      {"lf", "---", "\n", 4},
      {"lf-one-blank", "--- ", "\n", 4},
      {"crlf", "---", "\r\n", 0},
      {"comment", "--- # second", "\n", 0},
      {"crlf-comment", "--- # second", "\r\n", 0},
      {"blanks", "---   ", "\n", 0},
      {"tab", "---\t", "\n", 0},
  };
  std::string checks = "checks:\n";
  for (const Case& c : cases) {
    auto ends = [&](std::string text) {
      // Steps over the whole inserted ending. For "\r\n" a step of 1 would land on the newline
      // just written and replace it again without end; "a\nb" becomes "a\r\nb" and the search
      // resumes at index 3.
      for (size_t i = 0; (i = text.find('\n', i)) != std::string::npos; i += c.lineEnd.size()) {
        text.replace(i, 1, c.lineEnd);
      }
      return text;
    };
    repo.Write(c.name + ".yaml", ends(first + c.separator + "\n" + second));
    checks += "  " + c.name + ": {system_id: S1, files: [" + c.name + ".yaml]}\n";
  }
  repo.Write(".tarqo.yaml", checks);
  auto w = NewWorker();
  ASSERT_FALSE(w->Execute(Context(), repo.path()));
  std::map<std::string, int> decisions;
  for (const Value& e : svc.Events()) {
    decisions[e.Get(Value::String("labels"))->value.Get(Value::String("file"))->value.Str()]++;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = recorder->Completed(c.name);
    EXPECT_EQ(Text(u.Conclusion), "failure");
    ASSERT_TRUE(u.Output);
    EXPECT_EQ(Text(u.Output->Title), "1 file checked with 1 failures");
    ASSERT_EQ(u.Output->Annotations.size(), 1u);
    const auto& a = u.Output->Annotations[0];
    EXPECT_EQ(Text(a.Title), "Message: big: too many replicas");
    EXPECT_EQ(a.StartLine.value_or(-1), c.startLine);
    EXPECT_EQ(a.EndLine.value_or(-1), 7);
    // Two decisions per file prove that the passing first document was evaluated as well, which
    // the single annotation cannot show. A file without decisions counts as 0 here and fails the
    // comparison.
    EXPECT_EQ(decisions[c.name + ".yaml"], 2);
  }
  EXPECT_EQ(Text(recorder->Completed("Tarqo Check").Conclusion), "failure");
}

TEST_F(Runner, ServiceAndCheckFaultsFailTheirCheckOnly) {
  AddSystem("S1", "kubernetes", {{"/main.rego", "package main\n\nmain = {}\n"}});
  // Each system breaks at a different step. S3 has no bundle behind its discovery, S4's bundle is
  // not an archive, S5's configuration request gets a 500 and S6's discovery names no bundles. S1
  // works, so the checks that use it fail only through their own settings or files.
  svc.SetJSON("/v1/systems/S3", 200, SystemJSON("S3", "kubernetes"));
  svc.SetBundle("/v1/systems/S3/discovery", BundleArchive({}, R"({"discovery": {"bundles": {"systems/S3": {}}}})"), "");
  svc.SetJSON("/v1/systems/S4", 200, SystemJSON("S4", "kubernetes"));
  svc.SetBundle("/v1/systems/S4/discovery", BundleArchive({}, R"({"discovery": {"bundles": {"systems/S4": {}}}})"), "");
  svc.SetJSON("/v1/bundles/systems/S4", 200, "not a gzip archive");
  svc.SetJSON("/v1/systems/S5", 500, "{}");
  svc.SetJSON("/v1/systems/S6", 200, SystemJSON("S6", "kubernetes"));
  svc.SetBundle("/v1/systems/S6/discovery", BundleArchive({}, R"({"discovery": {}})"), "");
  repo.Write("a.yaml", "kind: A\n");
  repo.Write("list.yaml", "- 1\n- 2\n");
  // The id ".." must be refused as such, because pasted into /v1/systems/ it would make the URL
  // climb one level. The last check passes, to show that the eight failing ones do not affect it.
  repo.Write(".tarqo.yaml", R"(checks:
  missing-bundle: {system_id: S3, files: [a.yaml]}
  broken-bundle: {system_id: S4, files: [a.yaml]}
  system-error: {system_id: S5, files: [a.yaml]}
  no-bundles: {system_id: S6, files: [a.yaml]}
  no-files: {system_id: S1, files: []}
  climbing-id: {system_id: "..", files: [a.yaml]}
  climbing-pattern: {system_id: S1, files: ["../a.yaml"]}
  not-an-object: {system_id: S1, files: [list.yaml]}
  passing: {system_id: S1, files: [a.yaml]}
)");
  auto w = NewWorker();
  ASSERT_FALSE(w->Execute(Context(), repo.path()));
  const std::string base = svc.URL();
  struct Case {
    std::string check, title, summary, text;
  };
  // A summary of "*" is not compared, while a text of "*" only has to be non-empty. An empty text
  // is compared exactly, so missing-bundle must report a text that is present and empty.
  std::vector<Case> cases = {
      {"missing-bundle", "Error downloading policies",
       "Could not retrieve policy bundle from " + base + "/v1/bundles/systems/S3. Got status code 404 in response.",
       ""},
      {"broken-bundle", "Error reading policies",
       "Could not read the policy bundle downloaded from " + base + "/v1/bundles/systems/S4", "*"},
      {"system-error", "Error fetching system configuration",
       "Could not fetch system configuration from " + base + "/v1/systems/S5", "Got status code 500 in response"},
      {"no-bundles", "no bundles found", "no bundles found", "no bundles found"},
      {"no-files", "checks must specify at least one file", "checks must specify at least one file",
       "checks must specify at least one file"},
      {"climbing-id", "invalid system id \"..\"", "invalid system id \"..\"", "invalid system id \"..\""},
      {"climbing-pattern", "file pattern \"../a.yaml\" leads out of the repository", "*", "*"},
      {"not-an-object", "json: cannot unmarshal array into Go value of type map[string]interface {}", "*", "*"},
  };
  for (const Case& c : cases) {
    auto u = recorder->Completed(c.check);
    EXPECT_EQ(Text(u.Conclusion), "failure") << c.check;
    ASSERT_TRUE(u.Output) << c.check;
    EXPECT_EQ(Text(u.Output->Title), c.title) << c.check;
    if (c.summary != "*") {
      EXPECT_EQ(Text(u.Output->Summary), c.summary) << c.check;
    }
    if (c.text == "*") {
      EXPECT_FALSE(Text(u.Output->Text).empty()) << c.check;
    } else {
      EXPECT_EQ(Text(u.Output->Text), c.text) << c.check;
    }
  }
  EXPECT_EQ(Text(recorder->Completed("passing").Conclusion), "success");
  EXPECT_EQ(w->Output().size(), 1u);
  EXPECT_EQ(Text(recorder->Completed("Tarqo Check").Output->Title), "1 successful check");
}

TEST_F(Runner, MocksApplyToTheirCheckOnly) {
  svc.SetJSON("/ext", 200, R"({"msg": "real"})");
  // The finding's message comes from the reply to http.send, so the annotation's title tells
  // whether the mock or the service answered.
  const std::string policy = "package main\n\nmain = {\"outcome\": {\"system\": {\"enforced\": [{\"message\": m}]}}} {\n"
                             "  m := http.send({\"method\": \"GET\", \"url\": \"" + svc.URL() + "/ext\"}).body.msg\n}\n";
  AddSystem("S1", "kubernetes", {{"/main.rego", policy}});
  repo.Write("a.yaml", "kind: A\n");
  repo.Write(".tarqo.yaml", R"(checks:
  mocked:
    system_id: S1
    files: [a.yaml]
    mocks: '{"http.send": {"data": [{"method": "GET", "url": ")" + svc.URL() + R"(/ext",
                                     "result": {"status_code": 200, "body": {"msg": "mocked"}}}]}}'
  plain: {system_id: S1, files: [a.yaml]}
)");
  auto w = NewWorker();
  // The unmocked check really connects to the fake service on loopback, which a plain Context
  // would refuse.
  ASSERT_FALSE(w->Execute(Loopback(), repo.path()));
  EXPECT_EQ(Text(recorder->Completed("mocked").Output->Annotations.at(0).Title), "Message: mocked");
  EXPECT_EQ(Text(recorder->Completed("plain").Output->Annotations.at(0).Title), "Message: real");
  // Both checks use the same system and the same URL, yet exactly one request arrives: the mocked
  // check sent none, and its mock did not reach the plain one.
  EXPECT_EQ(svc.RequestsTo("GET", "/ext").size(), 1u);
}

TEST_F(Runner, FailedUploadsAndTimeoutsStillReportEveryCheck) {
  AddSystem("S1", "kubernetes", {{"/main.rego", "package main\n\nmain = {}\n"}});
  repo.Write("a.yaml", "kind: A\n");
  repo.Write(".tarqo.yaml", "checks:\n  a: {system_id: S1, files: [a.yaml]}\n  b: {system_id: S1, files: [a.yaml]}\n");

  // The service refuses every upload: the checks are reported all the same
  // and the stop gives up at its deadline.
  svc.SetLogsStatuses({500});
  auto w = NewWorker();
  // Must be set before Execute, which waits up to this long for decisions that the service keeps
  // refusing. It bounds how long the test can take.
  w->stopDeadline = 2 * Second;
  ASSERT_FALSE(w->Execute(Context(), repo.path()));
  EXPECT_EQ(Text(recorder->Completed("Tarqo Check").Output->Title), "2 successful checks");
  EXPECT_FALSE(svc.RequestsTo("POST", "/v1/logs").empty());
  // The uploads were attempted, as the recorded requests show, but a refused one adds nothing to
  // the service's events. Neither fact changes the check results.
  EXPECT_TRUE(svc.Events().empty());

  // A run whose time is up reports its checks failed with the context's error.
  auto [ctx, cancel] = WithTimeout(Context(), Duration(1));
  // Sleeps one millisecond so that the tiny timeout has surely passed before the run begins.
  usleep(1000);
  // Completed returns the first match, so the old recorder would answer with the successful
  // results of the run above.
  recorder = std::make_shared<Recorder>();
  auto late = NewWorker();
  ASSERT_FALSE(late->Execute(ctx, repo.path()));
  cancel();
  for (std::string check : {"a", "b"}) {
    auto u = recorder->Completed(check);
    EXPECT_EQ(Text(u.Conclusion), "failure");
    EXPECT_THAT(Text(u.Output->Title), HasSubstr(ctx.Err().Message())) << check;
  }
  EXPECT_TRUE(late->Output().empty());
}

// A service that accepts and says nothing, or sends a little and then
// trickles, fails the check that asks it at the HTTP layer's idle deadline,
// naming the request; the run reports it and ends.
TEST_F(Runner, ASilentOrTricklingServiceFailsTheCheck) {
  // Shortens the wait for data from its default and must stay in scope for the whole loop. The
  // expected error text repeats this value as "200ms".
  nethttp::testing::ScopedDefaultIdle shortIdle(200 * Millisecond);
  repo.Write("a.yaml", "kind: A\n");
  repo.Write(".tarqo.yaml", "checks:\n  a: {system_id: S1, files: [a.yaml]}\n");
  for (const auto& stall : nethttp::testing::Stalls()) {
    SCOPED_TRACE(stall.name);
    nethttp::testing::StallingListener peer(stall.mode, stall.every);
    recorder = std::make_shared<Recorder>();
    // Built directly because the fixture's NewWorker points at the fake service, while this worker
    // must reach the stalling listener. The system S1 needs no setup, since its configuration
    // request is the one that never completes.
    auto w = NewCheckWorker(http::MakeTenantURLFactory("", peer.URL()), "", "T0K", nullptr, nullptr, recorder, 0,
                            std::nullopt, std::nullopt);
    ASSERT_TRUE(w.ok()) << w.error().Message();
    ASSERT_FALSE((*w)->Execute(Context(), repo.path()));
    auto u = recorder->Completed("a");
    EXPECT_EQ(Text(u.Conclusion), "failure");
    ASSERT_TRUE(u.Output);
    EXPECT_THAT(Text(u.Output->Title),
                HasSubstr("Get \"" + peer.URL("/v1/systems/S1") + "\": no data received for 200ms"));
  }
}

// ---- pull-request mode ----

class FakeGitHub final : public github::Client {
 public:
  Result<std::vector<github::CommitFile>> ListPullRequestFiles(const Context&, const std::string& owner,
                                                               const std::string& repo, int64_t number,
                                                               const github::ListOptions& opts) override {
    // The call is noted before the failure is returned, so refused listings are recorded too. The
    // same files come back whatever page is asked for.
    calls.push_back(Sprintf("%s/%s#%d page %d", owner, repo, number, opts.Page));
    if (fail) return Error::New("rate limited");
    return files;
  }
  // The tests change these fields between calls; the client factory hands out the same shared
  // object, so a worker already made sees the change.
  std::vector<github::CommitFile> files;
  std::vector<std::string> calls;
  bool fail = false;
};

github::CommitFile Changed(std::string name, std::string status) {
  github::CommitFile f;
  f.Filename = std::move(name);
  f.Status = std::move(status);
  return f;
}

TEST_F(Runner, PullRequestsAreClonedAndTheirChangedFilesChecked) {
  AddSystem("S1", "kubernetes:v2", {{"/validating.rego", kValidating}});
  auto& git = fakes::GitHTTPServer::Shared();
  // The commit still contains k8s/gone.yaml, with a document that would fail. Only its "removed"
  // status in the listing below can keep it out of the results.
  std::string head = git.Repos().Commit("acme", "main", {{"k8s/bad.yaml", kBad}, {"k8s/good.yaml", kGood},
                                                          {"k8s/gone.yaml", kBad}, {"docs/x.yaml", kBad},
                                                          {".tarqo.yaml", "checks:\n  c: {system_id: S1, files: "
                                                                          "[\"k8s/*.yaml\"]}\n"}});
  // A pull request's head is fetched by this ref, which the clone error further down names. The
  // number 7 must agree with pr.Number.
  git.Repos().Git("acme", "update-ref refs/pull/7/head " + head);

  auto client = std::make_shared<FakeGitHub>();
  client->files = {Changed("k8s/good.yaml", "modified"), Changed("k8s/gone.yaml", "removed"),
                   Changed("docs/x.yaml", "added"), Changed("k8s/bad.yaml", "added")};
  github::Repository r;
  r.Name = "acme";
  r.Owner = github::User{"someone"};
  // The repository has both an owner and an organization; the recorded call shows that the
  // organization's name is the one used for the listing.
  r.Organization = github::Organization{"acme-org"};
  r.CloneURL = git.URL() + "/acme.git";
  github::PullRequest pr;
  pr.Number = 7;
  pr.Head = github::PullRequestBranch{"feature", head, std::nullopt};
  pr.Base = github::PullRequestBranch{"main", std::nullopt, r};
  // Captured by reference in the token factory below, so it is declared before the worker and
  // outlives it.
  std::vector<std::string> tokens;
  auto w = NewWorker([client] { return client; },
                     [&](const Context&) -> Result<std::string> {
                       tokens.push_back("asked");
                       return std::string("inst-token");
                     },
                     r, pr);

  // The git server is shared, so earlier requests are dropped to make sure that the credentials
  // seen below belong to this clone.
  git.ClearRequests();
  auto cloned = w->Clone(Loopback());
  ASSERT_TRUE(cloned.ok()) << cloned.error().Message() << ": " << cloned.error().Cause().Message();
  EXPECT_EQ(tokens.size(), 1u);
  bool authorized = false;
  // One request with Basic credentials is enough; the others may have been sent without any.
  for (const auto& req : git.Requests()) authorized |= req.authorization.find("Basic ") == 0;
  EXPECT_TRUE(authorized);
  std::string config = fakes::Sh("cat " + (*cloned)->Directory() + "/.git/config");
  // The token must serve the clone only, and not stay in the clone's configuration on disk.
  EXPECT_THAT(config, ::testing::Not(HasSubstr("inst-token")));

  // A changed file that links out of the clone is not read.
  fs::create_symlink("/etc/hostname", (*cloned)->Directory() + "/k8s/link.yaml");
  // Added to the listing so that the link passes the status and pattern tests; only its target
  // outside the clone can exclude it. The title still says 2 files.
  client->files.push_back(Changed("k8s/link.yaml", "added"));
  ASSERT_FALSE(w->Execute(Context(), (*cloned)->Directory()));
  EXPECT_THAT(client->calls, ElementsAre("acme-org/acme#7 page 0"));
  auto c = recorder->Completed("c");
  EXPECT_EQ(Text(c.Conclusion), "failure");
  EXPECT_EQ(Text(c.HeadBranch), "feature");
  EXPECT_EQ(Text(c.HeadSHA), head);
  EXPECT_EQ(Text(c.Output->Title), "2 files checked with 1 failures");
  (void)(*cloned)->DeleteDirectory();

  // A failing listing fails the check; a clone that cannot be made fails the overall check.
  client->fail = true;
  recorder = std::make_shared<Recorder>();
  r.CloneURL = git.URL() + "/missing.git";
  // The base branch holds its own copy of the repository, so changing r alone would leave the old
  // clone URL there.
  pr.Base->Repo = r;
  auto broken = NewWorker([client] { return client; }, [](const Context&) { return Result<std::string>("t"); }, r, pr);
  auto none = broken->Clone(Loopback());
  ASSERT_FALSE(none.ok());
  // Without a clone there is no checks file and so no check to name, which is why the failure
  // completes the overall check.
  auto overall = recorder->Completed("Tarqo Check");
  EXPECT_EQ(Text(overall.Output->Title), "Error cloning repository");
  EXPECT_EQ(Text(overall.Output->Summary),
            "Reference refs/pull/7/head could not be cloned from repo " + git.URL() + "/missing.git");
  Dir local;
  local.Write("k8s/a.yaml", kGood);
  local.Write(".tarqo.yaml",
              "checks:\n  c: {system_id: S1, files: [\"k8s/*.yaml\"]}\n  up: {system_id: S1, files: [\"k8s/../../*\"]}\n");
  ASSERT_FALSE(broken->Execute(Context(), local.path()));
  EXPECT_EQ(Text(recorder->Completed("c").Output->Title), "could not list files in the PR: rate limited");
  // The listing fails for this check as well, yet the pattern is what gets reported: patterns are
  // examined before GitHub is asked.
  EXPECT_EQ(Text(recorder->Completed("up").Output->Title), "file pattern \"k8s/../../*\" leads out of the repository");
}

}  // namespace
}  // namespace tarqo::worker
