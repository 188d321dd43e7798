/*
 * Tests the link commands at three levels: the login against a fake service, the pure conversions
 * from YAML to Rego and from JSON to table rows, and whole commands run in this process. The
 * command tests enter a temporary project directory, script the replies of the fake service and
 * record pauses instead of sleeping, so the number of attempts can be checked exactly.
 * Configuration path, store, client and pause function are process-wide, which is why the tests
 * set or reset them before use. An Error converts to true when it holds a failure, so ASSERT_FALSE
 * on a call means that it succeeded.
 */
#include "services/tarqo-cli/cmd/link/link.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "utils/testing/scoped_env.h"
#include "fakes/service.h"
#include "rego/syntax/parser.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/cmd/configure/configure.h"
#include "services/tarqo-cli/cmd/link/config/config.h"
#include "services/tarqo-cli/cmd/link/content/types.h"
#include "services/tarqo-cli/cmd/link/internal.h"
#include "utils/build_info.h"

namespace tarqo::link {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an error of its own.
std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Walks one login through its outcomes by rewriting the same configuration file. The store is
// reset after each change, so that the next Login reads the file afresh and not the values loaded
// before.
TEST(Login, OwnUserAgentDebugAndMessages) {
  char tmpl[] = "/tmp/link-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  configure::ConfigPath() = dir + "/config";
  configure::Store().Reset();
  cmdline::Command cmd;

  // No configuration file exists yet, so there is no URL to take an organization from and the
  // login ends before a client is made.
  Error none = Login(cmd, false);
  ASSERT_TRUE(none);
  EXPECT_EQ(none.Message(), "no organization id found");

  fakes::FakeService fake;
  fakes::Reply ok{200, "{}"};
  ok.headers = {{"Set-Cookie", "s=1"}};
  fake.On("POST", "/v1/session", ok);
  std::ofstream(dir + "/config") << "url: " << fake.URL() << "\nusername: bob\n";
  configure::Store().Reset();
  // A username alone is not enough: without a token, both the name and the password must be set.
  Error noPassword = Login(cmd, false);
  ASSERT_TRUE(noPassword);
  EXPECT_EQ(noPassword.Message(), "no token, nor username/password found");

  std::ofstream(dir + "/config") << "url: " << fake.URL() << "\nusername: bob\npassword: pw\n";
  configure::Store().Reset();
  ASSERT_FALSE(Login(cmd, true));
  EXPECT_EQ(api::GlobalClient().UserAgent(), "tarqo-link/" + BuildIdentity());
  EXPECT_TRUE(api::GlobalClient().DebugLogging());
  // The cookie comes from the Set-Cookie header of the scripted session reply, which shows that
  // the logged-in client was the one installed.
  ASSERT_TRUE(api::GlobalClient().Cookies().has_value());
  // Looks at the request the service received, so it proves that the user agent was set before the
  // session was opened and not just on the final client.
  EXPECT_EQ(fake.RequestsTo("POST", "/v1/session").at(0).Header("User-Agent"), "tarqo-link/" + BuildIdentity());
  // The shared REST builder keeps its credentials.
  EXPECT_FALSE(api::GlobalRest().Headers.Has("Authorization"));

  // From here the same credentials are refused. The 401 has to come out as a readable message
  // behind the login's own prefix.
  fake.On("POST", "/v1/session", fakes::Reply{401, ""});
  configure::Store().Reset();
  Error refused = Login(cmd, false);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Message(), "could not initialize Tarqo Orrim client: invalid username/password");

  // The bracket is never closed, so the file is not valid YAML. Only the start of the message is
  // compared, because the rest is the parser's wording.
  std::ofstream(dir + "/config") << "token: [broken\n";
  configure::Store().Reset();
  Error broken = Login(cmd, false);
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken.Message().rfind("failed initialize configuration: While parsing config: ", 0), 0u);
  std::filesystem::remove_all(dir);
}

// Every produced module must parse as Rego v0.
void ExpectParses(const std::string& rego) {
  // The modules write rule bodies without the "if" keyword, as in "allow {". Version 1 of the
  // language refuses that, so the parser has to be told to read version 0.
  rego::ParserOptions opts;
  opts.version = rego::RegoVersion::V0;
  auto m = rego::ParseModule("x.rego", rego, opts);
  EXPECT_TRUE(m.ok()) << rego << "\n" << (m.ok() ? "" : m.error().Message());
}

