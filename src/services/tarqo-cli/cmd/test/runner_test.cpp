// The end-to-end test of a system type against the fake service: the test
// tree and configuration, the resources made and removed, the pauses, the
// module set of a job and its data, and whole runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes/service.h"
#include "json/decode.h"
#include "json/regoast/ast.h"
#include "rego/syntax/parser.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/cmd/test/internal.h"
#include "types/types.h"

namespace tarqo::test {
namespace {

namespace stdfs = std::filesystem;
using fakes::FakeService;
using fakes::Reply;
using ::testing::HasSubstr;

// The service knows the type by this full name, as in the route /v1/system-types/template.t:1.0,
// while its policies are listed under the shorter id t:1.0, as in global/systemtypes/t:1.0/lib.
constexpr const char* kType = "template.t:1.0";

// For calls made straight to patchModules. Tests that go through Run pass a plain Context, as the
// runner there has its own tenant field, also "acme".
Context Tenant() { return WithTenant(Context(), "acme"); }

// Both parameters have defaults (port 8080, level 1), so a configuration may leave them out. The
// version 1.0.2 differs from the 1.0 in the type name.
constexpr const char* kTypeDescription = R"({"result":{"kind":"SystemTemplate","apiVersion":"1.0.0","name":"t",
  "version":"1.0.2","parameters":{"system":[{"group":"g","parameters":[{"name":"port","type":"integer","default":8080}]}],
  "stack":[{"group":"s","parameters":[{"name":"level","type":"integer","default":1}]}]},
  "allowUserContent":true,"stacks":{"enabled":true},"libraries":{},"type_name":"template.t:1.0"}})";

// A bundle archive of modules (path to text) and data.
std::string Bundle(const std::map<std::string, std::string>& modules, std::string_view data) {
  rego::bundle::Bundle b;
  // The decode result is dereferenced unchecked, so data must be valid JSON. The tests pass
  // literals only.
  b.data = json::AST(*json::DecodeText(data));
  for (const auto& [path, text] : modules) {
    rego::bundle::ModuleFile mf;
    mf.path = path;
    mf.raw = text;
    b.modules.push_back(mf);
  }
  std::string out;
  // An Error is true when something failed, so EXPECT_FALSE on a returned Error means success here
  // and throughout the tests.
  EXPECT_FALSE(rego::bundle::Write(b, &out));
  return out;
}

// The modules cover each fate a downloaded module can have in a run: policy and metadata/s1 belong
// to the system under test and can be replaced by a job's folder, while metadata/other and
// stacks/zz belong to others and must drop out.
std::string SystemBundle() {
  return Bundle({{"policy/rules.rego", "package policy\n\nallow { input.x == data.config.want }\n"},
                 {"policy/old.rego", "package policy\n\nold := true\n"},
                 {"metadata/s1/labels/labels.rego", "package metadata.s1.labels\n\nlabels := {}\n"},
                 {"metadata/other/labels/labels.rego", "package metadata.other.labels\n\nlabels := {}\n"},
                 {"stacks/zz/x/y.rego", "package stacks.zz.x\n\ny := 1\n"}},
                R"({"config":{"want":1,"mode":"none"}})");
}

