/*
 * Exercises the config checker from four sides: turning a policy decision into statuses and a
 * valid flag, collecting config files, printing reports, and fetching decision mappings from a
 * fake service. The plain tests set up a ConfigChecker by hand or call the free functions
 * directly. The Mappings fixture goes the longer way, from a written configuration file through a
 * runtime and manager to a checker whose cache lies in a temporary directory. Output is checked by
 * capturing the process's standard streams around the call.
 */
#include "services/tarqo-cli/cmd/vet/vet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "agent/runtime.h"
#include "fakes/agent/agent_service.h"
#include "utils/testing/scoped_env.h"
#include "rego/value/value_json.h"

namespace tarqo::vet {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A fresh directory for one test, removed with everything in it when the object goes out of scope,
// so tests can leave files behind.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/tarqo-vet-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Write(const std::string& rel, const std::string& text) const {
    fs::path p = fs::path(path_) / rel;
    // Creates missing parents first, because opening an ofstream does not create directories; a
    // caller can thus write "dir/sub/x.yml" straight away.
    fs::create_directories(p.parent_path());
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before the path is returned.
    std::ofstream(p) << text;
    return p.string();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Captures what a block writes on the standard output and error streams.
struct Captured {
  std::string out, err;
};
// Runs f with both streams redirected and returns what it wrote. GoogleTest permits one capture
// per stream at a time, so calls must not be nested. An ASSERT that fails inside f leaves only f;
// the streams are still restored here and the calling test goes on.
template <class F>
Captured Capture(F&& f) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  f();
  Captured c;
  c.out = ::testing::internal::GetCapturedStdout();
  c.err = ::testing::internal::GetCapturedStderr();
  return c;
}

// Joins statuses into one line for comparison, leaving out the space after a status without a
// message: FAIL with "a" followed by a bare PASS reads "FAIL a; PASS".
std::string Statuses(const std::vector<FileStatus>& s) {
  std::string out;
  for (const auto& f : s) out += (out.empty() ? "" : "; ") + f.Status + (f.Message.empty() ? "" : " " + f.Message);
  return out;
}

// Builds a decision from JSON text. Empty text leaves results untouched, which stands for an
// undefined decision and differs from the text "null", which sets a value.
opa::Decision Decided(const std::string& json) {
  opa::Decision d;
  d.path = "rules/main";
  if (!json.empty()) d.results = *rego::ParseJSONValue(json);
  return d;
}

