// `tarqo test system-type` against the fake service: argument errors, and a
// run that creates a system, tests a job, saves bundles and cleans up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "cli/archive.h"
#include "cli/run.h"
#include "fakes/service.h"

namespace tarqo::clitest {
namespace {

namespace fs = std::filesystem;
using fakes::FakeService;
using fakes::Reply;
using ::testing::HasSubstr;

// Runs the real command line against a scripted HTTP service and judges it by exit status, both
// output streams and the requests the service recorded. googletest builds a new fixture for every
// test, so the service, the home directory and its configuration start fresh each time. A test
// first sets the service's answers, through Script or route by route, and lays its files below the
// home directory with Write. Run then starts the command, and relative paths in its arguments
// resolve below that home. Tests that need a terminal or a background process bypass Run, so they
// pass the subcommand words and TARQO_URL themselves.
class TestSystemTypeTest : public ::testing::Test {
 protected:
  // The token written here is what RunsTheTestsOfAType later expects in the Authorization header,
  // as "Bearer T0K".
  TestSystemTypeTest() { home.WriteConfig("organization_id: acme.example.com\ntoken: T0K\n"); }
  RunResult Run(std::vector<std::string> args) {
    // Callers pass only what follows the subcommand: {"template.t:1.0", "tests"} runs as "test
    // system-type template.t:1.0 tests".
    args.insert(args.begin(), {"test", "system-type"});
    return Tarqo(home, std::move(args), {{"TARQO_URL", fake.URL()}});
  }
  void Write(const std::string& name, const std::string& text) {
    // The parent folders must exist before the stream opens, because ofstream creates none. The
    // stream is a temporary that closes at the end of its statement, so the text is on disk before
    // a command starts. Opening truncates, which lets a loop rewrite the same file.
    fs::path p = fs::path(home.dir()) / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // A service that knows the type, makes system s1 and serves its bundle.
  void Script() {
    // The type declares one system parameter, limit, with default 3. No test overrides it, so a
    // job template that uses .Params.limit gets 3.
    fake.On("GET", "/v1/system-types/template.t:1.0",
            Reply(200, R"({"result":{"kind":"SystemTemplate","apiVersion":"1.0.0","name":"t","version":"1.0.0",)"
                       R"("parameters":{"system":[{"group":"g","parameters":[{"name":"limit","type":"integer","default":3}]}]}}})"));
    fake.On("POST", "/v1/systems", Reply(200, R"({"result":{"id":"s1","status":"Ready"}})"));
    // The policy allows n up to data.limits.max, which is 3 here: n = 3 is allowed and n = 4 is
    // not. The tests' expected passes and failures rest on this number. The archive stays in a
    // member so that a saved copy can be compared with it byte for byte.
    bundle = TarGz({{"data.json", File, R"({"limits":{"max":3}})"},
                    {"policy/rules.rego", File, "package policy\n\nallow { input.n <= data.limits.max }\n"}});
    fake.On("GET", "/v1/bundles/systems/s1", Reply(200, bundle, "application/gzip"));
    fake.On("GET", "/v1/policies", Reply(200, R"({"result":["systems/s1/policy"]})"));
    fake.On("DELETE", "/v1/systems/s1", Reply(200, "{}"));
  }
  std::string bundle;  // the system's, as Script serves it
  FakeService fake;
  Home home;
};

TEST_F(TestSystemTypeTest, ArgumentErrors) {
  // "file" exists but is no folder, while "none" is never made, so the last two cases reach two
  // different errors for --save-bundles.
  Write("file", "x");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"template.t:1.0"}, "Error: type name and path must be provided\n"},
      {{"template.t:1.0", "tests", "--save-base"}, "Error: --save-base can only be used with --save-bundles\n"},
      {{"template.t:1.0", "tests", "--save-bundles", "file"}, "Error: file is not a directory\n"},
      {{"template.t:1.0", "tests", "--save-bundles", "none"}, "Error: stat none: no such file or directory\n"},
  };
  for (const auto& [args, error] : cases) {
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1) << args.back();
    EXPECT_EQ(r.err, error);
  }
  // Checked once after the loop: requests add up over the runs, so an empty list covers all four
  // cases.
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(TestSystemTypeTest, RunsTheTestsOfAType) {
  Script();
  // The .template suffix marks a file whose placeholders are filled in before the run. With the
  // default limit the first test asks for n = 3, and 3 <= 3 passes; the second asks for n = 4 and
  // fails. That gives the 1/2 and 1/2 of the report and the single failure in the closing error.
  Write("tests/job1/system/tests/test_rules.rego.template",
        "package tests\n\n"
        "test_allowed { data.policy.allow with input as {\"n\": {{ .Params.limit }}} }\n\n"
        "test_too_many { data.policy.allow with input as {\"n\": 4} }\n");
  // The folder has to exist beforehand, since --save-bundles refuses a path it cannot stat.
  fs::create_directories(fs::path(home.dir()) / "saved");

  RunResult r = Run({"template.t:1.0", "tests", "--save-bundles", "saved", "--save-base"});
  // The failing test fails the command, after the whole report and the clean-up.
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("Created system s1 (e2e-test-system)\n"));
  EXPECT_THAT(r.out, HasSubstr("\nRunning job1:\n"));
  EXPECT_THAT(r.out, HasSubstr("data.tests.test_too_many: FAIL"));
  EXPECT_THAT(r.out, HasSubstr("PASS: 1/2\nFAIL: 1/2\n"));
  // EndsWith fixes the order: the deletion is the last line, after the report of the tests.
  EXPECT_THAT(r.out, ::testing::EndsWith("\nDeleted system s1\n"));
  EXPECT_EQ(r.err, "Error: failed: 1 failures, 0 errors\n");
  EXPECT_EQ(fake.RequestsTo("DELETE", "/v1/systems/s1").size(), 1u);
  EXPECT_EQ(fake.RequestsTo("POST", "/v1/systems")[0].Header("Authorization"), "Bearer T0K");

  const fs::path saved = fs::path(home.dir()) / "saved";
  // The download is kept as it came; a job's bundle holds what ran.
  EXPECT_EQ(ReadFile((saved / "base.bundle.tar.gz").string()), bundle);
  std::vector<std::string> names;
  for (const auto& e : ListTarGz(ReadFile((saved / "job1.bundle.tar.gz").string()))) names.push_back(e.name);
  // The names start with a slash and include the job's test file without its .template suffix,
  // unlike the served archive, so this bundle was put together for the job and not copied. The
  // order within the archive is left open.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("/data.json", "/policy/rules.rego", "/tests/test_rules.rego"));
}