TEST(TransformYaml, StarterDocumentsAndGolden) {
  // Both the documents that init writes into a new YAML project and a larger golden pair are
  // checked, first against exact text and then by parsing. A starter that did not convert would
  // break the build at the end of init.
  const auto& starters = content::YamlStarterFiles();
  auto egress = transformYaml(starters.at("policy/egress/rules.yaml"));
  ASSERT_TRUE(egress.ok()) << egress.error().Message();
  EXPECT_EQ(*egress,
            "package policy.egress\n\ndefault allow = false \n\nallow {\n\tinput.attributes.request.http.method = _\n}\n\n");
  auto test = transformYaml(starters.at("test/egress_test.yaml"));
  ASSERT_TRUE(test.ok());
  EXPECT_EQ(*test,
            "package test\n\nimport data.policy.egress\n\ntest_allow_egress {\n\tegress.allow with input as "
            "{\"attributes\":{\"request\":{\"http\":{\"method\":\"GET\"}}},\"parsed_path\":[\"anything\"]}\n}\n\n");
  // Read relative to the directory the test is run from, so it must run before anything changes
  // that directory for good.
  auto items = transformYaml(Read("testdata/items.yaml"));
  ASSERT_TRUE(items.ok());
  EXPECT_EQ(*items, Read("testdata/items.rego"));
  for (const auto& [name, text] : starters) ExpectParses(*transformYaml(text));
  ExpectParses(*items);
  // These are the policies init uploads for a new envoy system. They are not produced from YAML,
  // but they must parse by the same rules.
  for (const auto& [name, text] : content::EnvoyTestPolicies()) ExpectParses(text);
}

TEST(TransformYaml, Documents) {
  // Each case pairs a document with its module or its error text. The second case shows several
  // rules at once: member names are matched without regard to case, /a/ comes before /b and GET
  // before POST whatever their order in the document, "/a/" and "/b" become ["a"] and ["b"], and
  // the method '*' turns into "= _", which accepts any method. A test without input gets null, and
  // "1st" is a valid test name because the rule is called test_1st.
  struct Case {
    const char* doc;
    const char* want;  // the module, or the error
  } cases[] = {
      {"package: a.b\nimports: [x.y, z]\n", "package a.b\n\nimport data.x.y\nimport data.z\n\n"},
      {"PACKAGE: p\nRules:\n  /b: {POST: '*', GET: '*'}\n  /a/: {'*': '*'}\n",
       "package p\n\ndefault allow = false \n"
       "\nallow {\n\tinput.attributes.request.http.method = _\n\tinput.parsed_path = [\"a\"]\n}\n"
       "\nallow {\n\tinput.attributes.request.http.method == \"GET\"\n\tinput.parsed_path = [\"b\"]\n}\n"
       "\nallow {\n\tinput.attributes.request.http.method == \"POST\"\n\tinput.parsed_path = [\"b\"]\n}\n\n"},
      {"package: p\nrules:\n  /x: {'GE\"T': '*'}\n",
       "package p\n\ndefault allow = false \n\nallow {\n\tinput.attributes.request.http.method == \"GE\\\"T\"\n"
       "\tinput.parsed_path = [\"x\"]\n}\n\n"},
      {"package: p\ntests:\n  1st: {subject: a.b}\n", "package p\n\ntest_1st {\n\ta.b with input as null\n}\n\n"},
      // A byte-order mark, which the Rego reader refuses raw, is written escaped.
      {"package: p\ntests:\n  t: {subject: a.b, input: {\"k\xef\xbb\xbf\": \"v\xef\xbb\xbf\"}}\n",
       "package p\n\ntest_t {\n\ta.b with input as {\"k\\ufeff\":\"v\\ufeff\"}\n}\n\n"},
      {"", "invalid package \"\""},
      {"package: p.not\n", "invalid package \"p.not\""},
      {"package: 'p; q'\n", "invalid package \"p; q\""},
      {"package: p\nimports: ['x y']\n", "invalid import \"x y\""},
      {"package: p\ntests:\n  'a-b': {subject: x}\n", "invalid test name \"a-b\""},
      {"package: p\ntests:\n  t: {subject: 'x with input as 1'}\n", "invalid subject \"x with input as 1\""},
      {"package: p\nrules:\n  /a: {GET: \"ad\\nmin\"}\n", "invalid role \"ad\\nmin\""},
      {"package: p\nrules:\n  1: {GET: x}\n", "invalid YAML: mapping key 1 is not a string"},
      {"- a\n", "invalid YAML: cannot unmarshal []interface {} into a mapping"},
      {"package: [\n", "invalid YAML: yaml: line 1: did not find expected node content"},
  };
  // The refused cases guard the places where document text ends up in Rego source. A name like "p;
  // q" or a subject with its own "with" clause would otherwise add code to the module, and "p.not"
  // fails because "not" is a Rego keyword.
  for (const Case& c : cases) {
    auto out = transformYaml(c.doc);
    EXPECT_EQ(out.ok() ? *out : out.error().Message(), c.want) << c.doc;
    if (out.ok()) ExpectParses(*out);
  }
  // A member of the wrong shape is named in words, not the decoder's.
  auto shape = transformYaml("package: p\nrules: nope\n");
  // The message has to name the member and both shapes, so that a user can find the place without
  // knowing the decoder's types.
  ASSERT_FALSE(shape.ok());
  EXPECT_EQ(shape.error().Message(), "\"rules\" is a string, expected an object");
  // For a nested member the message gives the whole path, here the subject of the test named t.
  auto test = transformYaml("package: p\ntests:\n  t: {subject: [a]}\n");
  ASSERT_FALSE(test.ok());
  EXPECT_EQ(test.error().Message(), "\"tests.t.subject\" is an array, expected a string");
}