// Runs a table of results through convertResult, then cases that need other mappings or a failed
// evaluation. Only the reason path is mapped at first, so the verdict on an object comes from the
// checker's own rules.
TEST(Verdicts, ResultsBecomeStatuses) {
  ConfigChecker c;
  apis::systems::v1::ReasonMapping reason;
  reason.Path = "result.why";
  c.ruleMappings = decisions::NewRuleMappings(std::nullopt, reason, {});
  struct Case {
    std::string result;
    bool invert;
    std::string statuses;
    bool valid;
  };
  // Plain values pass unless they are false, and invert flips them; an undefined result passes
  // too. A non-empty array fails with its items as messages: a nested array adds just its first
  // item, and a leading boolean gives a single FAIL. For an object, the members of "why" become
  // statuses sorted by name, so INFO precedes WARN, and the member with an empty name is dropped.
  // The mapped verdict ignores invert, and valid follows the verdict, not the status: "WARN a" is
  // invalid when allowed is false.
  std::vector<Case> cases = {
      {"true", false, "PASS", true},
      {"true", true, "FAIL", false},
      {"false", false, "FAIL", false},
      {"false", true, "PASS", true},
      {"", false, "PASS", true},
      {"", true, "FAIL", false},
      {R"(["a", "b"])", false, "FAIL a; FAIL b", false},
      {R"([["first", {"x": 1}]])", false, "FAIL first", false},
      {R"([false, {"x": 1}])", false, "FAIL", false},
      {R"([true, {"x": 1}])", false, R"(FAIL {"x":1})", false},
      {R"([true, false, "late"])", false, "FAIL", false},
      {R"([])", false, "PASS", true},
      {R"("text")", false, "PASS", true},
      {"3", true, "FAIL", false},
      {"null", false, "PASS", true},
      {R"({"outcome": {"allowed": true}, "why": {"WARN": ["a", "b"], "INFO": "c", "": "skipped"}})", true,
       "INFO c; WARN a; WARN b", true},
      {R"({"outcome": {"allowed": false}, "why": {"WARN": ["a"]}})", false, "WARN a", false},
      {R"({"outcome": {"allowed": false}, "why": "too big"})", false, "FAIL too big", false},
      {R"({"outcome": {"allowed": true}})", false, "PASS", true},
      {R"({"decision": "maybe"})", false, "UNKNOWN", true},
  };
  for (const Case& k : cases) {
    // One checker serves all rows, so invert is set for each. The last row leaves it false, which
    // the checks after the loop build on.
    c.invert = k.invert;
    auto got = c.convertResult(Context(), Decided(k.result));
    // Has to be an ASSERT, since the lines below dereference got.
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(Statuses(got->first), k.statuses) << k.result << " invert=" << k.invert;
    EXPECT_EQ(got->second, k.valid) << k.result << " invert=" << k.invert;
  }

  // An evaluation error is reported as an ERROR status inside a successful result, so one broken
  // decision does not abort the conversion. The multi-line message is kept whole, line breaks
  // included.
  opa::Decision failed = Decided("");
  failed.error = Error::New(
      "eval_conflict_error: rule data.vet.allowed produced conflicting values:\n  true at vet.rego:3\n  false at vet.rego:4");
  auto got = c.convertResult(Context(), failed);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Statuses(got->first),
            "ERROR error checking config: eval_conflict_error: rule data.vet.allowed produced conflicting values:\n"
            "  true at vet.rego:3\n  false at vet.rego:4");
  EXPECT_FALSE(got->second);

  apis::systems::v1::AllowedMapping allowed;
  // The path stops after the dot and names no member. Such a mapping also ends as an ERROR status
  // with valid false, not as a failed call.
  allowed.Path = "result.";
  c.ruleMappings = decisions::NewRuleMappings(allowed, std::nullopt, {});
  got = c.convertResult(Context(), Decided(R"({"allow": true})"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->first.at(0).Status, "ERROR");
  EXPECT_FALSE(got->second);

  // Mappings may read the decision's input as well as its result.
  allowed.Path = "input.ok";
  apis::systems::v1::ReasonMapping inputReason;
  // The bracketed form of a path has to reach the input just as the dotted "input.ok" does.
  inputReason.Path = R"(["input"].why)";
  c.ruleMappings = decisions::NewRuleMappings(allowed, inputReason, {});
  opa::Decision onInput = Decided(R"({"allow": true})");
  onInput.input = *rego::ParseJSONValue(R"({"ok": true, "why": {"NOTE": ["from input"]}})");
  got = c.convertResult(Context(), onInput);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(Statuses(got->first), "NOTE from input");
  EXPECT_TRUE(got->second);

  // A mapping of the whole result sees every member.
  apis::systems::v1::ReasonMapping wholeReason;
  // Each member name becomes a status and its value the message, with an object shown as compact
  // JSON. The verdict still comes from outcome.allowed, which is why the result is invalid.
  wholeReason.Path = "result";
  c.ruleMappings = decisions::NewRuleMappings(std::nullopt, wholeReason, {});
  got = c.convertResult(Context(), Decided(R"({"outcome": {"allowed": false}, "x": "y"})"));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(Statuses(got->first), R"(outcome {"allowed":false}; x y)");
  EXPECT_FALSE(got->second);

  // Nested arrays are flattened, null adds nothing, and numbers and booleans become their text, so
  // the four scalars here give three strings.
  EXPECT_THAT(reasonStrings(json::DecodeText(R"([["a", 1], null, true])").value()), ElementsAre("a", "1", "true"));
  EXPECT_TRUE(reasonStrings(json::Null()).empty());
}