class RunnerTest : public ::testing::Test {
 protected:
  // The body can use fake.URL() because the members are constructed before it runs.
  RunnerTest() {
    auto c = api::Client::New(fake.URL());
    EXPECT_TRUE(c.ok());
    client = c->WithToken(Context(), "T0K");
    // mkdtemp writes the chosen name over the X characters, so it needs a writable array and not a
    // string literal. Each test gets its own folder.
    char tmpl[] = "/tmp/tarqo-test-cmd-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~RunnerTest() override { stdfs::remove_all(dir); }

  // The routes of a service that knows the type, makes system s1 and stack k1.
  void Script() {
    // A test that needs another answer calls On again for the same method and path after Script,
    // and the later call then decides the answer.
    fake.On("GET", "/v1/system-types/template.t:1.0", Reply(200, kTypeDescription));
    fake.On("POST", "/v1/stacks", Reply(200, R"({"result":{"id":"k1","status":"Initializing"}})"));
    // The stack is created as Initializing and is Ready at the first poll, so making it costs
    // exactly one pause. The system below is Ready at once and needs no poll.
    fake.On("GET", "/v1/stacks/k1", Reply(200, R"({"result":{"id":"k1","status":"Ready"}})"));
    fake.On("POST", "/v1/systems", Reply(200, R"({"result":{"id":"s1","status":"Ready"}})"));
    fake.On("GET", "/v1/bundles/systems/s1", Reply(200, SystemBundle(), "application/gzip"));
    // The list mixes policies of system s1 and stack k1 with those of a foreign system (s2) and a
    // foreign stack (k9), a library and an unrelated path, so that tests can check which ones the
    // runner goes on to fetch.
    fake.On("GET", "/v1/policies",
            Reply(200, R"({"result":["systems/s1/policy","libraries/lib1","metadata/s1/extra","metadata/s2/x",)"
                       R"("global/systemtypes/t:1.0/lib","stacks/k1/x","stacks/k9/x","other/thing"]})"));
    fake.On("GET", "/v1/policies/libraries/lib1",
            Reply(200, R"({"result":{"modules":{"lib.rego":"package libraries.lib1\n\nok := true\n"}}})"));
    fake.On("GET", "/v1/policies/metadata/s1/extra",
            Reply(200, R"({"result":{"modules":{"e.rego":"package metadata.s1.extra\n\ne := 1\n"}}})"));
    fake.On("GET", "/v1/policies/global/systemtypes/t:1.0/lib",
            Reply(200, R"({"result":{"modules":{"l.rego":"package global.systemtypes[\"t:1.0\"].lib\n\nl := 1\n"}}})"));
    fake.On("GET", "/v1/policies/stacks/k1/x",
            Reply(200, R"({"result":{"modules":{"s.rego":"package stacks.k1.x\n\ns := 1\n"}}})"));
    fake.On("DELETE", "/v1/systems/s1", Reply(200, "{}"));
    fake.On("DELETE", "/v1/stacks/k1", Reply(200, "{}"));
  }

  // The returned runner points into the fixture (client, out, err) and its sleep captures this, so
  // it must not outlive the test. Runners made in one test share the streams and the list of
  // pauses, which therefore add up unless cleared.
  testRunner Runner(testParams p = {}) {
    testRunner r(std::move(p));
    r.tenant = "acme";
    r.client = &client;
    // Pauses are recorded and not waited for, so the retry schedules can be checked exactly
    // without slowing the tests. The cast drops fractions of a second.
    r.sleep = [this](Duration d) { pauses.push_back(static_cast<int>(d.Seconds())); };
    r.out = &out;
    r.err = &err;
    return r;
  }

  void Write(const std::string& name, const std::string& text) {
    stdfs::path p = stdfs::path(dir) / name;
    stdfs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the runner reads it.
    std::ofstream(p) << text;
  }

  // Declared before client, so it is also destroyed after it: the service outlives the client that
  // holds its URL.
  FakeService fake;
  api::Client client;
  std::string dir;
  std::vector<int> pauses;
  std::ostringstream out, err;
};

TEST(Arguments, CheckedBeforeTheRun) {
  // The process id keeps test processes running at the same time from sharing the file.
  const std::string file = stdfs::temp_directory_path() / ("tarqo-not-a-dir-" + std::to_string(getpid()));
  std::ofstream(file) << "x";
  // An empty error means the arguments are accepted. The saveBase case leaves saveBundlePath
  // empty, which is what makes it fail; the last case sets both, with a folder that exists.
  const struct {
    std::vector<std::string> args;
    testParams params;
    std::string error;
  } cases[] = {
      {{}, {}, "type name and path must be provided"},
      {{"a"}, {}, "type name and path must be provided"},
      {{"a", "b", "c"}, {}, "type name and path must be provided"},
      {{"a", "b"}, {.saveBase = true}, "--save-base can only be used with --save-bundles"},
      {{"a", "b"}, {.saveBundlePath = "/nonexistent/x"}, "stat /nonexistent/x: no such file or directory"},
      {{"a", "b"}, {.saveBundlePath = file}, file + " is not a directory"},
      {{"a", "b"}, {.saveBundlePath = "/tmp", .saveBase = true}, ""},
  };
  for (const auto& c : cases) {
    Error e = checkArgs(c.args, c.params);
    EXPECT_EQ(e ? e.Message() : "", c.error);
  }
  stdfs::remove(file);
}

