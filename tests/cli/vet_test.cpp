// vet with an agent configuration aimed at a service that serves the
// discovery and policy bundles and the system, and receives decision logs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "cli/run.h"
#include "fakes/agent/agent_service.h"
#include "nethttp/testing/loopback.h"
#include "rego/value/value_json.h"
#include "utils/osfile.h"

namespace tarqo::clitest {
namespace {

namespace fs = std::filesystem;
using fakes::AgentService;
using fakes::BundleArchive;
using rego::Value;
using ::testing::HasSubstr;

constexpr const char* kPolicy = R"(package rules

main = true { input.kind == "pass" }
main = false { input.kind == "fail" }
main = true { input.kind == "error" }
main = false { input.kind == "error" }
main = {"outcome": {"message": "no verdict"}} { input.kind == "unknown" }
main = {"outcome": {"allowed": true}} { input.kind == "object" }
)";

class VetTest : public ::testing::Test {
 protected:
  VetTest() {
    Write("opa-conf.yaml", "services:\n  - name: tarqo\n    url: " + svc.URL() +
                               "/v1\n    credentials:\n      bearer:\n        token: AGENT-T0K\n"
                               "labels:\n  system-id: SYS\n"
                               "discovery:\n  name: discovery\n  prefix: /systems/SYS\n");
    svc.SetBundle("/v1/systems/SYS/discovery",
                  BundleArchive({}, R"({"discovery": {
                      "bundles": {"SYS": {"service": "tarqo", "resource": "bundles/systems/SYS"}},
                      "decision_logs": {"service": "tarqo", "reporting": {"min_delay_seconds": 1,
                                                                          "max_delay_seconds": 1}}}})"),
                  "d1");
    svc.SetBundle("/v1/bundles/systems/SYS", BundleArchive({{"/rules.rego", kPolicy}}, "{}", "r1"), "b1");
    svc.SetJSON("/v1/systems/SYS", 200, R"({"result": {"id": "SYS", "decision_mappings": {}}})");
    Write("cfg/a.json", R"({"kind": "pass"})");
    Write("cfg/b.yaml", "kind: fail\n");
    Write("cfg/c.json", R"({"kind": "error"})");
    Write("cfg/d.json", R"({"kind": "unknown"})");
    Write("cfg/e.json", R"({"kind": "object", "big": 12345678901234567890123})");
    Write("cfg/notes.txt", "ignored");
  }
  RunResult Run(std::vector<std::string> args) { return Tarqo(home, std::move(args)); }
  void Write(const std::string& name, const std::string& text) {
    fs::path p = fs::path(home.dir()) / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  AgentService svc;
  Home home;
};