// Lays out a tree with good, broken, foreign, empty, linked and vanishing entries, collects it as
// a directory, then names single paths. In a directory walk a bad entry costs a message on the
// error stream; when named directly it is an error.
TEST(Files, CollectedInOrderBrokenOnesSkipped) {
  TempDir d;
  d.Write("dir/b.yaml", "n: 1.50\nbig: 12345678901234567890\n");
  // Only the first JSON value of a file is read, so the text after it does no harm and a.json is
  // still collected.
  d.Write("dir/a.json", R"({"big": 12345678901234567890} trailing garbage)");
  d.Write("dir/c.txt", "not read");
  d.Write("dir/bad.json", "{");
  d.Write("dir/bad.yml", "a: [1\n");
  d.Write("dir/sub/x.yml", "");
  // Placed beside the directory "sub" to pin the order: paths are compared as whole text, and "."
  // sorts before "/", so sub.json comes ahead of sub/x.yml.
  d.Write("dir/sub.json", "[1]");
  d.Write("dir/gone/y.json", "{}");
  d.Write("dir/later.json", "{}");
  // The link points to a directory with a loadable file, yet link/x.yml is not in the expected
  // list: links to directories are not followed.
  fs::create_symlink(d.path() + "/dir/sub", d.path() + "/dir/link");

  ConfigChecker c;
  // An entry that vanishes between the listing and its reading is skipped.
  c.afterList = [&](const std::string& dir) {
    // The hook receives the listed directory; the check ties the removal to the top one, at which
    // point "gone" is already in the listing but not yet visited.
    if (dir == d.path() + "/dir") fs::remove_all(d.path() + "/dir/gone");
  };
  std::map<std::string, json::Json> values;
  Captured cap = Capture([&] {
    auto paths = c.collectConfigs(d.path() + "/dir", &values);
    ASSERT_TRUE(paths.ok()) << paths.error().Message();
    std::vector<std::string> rel;
    // Cuts the temporary path and the five characters of "/dir/", leaving "a.json" or "sub/x.yml".
    for (const auto& p : *paths) rel.push_back(p.substr(d.path().size() + 5));
    EXPECT_THAT(rel, ElementsAre("a.json", "b.yaml", "later.json", "sub.json", "sub/x.yml"));
  });
  EXPECT_THAT(cap.err, HasSubstr("Cannot read " + d.path() + "/dir/bad.json: "));
  EXPECT_THAT(cap.err, HasSubstr("Cannot read " + d.path() +
                                 "/dir/bad.yml: yaml: line 1: did not find expected ',' or ']'. Skipping.\n"));
  EXPECT_THAT(cap.err, HasSubstr("Cannot read " + d.path() + "/dir/gone: lstat " + d.path() +
                                 "/dir/gone: no such file or directory. Skipping.\n"));
  // JSON numbers keep all their digits, while the same number read from YAML on the next line has
  // been rounded as a floating-point value and 1.50 has become 1.5.
  EXPECT_EQ(values[d.path() + "/dir/a.json"].MarshalJSON(), R"({"big":12345678901234567890})");
  EXPECT_EQ(values[d.path() + "/dir/b.yaml"].MarshalJSON(), R"({"big":12345678901234567000,"n":1.5})");
  // An empty YAML file counts as a config whose value is null; it is in the path list above.
  EXPECT_TRUE(values[d.path() + "/dir/sub/x.yml"].IsNull());

  // A named file that cannot be loaded ends the run; one that is not JSON or YAML is passed over.
  auto bad = c.collectConfigs(d.path() + "/dir/bad.json", &values);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(), HasSubstr("error reading path " + d.path() + "/dir/bad.json: "));
  auto missing = c.collectConfigs(d.path() + "/none", &values);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "error reading path " + d.path() + "/none: lstat " + d.path() +
                                           "/none: no such file or directory");
  auto txt = c.collectConfigs(d.path() + "/dir/c.txt", &values);
  ASSERT_TRUE(txt.ok());
  EXPECT_TRUE(txt->empty());
}

// A tilde is expanded only at the start and only when it stands alone or before a slash. Elsewhere
// it is ordinary text, and "~other" is an error because homes of other users are not looked up.
TEST(Files, HomeExpansion) {
  // Fixes HOME so the expected paths do not depend on the account that runs the test.
  tarqo::testing::ScopedEnv env({{"HOME", "/home/me"}});
  EXPECT_EQ(expandHome("~").value(), "/home/me");
  EXPECT_EQ(expandHome("~/.tarqo/cache").value(), "/home/me/.tarqo/cache");
  EXPECT_EQ(expandHome("a/~").value(), "a/~");
  EXPECT_EQ(expandHome("").value(), "");
  EXPECT_EQ(expandHome("~other/x").error().Message(), "cannot expand user-specific home dir");
}