TEST_F(RunnerTest, CollectsJobsAndTheirFiles) {
  testRunner r = Runner();
  auto jobs = r.collectTests("testdata/tests");
  ASSERT_TRUE(jobs.ok()) << jobs.error().Message();
  // Sorted here so that the checks by index below do not depend on the order in which the folders
  // are read.
  std::sort(jobs->begin(), jobs->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  ASSERT_EQ(jobs->size(), 2u);
  const testJob& a = (*jobs)[0];
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(a.system.modules->size(), 1u);
  // Module paths are relative to the job's system folder and do not include the job name or
  // "system".
  EXPECT_TRUE(a.system.modules->contains("tests/test_x.rego"));
  // Files of a folder merge member by member in lexical order; the file name plays no part.
  EXPECT_EQ(a.system.data.MarshalJSON(), R"({"config":{"level":1,"mode":"strict"},"extra":{"n":1.50}})");
  // A folder the job lacks leaves modules without a value and data absent, which is different from
  // an empty map or an empty object.
  EXPECT_FALSE(a.metadata.modules.has_value());
  EXPECT_TRUE(a.metadata.data.IsAbsent());
  const testJob& b = (*jobs)[1];
  EXPECT_EQ(b.name, "b");
  // A job's other folders are not searched.
  EXPECT_EQ(b.system.modules->size(), 1u);
  EXPECT_TRUE(b.metadata.modules->contains("labels/labels.rego"));
  ASSERT_EQ(b.stacks.size(), 1u);
  EXPECT_TRUE(b.stacks.at("stack1").modules->contains("x/y.rego.template"));

  // Data files are merged member by member, so a top-level list cannot take part and is refused
  // with the file's full path.
  Write("bad/system/list.json", "[1]");
  auto bad = r.collectTests(dir);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "data file " + dir + "/bad/system/list.json must hold an object");
  // Each bad folder is removed before the next step, or its error would also make the later calls
  // fail.
  stdfs::remove_all(dir + "/bad");
  Write("broken/system/x.yaml", "a: [");
  EXPECT_FALSE(r.collectTests(dir).ok());
  stdfs::remove_all(dir + "/broken");
  // A folder without jobs gives an empty list and no error at this level. It is Run that turns the
  // empty list into a failure.
  EXPECT_TRUE(r.collectTests(dir)->empty());
  EXPECT_THAT(r.collectTests(dir + "/missing").error().Message(), HasSubstr("no such file or directory"));
}