// The report on a terminal: what a test prints, escaped as every line there is.
TEST_F(TestSystemTypeTest, TheReportIsEscapedOnATerminal) {
  Script();
  Write("tests/job1/system/tests/test_rules.rego.template",
        "package tests\n\ntest_printing { print(\"x\\u001b]0;t\\u0007\\u009b\\u202e\"); false }\n");
  RunResult r = TarqoOnPty(home, {"test", "system-type", "template.t:1.0", "tests"}, {}, {{"TARQO_URL", fake.URL()}});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.out, HasSubstr("data.tests.test_printing: FAIL"));
  EXPECT_THAT(r.out, HasSubstr("x\\x1b]0;t\\x07\\u009b\\u202e"));
  // The last two strings are the UTF-8 bytes of U+009B and U+202E. The escape character is
  // searched together with its bracket, so another kind of terminal sequence in the output would
  // not fail this check.
  for (const char* raw : {"\x1b]", "\x07", "\xc2\x9b", "\xe2\x80\xae"}) EXPECT_EQ(r.out.find(raw), std::string::npos) << raw;
}

TEST_F(TestSystemTypeTest, ExitStatusFollowsTheTests) {
  Script();
  struct Case {
    std::string tests;
    int status;
    std::string err;
  };
  // The third case defines p as both 1 and 2. A complete rule with two values is an evaluation
  // conflict, so test_err counts as an error while test_no counts as a plain failure: 1 failures,
  // 1 errors.
  for (const Case& c : std::vector<Case>{
           {"test_ok { data.policy.allow with input as {\"n\": 1} }\n", 0, ""},
           {"test_ok { true }\n\ntest_no { false }\n\ntest_also_no { false }\n", 1,
            "Error: failed: 2 failures, 0 errors\n"},
           {"p = 1 { true }\n\np = 2 { true }\n\ntest_err { p == 1 }\n\ntest_no { false }\n", 1,
            "Error: failed: 1 failures, 1 errors\n"},
       }) {
    // Each round overwrites the same file, so the job holds the tests of the current case alone.
    Write("tests/job/system/tests/test_rules.rego", "package tests\n\n" + c.tests);
    fake.ClearRequests();
    RunResult r = Run({"template.t:1.0", "tests"});
    EXPECT_EQ(r.status, c.status) << c.tests << r.out;
    EXPECT_EQ(r.err, c.err) << c.tests;
    // The report is whole and what was made is removed, whatever the outcome.
    EXPECT_THAT(r.out, ::testing::EndsWith("\nDeleted system s1\n")) << c.tests;
  }
}