// Pins the three output formats byte for byte, trailing spaces included.
TEST(Output, TableJsonAndYaml) {
  std::vector<Report> reports = {{"a.json", {{"PASS", ""}}},
                                 {"long/b.yaml", {{"WARN", "w"}, {"FAIL", "too big"}}},
                                 {"c.json", {{"PASS", ""}}}};
  // A column is as wide as its longest cell plus three spaces: "long/b.yaml" has 11 characters, so
  // STATUS starts after 14. A file with two statuses takes two rows, and the summary counts rows,
  // not files: 2 + 1 + 1 for the four here.
  EXPECT_EQ(Capture([&] { printReports("table", reports); }).out,
            "FILE          STATUS   MESSAGE\n"
            "a.json        PASS     \n"
            "long/b.yaml   WARN     w\n"
            "long/b.yaml   FAIL     too big\n"
            "c.json        PASS     \n"
            "\n"
            "2 PASS, 1 FAIL, 1 WARN\n");
  // Statuses that do not occur are left out of the summary instead of being shown as zero.
  EXPECT_EQ(Capture([&] { printReports("table", {{"x", {{"FAIL", ""}}}}); }).out,
            "FILE   STATUS   MESSAGE\nx      FAIL     \n\n1 FAIL\n");
  // Without reports the table has neither the blank line nor the summary.
  EXPECT_EQ(Capture([&] { printReports("table", {}); }).out, "FILE   STATUS   MESSAGE\n");
  // An empty list prints as null, not as [], which consumers of the JSON have to expect.
  EXPECT_EQ(Capture([&] { printReports("json", {}); }).out, "null\n");
  EXPECT_EQ(Capture([&] { printReports("json", {{"a<b>.json", {{"FAIL", "m"}, {"PASS", ""}}}}); }).out,
            R"([{"file":"a\u003cb\u003e.json","results":[{"status":"FAIL","message":"m"},{"status":"PASS"}]}])"
            "\n");
  // YAML sorts the members by name, so message precedes status, the reverse of the JSON order.
  EXPECT_EQ(Capture([&] { printReports("yaml", {{"a.json", {{"FAIL", "m"}}}}); }).out,
            "- file: a.json\n  results:\n  - message: m\n    status: FAIL\n");
}

// ---- decision mappings through the agent's service ----

class Mappings : public ::testing::Test {
 protected:
  // Serves system SYS with two mappings. The entry under the empty name is the default for paths
  // without one of their own, such as rules/main; the metadata is there so a test can see it
  // survive in the cache.
  Mappings() {
    svc.SetJSON("/v1/systems/SYS", 200,
                R"({"result": {"id": "SYS", "metadata": {"created_by": "me"}, "decision_mappings": {
                     "": {"allowed": {"path": "result.ok"}},
                     "rules/other": {"allowed": {"path": "result.other"}}}}})");
  }
  // Writes a configuration that points at the fake service and builds a manager from it. Each call
  // overwrites the same conf.yaml, so a manager made earlier must already have taken what it
  // needs. The id is in single quotes because YAML then leaves a backslash alone.
  std::unique_ptr<opa::Manager> Manager(const std::string& systemID, bool offline) {
    std::string file = dir.Write("conf.yaml", "services:\n  tarqo:\n    url: " + svc.URL() +
                                                  "/v1\nlabels:\n  system-id: '" + systemID + "'\n");
    agent::RuntimeParams p;
    p.configFile = file;
    auto rt = agent::NewRuntime(p);
    // EXPECT is used because ASSERT expands to a bare return, which does not compile in a function
    // that returns a value.
    EXPECT_TRUE(rt.ok()) << rt.error().Message();
    return opa::NewManager(std::move(*rt), offline, "");
  }
  // Makes a new checker for every call, so between two calls the mappings can only be carried over
  // by the manager or by the cache directory they share.
  Result<decisions::RuleMappings> Get(opa::Manager* m, const std::string& path, Captured* cap = nullptr) {
    ConfigChecker c = NewConfigChecker(m, {}, "", false, dir.path() + "/cache");
    // A starting value the lambda replaces; if it ever showed up in a failure, the call did not
    // take place.
    Result<decisions::RuleMappings> got = Error::New("not run");
    Captured out = Capture([&] { got = c.getRuleMappings(Context(), path); });
    if (cap) *cap = out;
    return got;
  }
  fakes::AgentService svc;
  TempDir dir;
};