TEST_F(RunnerTest, TestConfiguration) {
  testRunner r = Runner();
  // Job a has no stacks and job b has two, so the configuration must hold the stacks of all jobs
  // together. The folder name "stacks" counts as a stack name like "stack1".
  testJob a{.name = "a"}, b{.name = "b", .stacks = {{"stack1", {}}, {"stacks", {}}}};
  auto cfg = r.loadTestConfig({a, b}, kType);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  // With no configuration file every name is "e2e-test-" and the key, and each type is the type
  // under test.
  EXPECT_EQ(cfg->System.Name, "e2e-test-system");
  EXPECT_EQ(cfg->System.Type, kType);
  ASSERT_EQ(cfg->Stacks.size(), 2u);
  EXPECT_EQ(cfg->Stacks.at("stack1").Name, "e2e-test-stack1");
  EXPECT_EQ(cfg->Stacks.at("stack1").Type, kType);

  // An empty error marks a file that must load. A type may be left out or repeat the tested type,
  // as in c.json; another type is refused for the system (d.yaml) as well as for a stack (e.yaml).
  const struct {
    std::string name, text, error;
  } cases[] = {
      {"c.yaml", "system: {name: mine, type_parameters: {port: 9}}\nstacks: {stack1: {type_parameters: {level: 3}}, unused: {}}\n", ""},
      {"c.json", R"({"system":{"description":"d"},"stacks":{"stacks":{"name":"named","type":"template.t:1.0"}}})", ""},
      {"d.yaml", "system: {type: template.other:1.0}\n", "invalid system type template.other:1.0"},
      {"e.yaml", "stacks: {stack1: {type: kubernetes}}\n", "invalid stack stack1 type kubernetes"},
      {"f.json", "system: x", "unexpected value type"},
      {"g.yaml", "system: [x\n", "/g.yaml: yaml: line 1: did not find expected ',' or ']'"},
  };
  for (const auto& c : cases) {
    Write(c.name, c.text);
    testRunner rc = Runner({.configPath = dir + "/" + c.name});
    auto got = rc.loadTestConfig({a, b}, kType);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    // Both files give two stacks although c.yaml sets up only stack1 and c.json only "stacks": the
    // one not mentioned is filled in with defaults.
    EXPECT_EQ(got->Stacks.size(), 2u) << c.name;  // "unused" is dropped
    if (c.name == "c.yaml") {
      EXPECT_EQ(got->System.Name, "mine");
      EXPECT_EQ(got->System.Type, kType);
      EXPECT_EQ(got->System.TypeParameters.MarshalJSON(), R"({"port":9})");
      EXPECT_EQ(got->Stacks.at("stack1").Name, "e2e-test-stack1");
      EXPECT_EQ(got->Stacks.at("stack1").TypeParameters.MarshalJSON(), R"({"level":3})");
    } else {
      EXPECT_EQ(got->System.Name, "e2e-test-system");
      EXPECT_EQ(got->System.Description, "d");
      EXPECT_EQ(got->Stacks.at("stacks").Name, "named");
    }
  }
  testRunner missing = Runner({.configPath = dir + "/none.yaml"});
  EXPECT_THAT(missing.loadTestConfig({}, kType).error().Message(), HasSubstr("no such file or directory"));
}

TEST_F(RunnerTest, SystemThatStaysInitializing) {
  Script();
  // Replaces the Ready answer of Script. The status route is also scripted now, since the runner
  // polls it for as long as the system is Initializing.
  fake.On("POST", "/v1/systems", Reply(200, R"({"result":{"id":"s1","status":"Initializing"}})"));
  fake.On("GET", "/v1/systems/s1", Reply(200, R"({"result":{"id":"s1","status":"Initializing"}})"));
  testRunner r = Runner();
  testConfig cfg;
  cfg.System.Name = "sys";
  cfg.Stacks["stack1"].Name = "st";
  auto ids = r.createTestResources(cfg);
  ASSERT_FALSE(ids.ok());
  EXPECT_EQ(ids.error().Message(),
            "cannot create a system: sys (s1) is still \"Initializing\" after 6 tries and is left in the service");
  // The stack's wait: one pause; the system's: five pauses over 155 seconds.
  EXPECT_EQ(pauses, (std::vector<int>{5, 5, 10, 20, 40, 80}));
  // The first answer held an id, so the runner waits for that system and does not create a second
  // one.
  EXPECT_EQ(fake.RequestsTo("POST", "/v1/systems").size(), 1u);
  // The 6 tries in the message are the create request and these five polls, one after each pause
  // of 5, 10, 20, 40 and 80 seconds.
  EXPECT_EQ(fake.RequestsTo("GET", "/v1/systems/s1").size(), 5u);
  EXPECT_EQ(out.str(), "Created stack k1 (st)\nDeleted stack k1\n");
  // The stacks are deleted; the system stays.
  EXPECT_EQ(fake.RequestsTo("DELETE", "/v1/stacks/k1").size(), 1u);
  EXPECT_TRUE(fake.RequestsTo("DELETE", "/v1/systems/s1").empty());
}

TEST_F(RunnerTest, CreateAgainWithoutAnIdAndRequestErrors) {
  Script();
  // The first answer has no id, so there is nothing to poll and the runner must post again. The
  // second has an id and no status, and is accepted as s2.
  fake.On("POST", "/v1/systems",
          std::vector<Reply>{Reply(200, R"({"result":{"status":"Initializing"}})"), Reply(200, R"({"result":{"id":"s2"}})")});
  testRunner r = Runner();
  testConfig cfg;
  auto ids = r.createTestResources(cfg);
  ASSERT_TRUE(ids.ok()) << ids.error().Message();
  EXPECT_EQ(ids->systemId, "s2");
  EXPECT_EQ(fake.RequestsTo("POST", "/v1/systems").size(), 2u);

  fake.On("POST", "/v1/systems", Reply(500, R"({"code":"service_internal_error","message":"Internal error: down"})"));
  // Drops the pauses of the first part, so that the check below sees only the failing call.
  pauses.clear();
  EXPECT_FALSE(r.createTestResources(cfg).ok());
  // An error answer to the create request ends the attempt at once; only an answer without an id
  // leads to another try.
  EXPECT_TRUE(pauses.empty());
}