TEST(ConfigTable, Rows) {
  // Covers each JSON kind once. The empty object and the empty inner array give no row at all, and
  // 1000000 is printed as 1e+06.
  auto doc = json::DecodeText(R"({"a":{"n":1000000,"f":0.5,"t":true,"z":null,"e":{},"l":["x",[]]}})");
  ASSERT_TRUE(doc.ok());
  auto rows = getConfigTableRows(*doc, "");
  ASSERT_TRUE(rows.ok());
  // Rows are ordered by key, not by place in the document: n comes first there but third here.
  // With an empty starting path the first key has no leading dot.
  std::vector<std::vector<std::string>> want{
      {"a.f", "0.5"}, {"a.l[0]", "x"}, {"a.n", "1e+06"}, {"a.t", "true"}, {"a.z", "null"}};
  EXPECT_EQ(*rows, want);
}

// Commands run in this process: a root "tarqo" with the link group, a
// project directory entered, the fake service, and no real pauses.
class InProcess : public ::testing::Test {
 protected:
  // Gives each test its own home and work directories and enters the second. They must differ,
  // since init refuses to make a project of the home directory.
  void SetUp() override {
    char tmpl[] = "/tmp/link-inproc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Links in the temporary path are resolved, so dir_ is spelled the same way as the working
    // directory the commands will see.
    dir_ = fs::canonical(tmpl);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "work");
    oldwd_ = fs::current_path();
    fs::current_path(dir_ / "work");
    configure::ConfigPath() = (dir_ / "home/.tarqo/config").string();
    configure::Store().Reset();
    // The function keeps a pointer to this fixture and is valid only while its test runs. Each
    // test of the fixture installs its own here.
    Sleep() = [this](Duration d) { slept_.push_back(d); };
  }
  void TearDown() override {
    // The old directory is entered again before the tree is removed, so the process is never left
    // in a deleted directory.
    fs::current_path(oldwd_);
    fs::remove_all(dir_);
  }
  // Builds a new command tree for each call, so no flag value survives from one run to the next.
  // The tree also reads the environment while it is built, which means a test must set its
  // variables before calling this. The arguments leave out the program name.
  Error Run(std::vector<std::string> args) {
    configure::Store().Reset();
    auto root = std::make_unique<cmdline::Command>();
    root->Use = "tarqo";
    root->AddCommand(Cmd());
    root->SetArgs(std::move(args));
    return root->Execute();
  }

  fs::path dir_, oldwd_;
  std::vector<Duration> slept_;
  fakes::FakeService fake_;
  // Set up before SetUp and restored after TearDown. The token lets the login pass without a
  // session request. HOME and TARQO_URL are only blanked here, because their values depend on the
  // directory made in SetUp and on the fake service; each test lays its own over them.
  tarqo::testing::ScopedEnv env_{
      {"HOME", ""}, {"TARQO_URL", ""}, {"TARQO_TOKEN", "tok"}, {"TARQO_LINK_EXPERIMENTAL_YAML", ""}};
};

