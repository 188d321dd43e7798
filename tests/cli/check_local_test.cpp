// validate check-local against a service that serves systems and bundles
// and receives decision logs; repositories are temporary folders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/run.h"
#include "fakes/agent/agent_service.h"
#include "fakes/service.h"
#include "nethttp/testing/loopback.h"
#include "rego/value/value_json.h"

namespace tarqo::clitest {
namespace {

namespace fs = std::filesystem;
using fakes::AgentService;
using fakes::BundleArchive;
using rego::Value;
using ::testing::HasSubstr;

constexpr const char* kPolicy = R"(package policy["com.tarqo.kubernetes.validating"].main

main = {"outcome": {"system": {
  "enforced": [{"allowed": false, "message": m} | deny[m]],
  "monitored": [{"message": m} | warn[m]]}}}

deny[msg] {
  input.request.object.spec.replicas > 3
  msg := "too many replicas"
}

warn[msg] {
  not input.request.object.metadata.labels.owner
  msg := "no owner"
}
)";

constexpr const char* kOwned = "kind: Deployment\nmetadata: {name: a, labels: {owner: me}}\nspec: {replicas: 1}\n";
constexpr const char* kUnowned = "kind: Deployment\nmetadata: {name: b}\nspec: {replicas: 1}\n";
constexpr const char* kTooBig = "kind: Deployment\nmetadata: {name: c, labels: {owner: me}}\nspec: {replicas: 9}\n";

class CheckLocalTest : public ::testing::Test {
 protected:
  CheckLocalTest() {
    home.WriteConfig("organization_id: " + svc.URL() + "\ntoken: T0K\n");
    svc.SetJSON("/v1/systems/S1", 200,
                R"({"result": {"id": "S1", "type": "kubernetes:v2",
                   "policies": [{"type": "validating/rules", "enforcement": {"enforced": true}}]}})");
    svc.SetBundle("/v1/systems/S1/discovery", BundleArchive({}, R"({"discovery": {"bundles": {"systems/S1": {}}}})"),
                  "");
    svc.SetBundle("/v1/bundles/systems/S1", BundleArchive({{"/p.rego", kPolicy}}, "{}", "r1"), "");
  }
  RunResult Run(std::vector<std::string> args) { return Tarqo(home, std::move(args), {{"TZ", "UTC"}}); }
  // A file of the repository (below the home directory, where tarqo runs).
  void Write(const std::string& name, const std::string& text) {
    fs::path p = fs::path(home.dir()) / "repo" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  std::string Read(const std::string& name) {
    std::ifstream in(fs::path(home.dir()) / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  AgentService svc;
  Home home;
};

TEST_F(CheckLocalTest, FailedAndWarnedChecksArePrintedAndDecisionsSent) {
  Write("k8s/a.yaml", kOwned);
  Write("k8s/b.yaml", std::string(kUnowned) + "---\n" + kTooBig);
  Write("k8s/c.yaml", kUnowned);
  Write(".tarqo.yaml", R"(checks:
  foo: {system_id: S1, files: [k8s/b.yaml]}
  broken: {system_id: S9, files: [k8s/a.yaml]}
  warned: {system_id: S1, files: [k8s/c.yaml]}
  fine: {system_id: S1, files: [k8s/a.yaml]}
)");
  RunResult r = Run({"validate", "check-local", "-r", "repo", "-o", "out.json", "--debug"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "Error: 2 Checks Failed\n");
  const std::string requests = "GET " + svc.URL() + "/v1/systems/S1\n";
  EXPECT_THAT(r.out, HasSubstr(requests));
  std::string report = r.out.substr(r.out.rfind(svc.URL() + "/v1/bundles/systems/S1\n") +
                                    svc.URL().size() + std::string("/v1/bundles/systems/S1\n").size());
  EXPECT_EQ(report,
            "Checks broken, foo failed\n\n"
            "Could not fetch system configuration from " + svc.URL() + "/v1/systems/S9\n"
            "Found errors in the following files:\n* k8s/b.yaml\n\n\n"
            "Found monitoring errors in the following files:\n* k8s/b.yaml\n\n"
            "\n"
            "Check warned returned a warning\n\n"
            "All documents passed policy checks\n\nFound monitoring errors in the following files:\n* k8s/c.yaml\n\n"
            "\n");

  // The detailed output is written before the failure; the errored check is not in it.
  auto out = rego::ParseJSONValue(Read("out.json"));
  ASSERT_TRUE(out.ok()) << Read("out.json");
  std::vector<std::string> names;
  for (const auto& [k, v] : out->Items()) names.push_back(k.value.Str());
  EXPECT_EQ(names, (std::vector<std::string>{"fine", "foo", "warned"}));
  EXPECT_EQ(rego::ToJSON(out->Get(Value::String("fine"))->value),
            R"({"summary":"All documents passed policy checks","title":"1 file checked"})");

  // Every evaluation reached the service as a decision labelled with its file.
  auto events = svc.Events();
  ASSERT_EQ(events.size(), 4u);
  std::vector<std::string> files;
  for (const Value& e : events) {
    const Value& labels = e.Get(Value::String("labels"))->value;
    EXPECT_EQ(labels.Get(Value::String("source"))->value.Str(), "git-check");
    EXPECT_EQ(labels.Get(Value::String("system-id"))->value.Str(), "S1");
    EXPECT_EQ(labels.Get(Value::String("policy-type"))->value.Str(), "kubernetes:v2/validating/rules");
    files.push_back(labels.Get(Value::String("file"))->value.Str());
  }
  EXPECT_EQ(files, (std::vector<std::string>{"k8s/a.yaml", "k8s/b.yaml", "k8s/b.yaml", "k8s/c.yaml"}));
  EXPECT_EQ(svc.RequestsTo("POST", "/v1/logs").at(0).Header("Authorization"), "Bearer T0K");
}

// What a repository checked out with CRLF line ends (or written with a
// commented separator) holds is checked whole: its second document fails
// the check as it does with a bare "---" line.
TEST_F(CheckLocalTest, ASecondDocumentFailsWhateverItsSeparator) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::string lf = std::string(kOwned) + "---\n" + kTooBig;
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const Case cases[] = {
      {"lf", lf},
      {"crlf", crlf},
      {"comment", std::string(kOwned) + "--- # second\n" + kTooBig},
      {"blanks", std::string(kOwned) + "---  \n" + kTooBig},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("k8s/two.yaml", c.text);
    Write(".tarqo.yaml", "checks:\n  foo: {system_id: S1, files: [k8s/two.yaml]}\n");
    RunResult r = Run({"validate", "check-local", "-r", "repo"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "Error: 1 Check Failed\n");
    EXPECT_EQ(r.out, "Check foo failed\n\nFound errors in the following files:\n* k8s/two.yaml\n\n\n");
  }
  EXPECT_EQ(svc.Events().size(), 8u);  // both documents of each file
}

// A decision-log endpoint down for a moment: the decisions are delivered
// once it is back, without a warning.
TEST_F(CheckLocalTest, DecisionsWaitForAShortOutage) {
  svc.SetLogsStatuses({503, 503, 204});
  Write("k8s/a.yaml", kOwned);
  Write(".tarqo.yaml", "checks:\n  foo: {system_id: S1, files: [k8s/a.yaml]}\n");
  RunResult r = Run({"validate", "check-local", "-r", "repo"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(svc.RequestsTo("POST", "/v1/logs").size(), 3u);
  EXPECT_EQ(svc.Events().size(), 1u);
}

// Links to the repository's own folder are not followed around again at
// every segment of a pattern: the one file is found once, and the command
// ends well within its time-out.
TEST_F(CheckLocalTest, LinkCyclesDoNotMultiplyTheFiles) {
  Write("a.yaml", kOwned);
  for (const char* link : {"l1", "l2", "l3"}) fs::create_directory_symlink(".", home.dir() + "/repo/" + link);
  std::string pattern;
  for (int i = 0; i < 12; i++) pattern += "*/";
  Write(".tarqo.yaml", "checks:\n  foo: {system_id: S1, files: [\"" + pattern + "a.yaml\"]}\n");
  RunResult r = Run({"validate", "check-local", "-r", "repo", "--timeout", "60s"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Check foo passed: 1 file checked.\n");
  EXPECT_EQ(svc.Events().size(), 1u);
}

TEST_F(CheckLocalTest, PassingChecks) {
  Write("k8s/a.yaml", kOwned);
  Write("k8s/b.yaml", kOwned);
  Write(".tarqo.yaml", "checks:\n  foo:\n    system_id: S1\n    files: [\"k8s/*.yaml\"]\n");
  RunResult r = Run({"validate", "cl", "-r", "repo"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Check foo passed: 2 files checked.\n");
  EXPECT_EQ(r.err, "");

  // A key the file does not use is named; the checks still run.
  Write(".tarqo.yaml", "version: 2\nchecks:\n  foo:\n    system_id: S1\n    files: [\"k8s/*.yaml\"]\n");
  r = Run({"validate", "cl", "-r", "repo"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Check foo passed: 2 files checked.\n");
  EXPECT_EQ(r.err, "WARNING: unknown key \"version\" in .tarqo.yaml is ignored\n");
}

// Files with a byte-order mark read as their content: the checks file and
// the checked YAML alike.
TEST_F(CheckLocalTest, YamlWithAByteOrderMark) {
  const std::string bom = "\xEF\xBB\xBF";
  Write("k8s/a.yaml", bom + kOwned);
  Write("k8s/b.yaml", bom + "---\n" + kTooBig);
  Write(".tarqo.yaml", bom + "checks:\n  foo:\n    system_id: S1\n    files: [\"k8s/*.yaml\"]\n");
  RunResult r = Run({"validate", "cl", "-r", "repo"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: 1 Check Failed\n");
  EXPECT_EQ(r.out, "Check foo failed\n\nFound errors in the following files:\n* k8s/b.yaml\n\n\n");
}

// A report that cannot be written whole (the disk full: here the file size
// limit; the file read-only) leaves the previous one as it was, and nothing
// beside it.
TEST_F(CheckLocalTest, APreviousReportStaysWholeWhenTheNewOneCannotBeWritten) {
  Write("k8s/a.yaml", kOwned);
  std::string checks = "checks:\n";
  for (int i = 0; i < 20; i++) checks += "  check-" + std::to_string(i) + ": {system_id: S1, files: [k8s/a.yaml]}\n";
  Write(".tarqo.yaml", checks);
  const std::string report = home.dir() + "/out.json";
  const std::vector<std::string> args{"validate", "check-local", "-r", "repo", "-o", "out.json"};
  struct Case {
    std::string name;
    mode_t mode;
    std::vector<std::string> argv;
    std::string err;
  } cases[] = {
      {"full disk", 0644, {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" \"$@\""},
       "Error: write " + report + ": file too large\n"},
      {"read-only", 0444, {}, "Error: open " + report + ": permission denied\n"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(report) << "the previous report\n";
    ASSERT_EQ(chmod(report.c_str(), c.mode), 0);
    for (const std::string& a : BoundByPermissions(args)) c.argv.push_back(a);
    RunResult r = Spawn(home, c.argv, {{"TZ", "UTC"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(Read("out.json"), "the previous report\n");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home.dir())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".tarqo", "out.json", "repo", "tmp"}));
  }
  ASSERT_EQ(chmod(report.c_str(), 0644), 0);
  RunResult r = Run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(Read("out.json"), HasSubstr("\"check-19\":{"));
}

TEST_F(CheckLocalTest, NamesFromTheRepositoryAreEscaped) {
  // Check names and file names that would drive the terminal.
  Write("k8s/a.yaml", kOwned);
  Write("k8s/evil\x1b[2J.yaml", kTooBig);
  Write(".tarqo.yaml", "checks:\n  \"bad\\e[31m\": {system_id: S1, files: [\"k8s/evil*.yaml\"]}\n");
  RunResult r = Run({"validate", "check-local", "-r", "repo"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Check bad\\x1b[31m failed\n"));
  EXPECT_THAT(r.out, HasSubstr("* k8s/evil\\x1b[2J.yaml\n"));
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;

  Write(".tarqo.yaml", "checks:\n  \"ok\\e]0;t\\a\": {system_id: S1, files: [k8s/a.yaml]}\n");
  r = Run({"validate", "check-local", "-r", "repo"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Check ok\\x1b]0;t\\x07 passed: 1 file checked.\n");
}

// An organization id that is a URL holding a password: the traced requests
// and the check's summary show it masked.
TEST_F(CheckLocalTest, ThePasswordOfAnOrganizationURLIsMasked) {
  const std::string withPassword = "http://bob:S3CRETPW@" + svc.URL().substr(std::string("http://").size());
  const std::string masked = "http://bob:xxxxx@" + svc.URL().substr(std::string("http://").size());
  home.WriteConfig("organization_id: " + withPassword + "\ntoken: T0K\n");
  svc.SetJSON("/v1/systems/S2", 200, R"({"result": {"id": "S2", "type": "kubernetes:v2"}})");
  Write("k8s/a.yaml", kOwned);
  Write(".tarqo.yaml", "checks:\n  foo: {system_id: S2, files: [k8s/a.yaml]}\n");
  RunResult r = Run({"validate", "check-local", "-r", "repo", "--debug"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.out, HasSubstr("GET " + masked + "/v1/systems/S2\n"));
  EXPECT_THAT(r.out, HasSubstr("Could not retrieve policy bundle from " + masked + "/v1/systems/S2/discovery."));
  EXPECT_EQ(r.out.find("S3CRETPW"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("S3CRETPW"), std::string::npos) << r.err;
}

TEST_F(CheckLocalTest, ChecksFileWithoutChecksFails) {
  Write("k8s/a.yaml", kOwned);
  const std::string noChecks =
      "Check Tarqo Check failed\n\n"
      "The .tarqo.yaml file at the root of the directory defines no checks. List them by name under the key "
      "'checks'.\n\n";
  struct Case {
    std::string file;
    std::string warnings;
  };
  for (const Case& c : std::vector<Case>{
           {"checks: {}\n", ""},
           {"checks:\n", ""},
           {"chekcs:\n  foo: {system_id: S1, files: [k8s/a.yaml]}\n",
            "WARNING: unknown key \"chekcs\" in .tarqo.yaml is ignored\n"},
       }) {
    Write(".tarqo.yaml", c.file);
    RunResult r = Run({"validate", "check-local", "-r", "repo"});
    EXPECT_EQ(r.status, 1) << c.file;
    EXPECT_EQ(r.out, noChecks) << c.file;
    EXPECT_EQ(r.err, c.warnings + "Error: 1 Check Failed\n") << c.file;
  }
  EXPECT_TRUE(svc.Requests().empty());
}

// A check name given twice would keep only the later check, and a check
// named "Tarqo Check" would hide behind the summary: the file is refused,
// naming the name, before any check runs.
TEST_F(CheckLocalTest, ChecksFileNamesEachCheckOnce) {
  Write("k8s/a.yaml", kOwned);
  Write("k8s/big.yaml", kTooBig);
  struct Case {
    std::string file;
    std::string summary;
  };
  for (const Case& c : std::vector<Case>{
           {"checks:\n  foo: {system_id: S1, files: [k8s/big.yaml]}\n  foo: {system_id: S1, files: [k8s/a.yaml]}\n",
            "The .tarqo.yaml file defines the check \"foo\" twice (lines 2 and 3). Give each a name of its own."},
           {"checks:\n  Tarqo Check: {system_id: S1, files: [k8s/big.yaml]}\n",
            "The .tarqo.yaml file names a check \"Tarqo Check\", which is the name of the summary of all checks. "
            "Give the check another name."},
       }) {
    Write(".tarqo.yaml", c.file);
    RunResult r = Run({"validate", "check-local", "-r", "repo"});
    EXPECT_EQ(r.status, 1) << c.file;
    EXPECT_EQ(r.out, "Check Tarqo Check failed\n\n" + c.summary + "\n\n") << c.file;
    EXPECT_EQ(r.err, "Error: 1 Check Failed\n") << c.file;
  }
  EXPECT_TRUE(svc.Requests().empty());
}

TEST_F(CheckLocalTest, RedirectsAndAnswersOfAnotherKind) {
  Write("k8s/a.yaml", kOwned);
  Write(".tarqo.yaml", "checks:\n  foo: {system_id: S1, files: [k8s/a.yaml]}\n");
  fakes::FakeService org;
  home.WriteConfig("organization_id: " + org.URL() + "\ntoken: T0K\n");

  // A redirect to another port of the same host gets the request, not the token.
  fakes::Reply moved(307, "");
  moved.headers = {{"Location", svc.URL() + "/v1/systems/S1"}};
  org.On("GET", "/v1/systems/S1", moved);
  RunResult r = Run({"validate", "check-local", "-r", "repo"});
  EXPECT_EQ(org.RequestsTo("GET", "/v1/systems/S1").at(0).Header("Authorization"), "Bearer T0K");
  auto followed = svc.RequestsTo("GET", "/v1/systems/S1");
  ASSERT_EQ(followed.size(), 1u) << r.err;
  EXPECT_FALSE(followed[0].HasHeader("Authorization"));

  // A page in place of the system's JSON.
  org.On("GET", "/v1/systems/S1", fakes::Reply(200, "<html><body>Sign in</body></html>\n", "text/html"));
  r = Run({"validate", "check-local", "-r", "repo"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out + r.err, HasSubstr("the answer is not JSON (status 200, content type \"text/html\"): "
                                       "\"<html><body>Sign in</body></html>\""));
  EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr("unexpected value type")));
}

// The token sent over TLS never continues in the clear.
TEST_F(CheckLocalTest, NoRedirectFromHttpsToHttp) {
  Write("k8s/a.yaml", kOwned);
  Write(".tarqo.yaml", "checks:\n  foo: {system_id: S1, files: [k8s/a.yaml]}\n");
  nethttp::testing::TestCA ca;
  nethttp::testing::LoopbackServer tls(ca);
  nethttp::testing::RedirectEveryGet(tls, svc.URL());
  tls.Start();
  std::ofstream(home.dir() + "/ca.pem") << ca.CAPEM();
  home.WriteConfig("organization_id: " + tls.URL() + "\ntoken: T0K\n");
  RunResult r = Tarqo(home, {"validate", "check-local", "-r", "repo"}, {{"SSL_CERT_FILE", home.dir() + "/ca.pem"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out + r.err, HasSubstr("Get \"" + svc.URL() +
                                       "/v1/systems/S1\": refusing to follow a redirect from https to http"));
  EXPECT_TRUE(svc.Requests().empty());
}

TEST_F(CheckLocalTest, RefusalsBeforeAnyCheck) {
  fs::create_directories(home.dir() + "/empty");
  std::ofstream(home.dir() + "/file") << "x";
  RunResult r = Run({"validate", "check-local", "-r", "empty"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Check Tarqo Check failed\n\n"
            "Unable to find a file named '.tarqo.yaml' at the root of the directory. This check requires that file "
            "to describe what policy checks to run.\n\n");
  EXPECT_EQ(r.err, "Error: 1 Check Failed\n");

  // A checks file that is a FIFO is no file to wait on.
  fs::create_directories(home.dir() + "/piped");
  ASSERT_EQ(mkfifo((home.dir() + "/piped/.tarqo.yaml").c_str(), 0600), 0);
  r = Run({"validate", "check-local", "-r", "piped"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("Unable to find a file named '.tarqo.yaml'"));
  EXPECT_EQ(r.err, "Error: 1 Check Failed\n");

  r = Run({"validate", "check-local", "-r", "file"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: unable to check directory at \"file\": provided path \"file\" is not a directory\n");
  r = Run({"validate", "check-local", "-r", "missing"});
  EXPECT_EQ(r.err, "Error: unable to check directory at \"missing\": stat missing: no such file or directory\n");
  EXPECT_TRUE(svc.Requests().empty());

  // A password login keeps no token for the checks.
  fakes::FakeService fake;
  fake.On("POST", "/v1/session", fakes::Reply{200, "{}"});
  home.WriteConfig("organization_id: " + fake.URL() + "\nurl: " + fake.URL() + "\nusername: u\npassword: p\n");
  r = Run({"validate", "check-local", "-r", "missing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: check command requires token authentication\n");
}

}  // namespace
}  // namespace tarqo::clitest