TEST_F(RunnerTest, BundleDownloadRetriesWithGrowingPauses) {
  Script();
  // One Reply answers every request to the route, while a vector of replies, as further down, is
  // used up in order.
  fake.On("GET", "/v1/bundles/systems/s1", Reply(503, ""));
  testRunner r = Runner();
  auto b = r.downloadBundle("s1");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(pauses, (std::vector<int>{4, 8, 16, 32, 64}));
  // Six requests with five pauses between them, doubling from 4 to 64 seconds; there is no pause
  // after the last failure.
  EXPECT_EQ(fake.RequestsTo("GET", "/v1/bundles/systems/s1").size(), 6u);

  fake.On("GET", "/v1/bundles/systems/s1", std::vector<Reply>{Reply(503, ""), Reply(200, SystemBundle(), "application/gzip")});
  pauses.clear();
  auto ok = r.downloadBundle("s1");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  // The archive comes at the second request, so only the first pause of the schedule is used.
  EXPECT_EQ(pauses, (std::vector<int>{4}));
  std::vector<std::string> paths;
  for (const auto& m : ok->bundle.modules) paths.push_back(m.path);
  EXPECT_THAT(paths, ::testing::Contains("policy/rules.rego"));
}

TEST_F(RunnerTest, ModuleSetOfAJob) {
  Script();
  testRunner r = Runner();
  auto st = r.constructSystemType(kType);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(st->Id(), "t:1.0");
  auto bundle = r.downloadBundle("s1");
  ASSERT_TRUE(bundle.ok());
  testJob job{.name = "j", .stacks = {{"stack1", {}}}};
  // Job modules are keyed by their path inside the job's folder and name packages without ids. The
  // ids come in when the modules are patched: labels/l.rego of the metadata folder becomes
  // metadata/s1/labels/l.rego.
  job.system.modules = std::map<std::string, std::string>{{"policy/test_a.rego", "package policy\n\ntest_a { true }"}};
  job.metadata.modules = std::map<std::string, std::string>{{"labels/l.rego", "package metadata.labels\n\nx := 1"}};
  job.stacks["stack1"].modules = std::map<std::string, std::string>{{"x/y.rego", "package stacks.x\n\ny := 2"}};
  // Maps the job's folder name stack1 to the id k1 that the service gave, which decides where the
  // stack's modules and data go.
  createdResources ids{"s1", {{"stack1", "k1"}}};
  testConfig cfg;

  ModuleSet base;
  for (const auto& m : bundle->bundle.modules) base[m.path] = m;
  // Runs before patchModules, on the same base that is handed to it next.
  ASSERT_FALSE(r.addMissingOrrimPackages(*st, job, ids, base));
  auto set = r.patchModules(Tenant(), *st, job, ids, cfg, base);
  ASSERT_TRUE(set.ok()) << set.error().Message();
  // Tracing the folders: the job's policy/test_a.rego displaces both policy/rules.rego and
  // policy/old.rego, not just a file of the same name. The job's x/y.rego likewise displaces the
  // service's s.rego under stacks/k1/x, while metadata/s1/extra has no counterpart in the job and
  // stays.
  std::vector<std::string> paths;
  for (const auto& [p, m] : *set) paths.push_back(p);
  // Rendered folders replace the bundle's; other systems' metadata and other
  // stacks stay out; the service's policies of this system, its stacks and
  // the type library come in.
  EXPECT_EQ(paths, (std::vector<std::string>{"global/systemtypes/t:1.0/lib/l.rego", "metadata/s1/extra/e.rego",
                                             "metadata/s1/labels/l.rego", "policy/test_a.rego", "stacks/k1/x/y.rego"}));
  // The package line gains the stack id, from stacks.x to stacks.k1.x, to agree with the new path,
  // and the text ends in a newline that the input did not have.
  EXPECT_EQ(set->at("stacks/k1/x/y.rego").raw, "package stacks.k1.x\n\ny := 2\n");
  // None of the modules here refers to libraries.lib1, so it is not fetched just because it is
  // listed.
  EXPECT_TRUE(fake.RequestsTo("GET", "/v1/policies/libraries/lib1").empty());
  EXPECT_TRUE(fake.RequestsTo("GET", "/v1/policies/metadata/s2/x").empty());
  EXPECT_TRUE(fake.RequestsTo("GET", "/v1/policies/stacks/k9/x").empty());
  // One listing serves all the lookups made by this runner.
  EXPECT_EQ(fake.RequestsTo("GET", "/v1/policies").size(), 1u);

  // A policy file directly in a test folder has no place.
  testJob flat{.name = "f"};
  flat.system.modules = std::map<std::string, std::string>{{"top.rego", "package top"}};
  EXPECT_EQ(r.patchModules(Tenant(), *st, flat, ids, cfg, {}).error().Message(),
            "Invalid parameters: invalid policy path top.rego");
  testJob meta{.name = "m"};
  meta.metadata.modules = std::map<std::string, std::string>{{"x.rego", "package metadata"}};
  EXPECT_EQ(r.patchModules(Tenant(), *st, meta, ids, cfg, {}).error().Message(),
            "Invalid parameters: policy metadata/x.rego in protected namespace");
}