// Follows a new envoy system through all its waits by scripting the replies in order. The status
// turns "Ready" on the third read, which costs two pauses. The first bundle list is empty and the
// second has r1, one pause. After the upload r1 is read once more before r2, one pause again. That
// makes the four expected below.
TEST_F(InProcess, InitWaitsForReadinessAndTheTestBundle) {
  tarqo::testing::ScopedEnv env{{"HOME", (dir_ / "home").string()}, {"TARQO_URL", fake_.URL()}};
  fake_.On("GET", "/v1/system-types",
           fakes::Reply{200, R"({"result":[{"name":"envoy","version":"2.1.0","type_name":"template.envoy:2.1"}]})"});
  fake_.On("POST", "/v1/systems", fakes::Reply{200, R"({"result":{"id":"s1"}})"});
  fake_.On("GET", "/v1/systems/s1",
           std::vector<fakes::Reply>{{200, R"({"result":{"status":"Pending"}})"},
                                     {200, R"({"result":{"status":"Pending"}})"},
                                     {200, R"({"result":{"status":"Ready"}})"}});
  fake_.On("GET", "/v1/systems/s1/bundles",
           std::vector<fakes::Reply>{{200, R"({"result":[]})"},
                                     {200, R"({"result":[{"id":"policy","version":1,"revision":"r1"}]})"},
                                     {200, R"({"result":[{"id":"policy","version":1,"revision":"r1"}]})"},
                                     {200, R"({"result":[{"id":"policy","version":2,"revision":"r2"}]})"}});
  fake_.On("PUT", "/v1/policies/systems/s1/test", fakes::Reply{200, "{}"});
  // Makes the download fail with something other than a missing bundle. The sync then stops at its
  // first attempt and adds no pause to the count.
  fake_.On("GET", "/v1/systems/s1/bundles/policy/2/bundle", fakes::Reply{500, R"({"message":"broken"})"});
  // The flags answer every question, -g included, so the run asks nothing and does not depend on a
  // terminal.
  Error err = Run({"link", "init", "-c", "-n", "demo", "-t", "envoy", "-p", "authorization", "-g"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("unable to sync sync bundle from Tarqo Orrim: downloading bundle contents: "
                                "unable to download latest bundle: ",
                                0),
            0u)
      << err.Message();
  // Two pauses before "Ready", one before the first bundle, one before the new revision.
  ASSERT_EQ(slept_.size(), 4u);
  EXPECT_GE(slept_[0].Nanoseconds(), 1'280'000'000);  // 1.6 s, less at most 20%
  EXPECT_LE(slept_[1].Nanoseconds(), 3'072'000'000);  // 2.56 s, more at most 20%
  EXPECT_EQ(fake_.RequestsTo("GET", "/v1/systems/s1").size(), 3u);
  // The project file stays behind, so a second run refuses.
  EXPECT_TRUE(fs::exists(dir_ / "work/.tarqo/config"));
}

// The status stays "Pending" for good, so the readiness wait uses all its attempts and init still
// goes on to the sync.
TEST_F(InProcess, InitGoesOnWhenTheSystemNeverGetsReady) {
  tarqo::testing::ScopedEnv env{{"HOME", (dir_ / "home").string()}, {"TARQO_URL", fake_.URL()}};
  fake_.On("GET", "/v1/system-types",
           fakes::Reply{200, R"({"result":[{"name":"terraform","version":"1.0","type_name":"template.terraform:1.0"}]})"});
  fake_.On("POST", "/v1/systems", fakes::Reply{200, R"({"result":{"id":"t1"}})"});
  fake_.On("GET", "/v1/systems/t1", fakes::Reply{200, R"({"result":{"status":"Pending"}})"});
  fake_.On("GET", "/v1/systems/t1/bundles", fakes::Reply{200, R"({"result":[{"id":"policy","version":1}]})"});
  // An empty body is not a gzip stream. This ends the run at the sync with an error that is not
  // retried, so the pauses counted below all belong to the readiness wait.
  fake_.On("GET", "/v1/systems/t1/bundles/policy/1/bundle", fakes::Reply{200, "", "application/gzip"});
  Error err = Run({"link", "init", "-c", "-n", "tf", "-t", "terraform", "-p", "authz", "-g"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unable to sync sync bundle from Tarqo Orrim: downloading bundle contents: could not "
                           "initialize gzip reader: EOF");
  // Twelve reads with eleven pauses: the first attempt does not wait.
  EXPECT_EQ(fake_.RequestsTo("GET", "/v1/systems/t1").size(), 12u);
  EXPECT_EQ(slept_.size(), 11u);
  // Test policies are uploaded for envoy only.
  EXPECT_TRUE(fake_.RequestsTo("PUT", "/v1/policies/systems/t1/test").empty());
}

// Runs the build twice over the same target: once with good sources, where old output must
// disappear, and once with a broken one, where the output of the first build must survive.
TEST_F(InProcess, BuildWritesTheTargetAfresh) {
  tarqo::testing::ScopedEnv env{{"HOME", (dir_ / "home").string()}, {"TARQO_URL", fake_.URL()},
                       {"TARQO_LINK_EXPERIMENTAL_YAML", "enable"}};
  // A leftover of an earlier build with no source of its own. It must be gone afterwards, which a
  // build that only overwrote files would not achieve.
  fs::create_directories(dir_ / "work/.tarqo/rego/stale");
  std::ofstream(dir_ / "work/.tarqo/rego/stale/gone.rego") << "package gone\n";
  std::ofstream(dir_ / "work/.tarqo/config") << "projectFormat: yaml\npolicyPath: p\n";
  fs::create_directories(dir_ / "work/p/src/policy");
  std::ofstream(dir_ / "work/p/src/policy/rules.yaml") << content::YamlStarterFiles().at("policy/egress/rules.yaml");
  std::ofstream(dir_ / "work/p/src/policy/notes.yml") << "kept: as is\n";
  // Only the last extension is replaced, so this becomes a.yaml.rego.
  std::ofstream(dir_ / "work/p/src/a.yaml.yaml") << "package: a\n";
  ASSERT_FALSE(Run({"link", "build"}));
  std::vector<std::string> files;
  for (auto& e : fs::recursive_directory_iterator(dir_ / "work/.tarqo/rego")) {
    if (e.is_regular_file()) files.push_back(fs::relative(e.path(), dir_ / "work/.tarqo/rego").string());
  }
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(files.begin(), files.end());
  // The stale file is missing, the two .yaml documents have become .rego, and notes.yml is copied
  // under its own name.
  EXPECT_EQ(files, (std::vector<std::string>{"a.yaml.rego", "policy/notes.yml", "policy/rules.rego"}));
  EXPECT_EQ(Read(dir_ / "work/.tarqo/rego/policy/notes.yml"), "kept: as is\n");

  // A broken document leaves the previous build whole and nothing beside it.
  std::ofstream(dir_ / "work/p/src/policy/rules.yaml") << "package: [\n";
  // The broken document must stop the whole build, and the message has to name the file by its
  // path below the source directory.
  Error err = Run({"link", "build"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "could not build files: could not filter file policy/rules.yaml: could not transform "
                           "yaml: invalid YAML: yaml: line 1: did not find expected node content");
  EXPECT_TRUE(fs::exists(dir_ / "work/.tarqo/rego/policy/rules.rego"));
  // Counting the entries catches a half-written build left next to the old one, whatever its name.
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_ / "work/.tarqo")) entries++;
  EXPECT_EQ(entries, 2u);  // config and rego
}

// The work directory holds no project, so a command that needs one fails with the hint to run
// init. global-config read gets past that point and fails only later, on the user configuration
// file that does not exist in this home.
TEST_F(InProcess, OnlyInitAndGlobalConfigReadSkipTheProject) {
  tarqo::testing::ScopedEnv env{{"HOME", (dir_ / "home").string()}, {"TARQO_URL", fake_.URL()}};
  const std::string missing =
      "failed to initialize Tarqo Link: could not find root project directory: if you have not initialized a "
      "project yet, run 'tarqo link init'";
  EXPECT_EQ(Run({"link", "bundle", "list"}).Message(), missing);
  EXPECT_EQ(Run({"link", "global-config", "read"}).Message().rfind("could not read config source \"internal\"", 0), 0u);
}

}  // namespace
}  // namespace tarqo::link