TEST_F(TestSystemTypeTest, NoTestsFailBeforeAnythingIsMade) {
  Script();
  // A folder with nothing but a text file does not count as a job, so "tests" must end in the same
  // error as the empty folder.
  Write("tests/notes/readme.txt", "no jobs here\n");
  fs::create_directories(fs::path(home.dir()) / "empty");
  for (const std::string& dir : std::vector<std::string>{"tests", "empty"}) {
    RunResult r = Run({"template.t:1.0", dir});
    EXPECT_EQ(r.status, 1) << dir;
    EXPECT_EQ(r.err, "Error: no tests found in " + dir +
                         ": a test is a folder holding \"system\", \"metadata\" or \"stack...\" folders\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(fake.RequestsTo("POST", "/v1/systems").empty());
  EXPECT_TRUE(fake.RequestsTo("POST", "/v1/stacks").empty());
}

// An answer without the type is an error naming it, before anything is made.
TEST_F(TestSystemTypeTest, ATypeTheServiceDoesNotSendIsAnError) {
  // Script also sets up the creation of a system, so a command that went on after the bad answer
  // would leave a POST to be found. The loop then replaces the answer for the type alone.
  Script();
  Write("tests/job/system/tests/test_x.rego", "package tests\n\ntest_x { true }\n");
  // The answers go from no type at all to one that has a kind and a version but no name. The last
  // one shows that a partly filled type is refused with the same message.
  for (const char* answer : {R"({"result":null})", R"({"request_id":"r"})", R"({"result":{}})",
                             R"({"result":{"kind":"SystemTemplate","version":"1.0.0"}})"}) {
    fake.On("GET", "/v1/system-types/template.t:1.0", Reply(200, answer));
    fake.ClearRequests();
    RunResult r = Run({"template.t:1.0", "tests"});
    EXPECT_EQ(r.status, 1) << answer;
    EXPECT_EQ(r.err, "Error: the service sent no system type \"template.t:1.0\"\n") << answer;
    EXPECT_EQ(r.out, "") << answer;
    EXPECT_TRUE(fake.RequestsTo("POST", "/v1/systems").empty()) << answer;
  }
}

// The lines naming what the run created reach a file at once: a run
// stopped by a signal (here while it waits to retry the bundle download)
// leaves them behind.
TEST_F(TestSystemTypeTest, LinesReachAFileBeforeASignal) {
  // Script is not used here: the bundle route gets no answer, which keeps the run in its download
  // retries long enough to be signalled.
  fake.On("GET", "/v1/system-types/template.t:1.0",
          Reply(200, R"({"result":{"kind":"SystemTemplate","apiVersion":"1.0.0","name":"t","version":"1.0.0"}})"));
  fake.On("POST", "/v1/systems", Reply(200, R"({"result":{"id":"s1","status":"Ready"}})"));
  Write("tests/job1/system/tests/test_x.rego", "package tests\n\ntest_x { true }\n");
  for (int sig : {SIGINT, SIGTERM}) {
    Background run(home, {"test", "system-type", "template.t:1.0", "tests"}, {{"TARQO_URL", fake.URL()}});
    // The signal may go out only after the line has arrived and the download has been asked for;
    // sent earlier, it could end the run before there is anything to check.
    ASSERT_TRUE(run.WaitForOutput("Created system s1 (e2e-test-system)\n")) << run.Out() << run.Err();
    ASSERT_TRUE(fake.WaitForRequests("GET", "/v1/bundles/systems/s1", 1));
    run.Signal(sig);
    // Wait reports death by a signal as the negative signal number, so the process must die of the
    // signal itself and not exit with a status of its own.
    EXPECT_EQ(run.Wait(), -sig);
    // The output is compared whole: there is no "Deleted" line, so the printed line is what tells
    // the user which system remains.
    EXPECT_EQ(run.Out(), "Created system s1 (e2e-test-system)\n");
  }
}

// With --save-bundles, two bundles that would be saved to one file are
// refused before anything is created, naming both.
TEST_F(TestSystemTypeTest, SavedBundlesNeverOverwriteEachOther) {
  fake.On("GET", "/v1/system-types/template.t:1.0",
          Reply(200, R"({"result":{"kind":"SystemTemplate","apiVersion":"1.0.0","name":"t","version":"1.0.0"}})"));
  fs::create_directories(fs::path(home.dir()) / "saved");
  // A job's file is named after its last folder, so same/x/job and same/y/job both map to
  // job.bundle.tar.gz. A job called base clashes with the file that --save-base writes.
  Write("same/x/job/system/tests/a.rego", "package tests\n");
  Write("same/y/job/system/tests/a.rego", "package tests\n");
  Write("based/base/system/tests/a.rego", "package tests\n");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"same", "--save-bundles", "saved"},
       "Error: cannot save bundles: the jobs same/x/job and same/y/job would both be saved to job.bundle.tar.gz\n"},
      {{"same", "--save-bundles", "saved", "--save-base"},
       "Error: cannot save bundles: the jobs same/x/job and same/y/job would both be saved to job.bundle.tar.gz\n"},
      {{"based", "--save-bundles", "saved", "--save-base"},
       "Error: cannot save bundles: the job based/base and the base bundle (--save-base) would both be saved to "
       "base.bundle.tar.gz\n"},
  };
  for (const auto& [args, error] : cases) {
    std::vector<std::string> all{"template.t:1.0"};
    all.insert(all.end(), args.begin(), args.end());
    RunResult r = Run(all);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, error);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(fake.RequestsTo("POST", "/v1/systems").empty());
  EXPECT_TRUE(fake.RequestsTo("POST", "/v1/stacks").empty());
  // The refusal comes before any bundle is written, so the target folder stays as it was.
  EXPECT_TRUE(fs::is_empty(fs::path(home.dir()) / "saved"));
}

}  // namespace
}  // namespace tarqo::clitest