TEST_F(RunnerTest, FetchingPolicies) {
  fake.On("GET", "/v1/policies", Reply(200, R"({"result":["a/b","a/b/c","a/bc","x/y/z"]})"));
  fake.On("GET", "/v1/policies/a/b", Reply(200, R"({"result":{"modules":{"m.rego":"package a.b\n\nm := 1"}}})"));
  fake.On("GET", "/v1/policies/a/b/c", Reply(200, R"({"result":{"modules":{"n.rego":"package a.b.c\n\nn := 1"}}})"));
  fake.On("GET", "/v1/policies/a/bc", Reply(200, R"({"result":{"modules":{"o.rego":"package a.bc\n\no := 1"}}})"));
  fake.On("GET", "/v1/policies/x/y/z", Reply(200, R"({"result":{"modules":{"bad.rego":"package"}}})"));
  testRunner r = Runner();
  // Returns the keys in the map's own order, so the expected lists below are sorted. The local out
  // hides the fixture's stream of that name.
  auto keys = [](const auto& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m) out.push_back(k);
    return out;
  };
  // A path in a listed policy takes that policy alone; one above takes every policy below it.
  EXPECT_EQ(keys(*r.fetchPolicies("a/b/c/d")), (std::vector<std::string>{"a/b/m.rego"}));
  // x/y/z is not below "a", so its broken module does no harm here. Note that a/b/c/d above lies
  // below both a/b and a/b/c, and that a/b, the shorter one, is taken.
  EXPECT_EQ(keys(*r.fetchPolicies("a")), (std::vector<std::string>{"a/b/c/n.rego", "a/b/m.rego", "a/bc/o.rego"}));
  EXPECT_TRUE(r.fetchPolicies("q")->empty());
  // Both lookups above needed a/b, yet it was requested once: fetched policies are kept in the
  // runner, like the list.
  EXPECT_EQ(fake.RequestsTo("GET", "/v1/policies/a/b").size(), 1u);
  EXPECT_EQ(fake.RequestsTo("GET", "/v1/policies").size(), 1u);
  // The module text is a bare "package", which does not parse, and this fails the whole lookup.
  EXPECT_FALSE(r.fetchPolicies("x").ok());
}