TEST_F(VetTest, VerdictsPrintedAndDecisionsSent) {
  RunResult r = Run({"vet"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: nothing to check\n");
  r = Run({"vet", "--offline", "--cache", "", "cfg"});
  EXPECT_EQ(r.err, "Error: bundle caching is required for offline mode\n");
  EXPECT_TRUE(svc.Requests().empty());

  r = Run({"vet", "cfg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: some of the input files were not valid: cfg/b.yaml, cfg/c.json\n");
  EXPECT_EQ(r.out,
            "FILE         STATUS    MESSAGE\n"
            "cfg/a.json   PASS      \n"
            "cfg/b.yaml   FAIL      \n"
            "cfg/c.json   ERROR     error checking config: /rules.rego:6: eval_conflict_error: rule data.rules.main "
            "produced conflicting values:\\n  true at /rules.rego:5\\n  false at /rules.rego:6\n"
            "cfg/d.json   UNKNOWN   \n"
            "cfg/e.json   PASS      \n"
            "\n"
            "2 PASS, 1 ERROR, 1 FAIL, 1 UNKNOWN\n");

  // Every file's decision reached the service, the large integer exactly as written.
  auto events = svc.Events();
  ASSERT_EQ(events.size(), 5u);
  std::string inputs;
  for (const Value& e : events) inputs += rego::ToJSON(e.Get(Value::String("input"))->value) + "\n";
  EXPECT_THAT(inputs, HasSubstr(R"({"big":12345678901234567890123,"kind":"object"})"));
  EXPECT_EQ(events[0].Get(Value::String("path"))->value.Str(), "rules/main");
  EXPECT_EQ(svc.RequestsTo("POST", "/v1/logs").at(0).Header("Authorization"), "Bearer AGENT-T0K");
  EXPECT_EQ(svc.RequestsTo("GET", "/v1/systems/SYS").size(), 1u);

  r = Run({"vet", "-i", "cfg/a.json", "cfg/b.yaml", "cfg/notes.txt", "-o", "json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: some of the input files were not valid: cfg/a.json\n");
  EXPECT_EQ(r.out, R"([{"file":"cfg/a.json","results":[{"status":"FAIL"}]},)"
                   R"({"file":"cfg/b.yaml","results":[{"status":"PASS"}]}])"
                   "\n");
}

// A YAML file with a byte-order mark reads as its content, an input and
// the agent configuration alike; JSON still refuses it.
TEST_F(VetTest, YamlWithAByteOrderMark) {
  const std::string bom = "\xEF\xBB\xBF";
  Write("bom/fail.yaml", bom + "kind: fail\nlist:\n  - 1\n");
  Write("bom/pass.yml", bom + "kind: pass\n");
  Write("bom/pass.json", bom + R"({"kind": "pass"})");
  std::ifstream in(home.dir() + "/opa-conf.yaml");
  std::string conf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Write("opa-conf.yaml", bom + conf);
  RunResult r = Run({"vet", "bom"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Cannot read bom/pass.json: unexpected value type: 0. Skipping.\n"
            "Error: some of the input files were not valid: bom/fail.yaml\n");
  EXPECT_EQ(r.out,
            "FILE            STATUS   MESSAGE\n"
            "bom/fail.yaml   FAIL     \n"
            "bom/pass.yml    PASS     \n"
            "\n"
            "1 PASS, 1 FAIL\n");
}

// A decision-log endpoint down for a moment: the decision is delivered once
// it is back, without a warning.
TEST_F(VetTest, DecisionsWaitForAShortOutage) {
  svc.SetLogsStatuses({503, 204});
  RunResult r = Run({"vet", "cfg/a.json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("not delivered"), std::string::npos) << r.err;
  EXPECT_EQ(svc.RequestsTo("POST", "/v1/logs").size(), 2u);
  EXPECT_EQ(svc.Events().size(), 1u);
}

TEST_F(VetTest, FileNamesAreEscaped) {
  Write("cfg/b\x1b]0;t\x07.yaml", "kind: fail\n");
  RunResult r = Run({"vet", "cfg/b\x1b]0;t\x07.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: some of the input files were not valid: cfg/b\\x1b]0;t\\x07.yaml\n");
  EXPECT_THAT(r.out, HasSubstr("cfg/b\\x1b]0;t\\x07.yaml   FAIL"));
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
}

// A FIFO named like a configuration file is never waited on: below a
// folder it is skipped with the other entries that cannot be read; named
// on the command line it ends the run.
TEST_F(VetTest, FifosAreNotWaitedOn) {
  const std::string pipe = home.dir() + "/cfg/pipe.json";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  RunResult r = Run({"vet", "--dry-run", "cfg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Cannot read cfg/pipe.json: read cfg/pipe.json: not a regular file. Skipping.\n"));
  EXPECT_THAT(r.out, HasSubstr("cfg/a.json   PASS"));
  EXPECT_EQ(r.out.find("pipe.json"), std::string::npos) << r.out;

  r = Run({"vet", "--dry-run", "cfg/pipe.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: error reading path cfg/pipe.json: read cfg/pipe.json: not a regular file\n");
  EXPECT_EQ(r.out, "");
}

// Decisions carry the contents of the user's files: a redirect never takes
// them to another origin. They are then not delivered, and vet says why.
TEST_F(VetTest, DecisionsRedirectedToAnotherOriginAreNotSentThere) {
  for (int code : {307, 308}) {
    SCOPED_TRACE(code);
    AgentService other;
    svc.SetLogsRedirect(other.URL() + "/v1/logs", code);
    RunResult r = Run({"vet", "cfg/a.json"});
    // The report stands, and the run fails naming both origins.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.out, HasSubstr("cfg/a.json   PASS"));
    EXPECT_THAT(r.err, ::testing::EndsWith("Error: 1 decisions were not delivered: Post \"" + other.URL() +
                                           "/v1/logs\": refusing to re-send the body of POST to another origin (" +
                                           svc.URL() + " → " + other.URL() + ")\n"));
    EXPECT_EQ(svc.RequestsTo("POST", "/v1/logs").at(0).Header("Authorization"), "Bearer AGENT-T0K");
    EXPECT_TRUE(other.Requests().empty());
  }
}

// Nothing the agent runtime sends over TLS continues in the clear.
TEST_F(VetTest, NoRedirectFromHttpsToHttp) {
  nethttp::testing::TestCA ca;
  nethttp::testing::LoopbackServer tls(ca);
  nethttp::testing::RedirectEveryGet(tls, svc.URL());
  tls.Start();
  Write("ca.pem", ca.CAPEM());
  Write("tls-conf.yaml", "services:\n  - name: tarqo\n    url: " + tls.URL() + "/v1\n    tls:\n      ca_cert: " +
                             home.dir() + "/ca.pem\n    credentials:\n      bearer:\n        token: AGENT-T0K\n"
                             "labels:\n  system-id: SYS\n"
                             "discovery:\n  name: discovery\n  prefix: /systems/SYS\n");
  RunResult r = Run({"vet", "-c", "tls-conf.yaml", "--cache", "", "cfg/a.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Get \"" + svc.URL() +
                               "/v1/systems/SYS/discovery\": refusing to follow a redirect from https to http"));
  EXPECT_TRUE(svc.Requests().empty());
}

TEST_F(VetTest, DryRunOfflineAndCaches) {
  RunResult r = Run({"vet", "cfg/a.json", "cfg/a.json", "cfg/b.yaml", "cfg/e.json", "--dry-run"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\n3 PASS, 1 FAIL\n"));
  EXPECT_TRUE(svc.RequestsTo("POST", "/v1/logs").empty());
  EXPECT_EQ(svc.RequestsTo("GET", "/v1/systems/SYS").size(), 1u);
  // The second run sends the ETags it cached and takes the mappings from its cache.
  r = Run({"vet", "cfg/a.json", "cfg/e.json", "--dry-run"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "FILE         STATUS   MESSAGE\ncfg/a.json   PASS     \ncfg/e.json   PASS     \n\n2 PASS\n");
  auto bundles = svc.RequestsTo("GET", "/v1/bundles/systems/SYS");
  ASSERT_EQ(bundles.size(), 2u);
  EXPECT_EQ(bundles[1].Header("If-None-Match"), "b1");
  EXPECT_EQ(svc.RequestsTo("GET", "/v1/systems/SYS").size(), 1u);

  // Offline nothing is requested and nothing sent.
  size_t before = svc.Requests().size();
  r = Run({"vet", "--offline", "cfg/e.json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(svc.Requests().size(), before);

  // A file given twice and not valid twice is named once.
  r = Run({"vet", "--offline", "-i", "cfg/a.json", "cfg/a.json", "cfg/b.yaml"});
  EXPECT_EQ(r.err, "Error: some of the input files were not valid: cfg/a.json\n");
}

TEST_F(VetTest, QueryPathMustLeadSomewhere) {
  svc.SetBundle("/v1/bundles/systems/SYS",
                BundleArchive({{"/rules.rego", kPolicy}, {"/lib.rego", "package lib.checks.v1\n\nallow = true\n"}},
                              R"({"settings": {"level": 2, "list": [1]}})", "r2"),
                "b2");
  struct Case {
    std::string path;
    bool reaches;
  };
  for (const Case& c : std::vector<Case>{
           {"rules/main", true},
           {"/rules/main/", true},
           {"rules/main/outcome", true},  // into the rule's value
           {"lib", true},           // a package below
           {"lib/checks", true},
           {"lib/checks/v1/allow", true},
           {"settings/level", true},   // data
           {"settings/list/0", true},  // into a data value
           {"rules/missing", false},
           {"lib/other", false},
           {"settings/missing", false},
           {"nothing", false},
       }) {
    RunResult r = Run({"vet", "--dry-run", "-p", c.path, "cfg/a.json"});
    if (c.reaches) {
      EXPECT_THAT(r.out, ::testing::StartsWith("FILE")) << c.path << r.err;
      EXPECT_THAT(r.err, ::testing::Not(HasSubstr("(--path)"))) << c.path;
    } else {
      EXPECT_EQ(r.status, 1) << c.path;
      EXPECT_EQ(r.err, "Error: query path \"" + c.path +
                           "\" (--path) reaches no package, rule or data of the system's bundles\n");
      EXPECT_EQ(r.out, "") << c.path;
    }
  }
  // A member the rule's value can never hold is the engine's type error,
  // as the reference engine reports it, not the path check's.
  RunResult r = Run({"vet", "--dry-run", "-p", "rules/main/x", "cfg/a.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("rego_type_error: undefined ref: data.rules.main.x"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("(--path)")));
}

// The report is on the standard output before the decisions are sent: a
// slow decision-log endpoint does not hold it back.
TEST_F(VetTest, ReportComesBeforeASlowUpload) {
  svc.HoldLogs(true);
  Background run(home, {"vet", "cfg/a.json"});
  ASSERT_TRUE(run.WaitForOutput("\n1 PASS\n")) << run.Out() << run.Err();
  EXPECT_EQ(run.Out(), "FILE         STATUS   MESSAGE\ncfg/a.json   PASS     \n\n1 PASS\n");
  EXPECT_TRUE(svc.Events().empty());
  svc.HoldLogs(false);
  EXPECT_EQ(run.Wait(), 0) << run.Err();
  EXPECT_EQ(svc.Events().size(), 1u);
}

// Runs at once share one cache: none of them reports an error or leaves an
// entry broken, and the cache then serves an offline run.
TEST_F(VetTest, RunsAtOnceShareTheCache) {
  const fs::path cache = fs::path(home.dir()) / ".tarqo/cache";
  for (int round = 0; round < 5; round++) {
    fs::remove_all(cache);
    std::vector<std::unique_ptr<Background>> runs;
    for (int i = 0; i < 3; i++) {
      runs.push_back(std::make_unique<Background>(home, std::vector<std::string>{"vet", "cfg/e.json", "--dry-run"}));
    }
    for (auto& run : runs) {
      EXPECT_EQ(run->Wait(), 0) << run->Err();
      EXPECT_EQ(run->Err(), "") << "round " << round;
      EXPECT_EQ(run->Out(), "FILE         STATUS   MESSAGE\ncfg/e.json   PASS     \n\n1 PASS\n");
    }
  }
  // One whole bundle per entry (discovery and policy), and the system's
  // decision mappings, with nothing left beside them.
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(cache / "bundles")) {
    entries++;
    ASSERT_TRUE(entry.is_directory()) << entry.path();
    std::vector<std::string> files;
    for (const auto& f : fs::directory_iterator(entry.path())) files.push_back(f.path().filename().string());
    EXPECT_EQ(files.size(), 1u) << entry.path();
  }
  EXPECT_EQ(entries, 2u);
  std::vector<std::string> mappings;
  for (const auto& f : fs::directory_iterator(cache / "decision-mappings")) {
    mappings.push_back(f.path().filename().string());
  }
  EXPECT_EQ(mappings, std::vector<std::string>{"SYS.json"});
  size_t before = svc.Requests().size();
  RunResult r = Run({"vet", "--offline", "cfg/e.json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(svc.Requests().size(), before);
}

// The cache's folders are named without the password of a service URL; a
// folder named the earlier way, with it, is moved on the first lookup, so
// that offline runs still find it.
TEST_F(VetTest, APasswordInTheServiceURLStaysOutOfTheCache) {
  const std::string url = "http://svcuser:SvcPassw0rd@" + svc.URL().substr(std::string("http://").size());
  Write("opa-conf.yaml", "services:\n  - name: tarqo\n    url: " + url +
                             "/v1\n    credentials:\n      bearer:\n        token: AGENT-T0K\n"
                             "labels:\n  system-id: SYS\n"
                             "discovery:\n  name: discovery\n  prefix: /systems/SYS\n");
  const fs::path bundles = fs::path(home.dir()) / ".tarqo/cache/bundles";
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(bundles)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  RunResult r = Run({"vet", "cfg/e.json", "--dry-run"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> fresh = names();
  ASSERT_EQ(fresh.size(), 2u);
  for (const std::string& n : fresh) {
    EXPECT_EQ(n.find("SvcPassw0rd"), std::string::npos) << n;
    EXPECT_NE(n.find("svcuser@"), std::string::npos) << n;
  }

  // The folders as earlier runs named them.
  for (const std::string& n : fresh) {
    std::string old = n;
    old.replace(old.find("svcuser@"), 8, "svcuser:SvcPassw0rd@");
    fs::rename(bundles / n, bundles / old);
  }
  const size_t before = svc.Requests().size();
  r = Run({"vet", "--offline", "cfg/e.json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(svc.Requests().size(), before);
  EXPECT_EQ(names(), fresh);
}

// The cache folder may be a link, as may a folder above it; below it vet
// writes, reads and removes nothing through a link, however a shared or
// cloned cache folder came to hold one: a link at "bundles" or
// "decision-mappings" turns that cache off naming it, a bundle's folder or
// a system's mappings file that is a link is replaced by a real one.
TEST_F(VetTest, TheCacheIsNeverWrittenThroughALinkBelowIt) {
  const std::string home_ = home.dir();
  const std::string cache = home_ + "/.tarqo/cache";
  const std::string elsewhere = home_ + "/elsewhere";
  // The user's file: mappings under which the file would fail.
  const std::string mine = R"({"decision_mappings": {"": {"allowed": {"path": "input.kind"}}}})";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string err;
    std::string bundles;   // where the bundles' folders are made ("" when caching is off)
    std::string mappings;  // the system's mappings file ("" when that cache is off)
  };
  const Case cases[] = {
      {"the cache folder a link",
       [&] {
         fs::create_directories(home_ + "/real");
         fs::create_directories(home_ + "/.tarqo");
         fs::create_directory_symlink(home_ + "/real", cache);
       },
       "", home_ + "/real/bundles", home_ + "/real/decision-mappings/SYS.json"},
      {"bundles a link",
       [&] {
         fs::create_directories(cache);
         fs::create_directory_symlink(elsewhere, cache + "/bundles");
       },
       "Cannot initialize bundle cache (refusing to write through the symbolic link " + cache +
           "/bundles). Caching is disabled.\n",
       "", cache + "/decision-mappings/SYS.json"},
      {"every bundle's folder a link",
       [&] {
         // The folders a first run makes, each then a link to the same folder.
         ASSERT_EQ(Run({"vet", "cfg/a.json", "--dry-run"}).status, 0);
         for (const auto& e : fs::directory_iterator(cache + "/bundles")) {
           fs::remove_all(e.path());
           fs::create_directory_symlink(elsewhere, e.path());
         }
       },
       "", cache + "/bundles", cache + "/decision-mappings/SYS.json"},
      {"decision-mappings a link",
       [&] {
         fs::create_directories(cache);
         fs::create_directory_symlink(elsewhere, cache + "/decision-mappings");
       },
       "Cannot create decision-mappings cache folder: refusing to write through the symbolic link " + cache +
           "/decision-mappings. Disabling cache\n",
       cache + "/bundles", ""},
      {"the mappings file a link",
       [&] {
         fs::create_directories(cache + "/decision-mappings");
         fs::create_symlink(elsewhere + "/mine.json", cache + "/decision-mappings/SYS.json");
       },
       "cannot read decision-mappings cache file " + cache + "/decision-mappings/SYS.json. Ignoring\n",
       cache + "/bundles", cache + "/decision-mappings/SYS.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* d : {"/.tarqo/cache", "/real", "/elsewhere"}) fs::remove_all(home_ + d);
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere + "/mine.json") << mine;
    c.prepare();
    RunResult r = Run({"vet", "cfg/e.json", "--dry-run"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "FILE         STATUS   MESSAGE\ncfg/e.json   PASS     \n\n1 PASS\n");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(elsewhere)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"mine.json"});
    EXPECT_EQ(ReadFile(elsewhere + "/mine.json").value_or(""), mine);
    if (!c.mappings.empty()) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.mappings))) << c.mappings;
    }
    if (c.bundles.empty()) continue;
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(c.bundles)) {
      entries++;
      EXPECT_FALSE(e.is_symlink()) << e.path();
      EXPECT_EQ(std::distance(fs::directory_iterator(e.path()), fs::directory_iterator()), 1) << e.path();
    }
    EXPECT_EQ(entries, 2u);  // discovery and policy
  }
}

}  // namespace
}  // namespace tarqo::clitest