// Follows one cache file through its life: written after the first request, read by the second
// run, then spoiled and fetched again.
TEST_F(Mappings, FetchedOnceAndCachedPerSystem) {
  auto m = Manager("SYS", false);
  auto first = Get(m.get(), "rules/other");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_TRUE(first->Allowed);
  EXPECT_EQ(first->Allowed->Path, "result.other");
  EXPECT_EQ(svc.RequestsTo("GET", "/v1/systems/SYS").size(), 1u);
  const std::string file = dir.path() + "/cache/decision-mappings/SYS.json";
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~umask(umask(0)));
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  // The whole answer is cached, including members the mappings do not use. It is encoded anew, as
  // the missing space after the colon shows.
  EXPECT_THAT(text.str(), HasSubstr(R"("metadata":{"created_by":"me")"));

  // The second run reads the cache: no request, the default mappings for an unknown path.
  auto second = Get(m.get(), "rules/main");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->Allowed->Path, "result.ok");
  EXPECT_EQ(svc.RequestsTo("GET", "/v1/systems/SYS").size(), 1u);

  // Offline, a system without cached mappings cannot get them.
  auto offline = Manager("OTHER", true);
  auto none = Get(offline.get(), "rules/main");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "Decision mappings are not present in cache and cannot be retrieved in offline mode");

  // A broken cache file is ignored with a warning.
  dir.Write("cache/decision-mappings/SYS.json", "{broken");
  Captured cap;
  ASSERT_TRUE(Get(m.get(), "rules/main", &cap).ok());
  EXPECT_THAT(cap.err, HasSubstr("invalid decision-mappings cache file " + file + ": "));
  // The count goes from 1 to 2: the unreadable cache file led to a new request, not to an error.
  EXPECT_EQ(svc.RequestsTo("GET", "/v1/systems/SYS").size(), 2u);
}

// One system's answer never becomes another's mappings: an answer for
// another id is refused and cached nowhere, and the system it names still
// gets its own mappings from the service.
TEST_F(Mappings, AnAnswerForAnotherSystemIsRefusedAndNotCached) {
  // The two answers map different paths, result.other and result.ok, so the last checks can tell
  // which of them the mappings came from.
  svc.SetJSON("/v1/systems/SYS", 200,
              R"({"result": {"id": "VICTIM", "decision_mappings": {"": {"allowed": {"path": "result.other"}}}}})");
  svc.SetJSON("/v1/systems/VICTIM", 200,
              R"({"result": {"id": "VICTIM", "decision_mappings": {"": {"allowed": {"path": "result.ok"}}}}})");
  auto m = Manager("SYS", false);
  auto refused = Get(m.get(), "rules/main");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "unexpected system answer: asked for system \"SYS\", the service answered with system \"VICTIM\"");
  // fs::is_empty throws for a path that does not exist, so this also needs the directory to have
  // been created before the answer was refused.
  EXPECT_TRUE(fs::is_empty(dir.path() + "/cache/decision-mappings"));

  auto victim = Manager("VICTIM", false);
  auto own = Get(victim.get(), "rules/main");
  ASSERT_TRUE(own.ok()) << own.error().Message();
  ASSERT_TRUE(own->Allowed);
  EXPECT_EQ(own->Allowed->Path, "result.ok");
  EXPECT_EQ(svc.RequestsTo("GET", "/v1/systems/VICTIM").size(), 1u);
  EXPECT_TRUE(fs::exists(dir.path() + "/cache/decision-mappings/VICTIM.json"));
  EXPECT_FALSE(fs::exists(dir.path() + "/cache/decision-mappings/SYS.json"));
}

// The id becomes part of a file name, so one that is ".." or holds a slash or backslash could
// point elsewhere in the tree. Such ids get a warning and leave the cache directory empty.
TEST_F(Mappings, SystemIdsThatAreNoFileNameSkipTheCache) {
  svc.SetJSON("/v1/systems/../x", 200, R"({"result": {"id": "../x"}})");
  for (std::string id : {"..", "a/b", "a\\b"}) {
    auto m = Manager(id, false);
    Captured cap;
    auto got = Get(m.get(), "rules/main", &cap);
    EXPECT_THAT(cap.err, HasSubstr("cannot name a decision-mappings cache file")) << id;
    EXPECT_FALSE(fs::exists(dir.path() + "/cache/x.json"));
  }
  EXPECT_TRUE(fs::is_empty(dir.path() + "/cache/decision-mappings"));
}

}  // namespace
}  // namespace tarqo::vet