TEST_F(RunnerTest, DataOfAJob) {
  testRunner r = Runner();
  rego::bundle::Bundle b;
  b.data = json::AST(*json::DecodeText(R"({"config":{"a":1,"b":{"c":2}},"metadata":{"s1":{"old":1}}})"));
  testJob job;
  // Each part of the job merges at its own place: system data at the root, metadata under
  // metadata/s1, and the data of stack1 under tarqo/stacks/k1. Members of the bundle that the job
  // does not name, such as config.a, are kept.
  job.system.data = json::DecodeText(R"({"config":{"b":{"d":3}},"new":[1.50]})")->AsObject();
  job.metadata.data = json::DecodeText(R"({"labels":{"x":1}})")->AsObject();
  job.stacks["stack1"].data = json::DecodeText(R"({"v":true})")->AsObject();
  auto data = r.mergeData(b, job, {"s1", {{"stack1", "k1"}}});
  ASSERT_TRUE(data.ok()) << data.error().Message();
  EXPECT_EQ(data->MarshalJSON(), R"({"config":{"a":1,"b":{"c":2,"d":3}},"metadata":{"s1":{"labels":{"x":1},"old":1}},)"
                                 R"("new":[1.50],"tarqo":{"stacks":{"k1":{"v":true}}}})");

  json::Object doc;
  // The path "a/b" creates the missing object a. The next merge adds c beside b, and the last one,
  // at the root because its path is empty, changes b from 1 to 5 and leaves c alone.
  ASSERT_FALSE(mergeInDocument(doc, "a/b", json::Float(1)));
  ASSERT_FALSE(mergeInDocument(doc, "a", json::DecodeText(R"({"c":2})")->AsObject()));
  ASSERT_FALSE(mergeInDocument(doc, "", json::DecodeText(R"({"a":{"b":5},"z":0})")->AsObject()));
  EXPECT_EQ(doc.MarshalJSON(), R"({"a":{"b":5,"c":2},"z":0})");
  // The root must stay an object, so a plain number cannot be merged there.
  EXPECT_TRUE(mergeInDocument(doc, "", json::Float(1)));
  EXPECT_EQ(makeDir("a/b", json::Float(1))->MarshalJSON(), R"({"a":{"b":1}})");
}

TEST_F(RunnerTest, WholeRun) {
  Script();
  // The file named here is written on the next line; it is enough that it exists when Run starts.
  testRunner r = Runner({.configPath = dir + "/config.yaml", .saveBundlePath = dir, .saveBase = true});
  Write("config.yaml", "stacks: {stack1: {type_parameters: {level: 3}}}\n");
  // The failing test of job a fails the run, after the whole report and the clean-up.
  Error e = r.Run(Context(), kType, "testdata/tests");
  ASSERT_TRUE(e) << out.str();
  EXPECT_EQ(e.Message(), "failed: 1 failures, 0 errors") << out.str();
  const std::string text = out.str();
  // Stacks are made before the system and, as checked below, deleted after it.
  EXPECT_THAT(text, HasSubstr("Created stack k1 (e2e-test-stack1)\nCreated system s1 (e2e-test-system)\n"));
  EXPECT_THAT(text, HasSubstr("\nRunning a:\n"));
  EXPECT_THAT(text, HasSubstr("\nRunning b:\n"));
  // Meaningful only with the two checks above: find gives npos for a missing text, which would
  // count as the larger position.
  EXPECT_LT(text.find("Running a:"), text.find("Running b:"));
  // Job a: one failing test, shown in the report; the library came from the service.
  EXPECT_THAT(text, HasSubstr("data.tests.test_fails: FAIL"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("test_library: FAIL")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("test_settings: FAIL")));
  // Job a has four tests, one of which fails; job b passes all three. Only the failure of job a
  // counts in the error message.
  EXPECT_THAT(text, HasSubstr("PASS: 3/4"));
  EXPECT_THAT(text, HasSubstr("PASS: 3/3"));
  EXPECT_THAT(text, HasSubstr("\n\nDeleted system s1\nDeleted stack k1\n"));
  // The library is fetched here, unlike in ModuleSetOfAJob, and once for the whole run.
  EXPECT_EQ(fake.RequestsTo("GET", "/v1/policies/libraries/lib1").size(), 1u);
  EXPECT_EQ(err.str(), "") << text;

  // The saved bundles: the download as it came, and per job what ran.
  for (const char* name : {"base.bundle.tar.gz", "a.bundle.tar.gz", "b.bundle.tar.gz"}) {
    EXPECT_TRUE(stdfs::exists(stdfs::path(dir) / name)) << name;
    // Read and write for the owner, read for everyone else (0644). The mask leaves out the special
    // mode bits.
    EXPECT_EQ(stdfs::status(stdfs::path(dir) / name).permissions() & stdfs::perms::all,
              stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read | stdfs::perms::others_read);
  }
  std::ifstream in(stdfs::path(dir) / "b.bundle.tar.gz", std::ios::binary);
  std::string archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The modules use rule bodies without "if", as in "allow { ... }", so they have to be read as
  // V0.
  auto saved = rego::bundle::Read(archive, {.regoVersion = rego::RegoVersion::V0});
  ASSERT_TRUE(saved.ok()) << saved.error().Message();
  std::set<std::string> paths;
  for (const auto& m : saved->modules) paths.insert(m.path);
  // Paths read back from an archive start with a slash. This module was x/y.rego.template in the
  // job's stack1 folder: rendering replaced the folder name by the id and dropped the ending.
  EXPECT_TRUE(paths.contains("/stacks/k1/x/y.rego"));
  EXPECT_TRUE(paths.contains("/metadata/s1/labels/labels.rego"));
  EXPECT_FALSE(paths.contains("/metadata/other/labels/labels.rego"));
}

TEST_F(RunnerTest, NoJobsCreateNothingAndResourcesAreKeptOnRequest) {
  Script();
  // A folder named neither "system", "metadata" nor "stack..." does not make its parent a job.
  Write("notes/readme.txt", "no tests here\n");
  testRunner none = Runner();
  Error e = none.Run(Context(), kType, dir);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "no tests found in " + dir +
                             ": a test is a folder holding \"system\", \"metadata\" or \"stack...\" folders");
  // The jobs are collected before anything is created, so an empty tree costs the service no
  // resources.
  EXPECT_TRUE(fake.RequestsTo("POST", "/v1/systems").empty());
  EXPECT_EQ(out.str(), "");

  // The same tree now holds one job, j. It has no stack folder, so only a system is made.
  Write("j/system/policy/test_p.rego", "package policy\n\ntest_p { true }\n");
  testRunner r = Runner({.noCleanup = true});
  e = r.Run(Context(), kType, dir);
  ASSERT_FALSE(e) << e.Message();
  EXPECT_THAT(out.str(), HasSubstr("Created system s1 (e2e-test-system)\n"));
  EXPECT_THAT(out.str(), HasSubstr("PASS: 1/1\n"));
  EXPECT_TRUE(fake.RequestsTo("DELETE", "/v1/systems/s1").empty());
  EXPECT_EQ(fake.RequestsTo("GET", "/v1/bundles/systems/s1").size(), 1u);
}

TEST_F(RunnerTest, FailuresAfterCreationCleanUp) {
  Script();
  // The stack cannot be deleted in this test, which shows that a failing clean-up step is reported
  // without hiding the run's own error.
  fake.On("DELETE", "/v1/stacks/k1", Reply(500, R"({"message":"busy"})"));
  // y is defined nowhere, so the module parses but does not compile, and the run fails only after
  // the resources exist.
  Write("j/system/policy/p.rego", "package policy\n\nx := y");
  // The folder is there to make the runner create a stack, which it then fails to delete.
  Write("j/stack1/x/y.rego", "package stacks.x\n");
  testRunner r = Runner();
  Error e = r.Run(Context(), kType, dir);
  ASSERT_TRUE(e);
  // Run returns the compile error; the failed deletion goes to the error stream only.
  EXPECT_THAT(e.Message(), HasSubstr("var y is unsafe"));
  EXPECT_THAT(out.str(), HasSubstr("Deleted system s1\n"));
  EXPECT_THAT(err.str(), HasSubstr("Cannot detele stack k1: "));

  // A configuration of another type fails before anything is made.
  fake.ClearRequests();
  Write("cfg.json", R"({"system":{"type":"template.x:1.0"}})");
  testRunner c = Runner({.configPath = dir + "/cfg.json"});
  EXPECT_EQ(c.Run(Context(), kType, dir).Message(), "invalid system type template.x:1.0");
  // The requests were cleared after the first run, so these checks concern the second run alone.
  EXPECT_TRUE(fake.RequestsTo("POST", "/v1/systems").empty());
  EXPECT_TRUE(fake.RequestsTo("POST", "/v1/stacks").empty());
}

}  // namespace
}  // namespace tarqo::test
