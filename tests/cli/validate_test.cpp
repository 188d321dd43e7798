// The validate commands against the fake service: compliance, tests (with
// discovery over repositories made by the git command), logreplay and the
// deprecated forms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/run.h"
#include "fakes/git/git_servers.h"
#include "fakes/service.h"

namespace tarqo::clitest {
namespace {

namespace fs = std::filesystem;
using fakes::FakeService;
using fakes::Reply;
using fakes::Sh;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the validate subcommands against a scripted service and compares exit status, printed text
// and request bodies, mostly character by character. ValidateTest supplies the service, the home
// directory and the helpers; DiscoveryTest adds a git repository and a list of systems and stacks
// that partly track it. A test sets the answers, writes its input files, calls Run and then reads
// the recorded requests. Those requests pile up over several runs, so a test clears them before it
// counts again. Answers stay in place until the same route is set anew.
constexpr const char* kRego = "package x\n\nallow = true\n";

class ValidateTest : public ::testing::Test {
 protected:
  ValidateTest() { home.WriteConfig("token: T0K\n"); }
  // The arguments are passed complete, with "validate" first. The input is what the command reads
  // as standard input, for drafts given as "-". TZ is fixed so that printed times do not depend on
  // the machine.
  RunResult Run(std::vector<std::string> args, const std::string& input = "") {
    return Tarqo(home, std::move(args), {{"TARQO_URL", fake.URL()}, {"TZ", "UTC"}}, input);
  }
  // A file below the home directory, where tarqo runs.
  void Write(const std::string& name, const std::string& text) {
    fs::path p = fs::path(home.dir()) / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // The body of the only request to a route.
  std::string Body(const std::string& method, const std::string& path) {
    // Counts the requests since the last ClearRequests, so a second run on the same route needs a
    // clear before it. With no request the result is an empty string, which fails the caller's
    // comparison and avoids calling back() on an empty list.
    auto reqs = fake.RequestsTo(method, path);
    EXPECT_EQ(reqs.size(), 1u) << method << " " << path;
    return reqs.empty() ? "" : reqs.back().body;
  }
  FakeService fake;
  Home home;
};

// ---- argument checks ----

TEST_F(ValidateTest, ArgumentErrorsComeBeforeAnyRequest) {
  Write("f.rego", kRego);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::string noId = "must supply a valid system/stack ID";
  const std::string onlyDiscover = "--branch and --current-branch flags are only available in --discover mode";
  const std::string twoStdin = "more than one stdin file reference";
  const std::string nothing = "no draft policies or data were given. Nothing to do";
  // An ID made of blanks counts as missing. Short flags differ between subcommands: -d means
  // discovery for tests but a duration for logreplay. The cases with missing.rego show that drafts
  // are opened before the service is contacted.
  std::vector<Case> cases = {
      {{"compliance"}, noId},
      {{"compliance", " \t"}, noId},
      {{"compliance", "S", "-p", "a/b.txt=f.rego"}, "--drafts path requires .rego file"},
      {{"compliance", "S", "-p", "a.rego=-", "-p", "b.rego=-"}, twoStdin},
      {{"compliance", "S", "-p", "a.rego=missing.rego"}, "open missing.rego: no such file or directory"},
      {{"tests", "a", "b"}, "too many arguments"},
      {{"tests"}, noId},
      {{"tests", "S", "--branch", "main"}, onlyDiscover},
      {{"tests", "S", "-b"}, onlyDiscover},
      {{"tests", "-d", "--branch", "main", "-b"}, "either --branch or --current-branch can be specified"},
      {{"tests", "-d", "--stack"}, "--stack flag is not available in --discover mode"},
      {{"tests", "-d", "-p", "rego=f.rego"}, "--drafts path requires .rego file"},
      {{"tests", "S", "-p", "a.rego=missing.rego"}, "open missing.rego: no such file or directory"},
      {{"logreplay", "--system", "a", "--stack", "b", "-p", "a.rego=f.rego"},
       "system and stack flags are mutually exclusive"},
      {{"logreplay", "-p", "a.rego=-", "--data", "d=-"}, twoStdin},
      {{"logreplay", "--patches", "-", "--decision-patches", "-"}, twoStdin},
      {{"logreplay"}, nothing},
      {{"logreplay", "--decision-patches", "dp.json"}, nothing},
      {{"logreplay", "-p", "a.rego=f.rego", "--max-age", "1h,5x"}, "invalid max_age string 5x"},
      {{"logreplay", "-p", "a.rego=f.rego", "--min-age", "yesterday"}, "invalid min_age string yesterday"},
      {{"logreplay", "-p", "a.rego=missing.rego"}, "open missing.rego: no such file or directory"},
      {{"monitor"}, "must supply a valid system id"},
      {{"log-replay", " "}, "must supply a valid system id"},
      {{"log-replay", "S"}, "required flag(s) \"file\" not set"},
      {{"unit-test"}, "must supply a valid system id when not using discovery mode"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"validate"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Run(args);
    std::string shown = testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 1) << shown;
    // Only the end of the error output is compared, because the deprecated commands print their
    // notice before the error.
    EXPECT_THAT(r.err, ::testing::EndsWith("Error: " + c.error + "\n")) << shown;
    EXPECT_EQ(r.out, "") << shown;
    // The list is never cleared in this loop, so the first case that sends something is the one
    // reported here.
    EXPECT_TRUE(fake.Requests().empty()) << shown;
  }
}

TEST_F(ValidateTest, StandardInputMustBePiped) {
  // On a pseudo-terminal standard input is no pipe, so the draft "-" is refused. The error appears
  // in out here, since what the command writes goes to the terminal.
  RunResult r = TarqoOnPty(home, {"validate", "compliance", "S", "-p", "a.rego=-"}, {},
                           {{"TARQO_URL", fake.URL()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("Error: failed to read from stdin"));
  EXPECT_TRUE(fake.Requests().empty());
}

// A draft names a file or a pipe: a device or a folder is refused before
// anything is read or sent, naming it; bash's <(...) is read.
TEST_F(ValidateTest, DraftsAreFilesOrPipes) {
  fs::create_directories(fs::path(home.dir()) / "drafts");
  for (const char* command : {"compliance S1", "tests S1", "logreplay"}) {
    for (const auto& [draft, error] : std::vector<std::pair<std::string, std::string>>{
             {"/dev/zero", "read /dev/zero: is a device"}, {"drafts", "read drafts: is a directory"}}) {
      // The command goes through bash, which the process substitution further down needs as well.
      // "drafts" is relative and resolves in the home directory, where the folder was just made.
      RunResult r = Spawn(home, {"/bin/bash", "-c", Binary() + " validate " + command + " -p a.rego=" + draft},
                          {{"TARQO_URL", fake.URL()}});
      EXPECT_EQ(r.status, 1) << command << " " << draft;
      EXPECT_EQ(r.err, "Error: " + error + "\n") << command << " " << draft;
    }
  }
  EXPECT_TRUE(fake.Requests().empty());

  fake.On("POST", "/v1/systems/S1/validate/compliance", Reply{200, R"({"result":{}})"});
  // bash replaces <(...) with the path of a pipe, so the draft is no regular file but must still
  // be read. The doubled backslash leaves \n for printf to turn into the newline that the request
  // body contains.
  RunResult r = Spawn(
      home, {"/bin/bash", "-c", Binary() + " validate compliance S1 -p a.rego=<(printf 'package piped\\n')"},
      {{"TARQO_URL", fake.URL()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(Body("POST", "/v1/systems/S1/validate/compliance"),
              HasSubstr(R"("drafts":{"systems/S1/a.rego":"package piped\n"})"));
}

TEST_F(ValidateTest, HelpListsTheCurrentCommandsOnly) {
  RunResult r = Run({"validate", "--help"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Validate policy changes\n"));
  // The four lines are matched as one block ending in a blank line, so no further command can
  // stand between or after them.
  EXPECT_THAT(r.out, HasSubstr("  check-local Execute policies against a local git repository\n"
                               "  compliance  Monitor a system/stack for policy violations\n"
                               "  logreplay   Replay decision logs with patched policies/data\n"
                               "  tests       Execute system/stack unit tests\n\n"));
  for (const char* hidden : {"monitor", "unit-test", "log-replay"}) {
    // The search respects case and punctuation: "Monitor a system/stack" and "unit tests" in the
    // listed descriptions do not match "monitor" and "unit-test".
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr(hidden))) << hidden;
  }
  RunResult flags = Run({"validate", "compliance", "--help"});
  EXPECT_THAT(flags.out, HasSubstr("draft policies (path=rego file) (default none)\n"));
  EXPECT_THAT(flags.out, HasSubstr("(default [MESSAGE=1])"));
  // A command hidden from the list still answers --help when it is called by name.
  RunResult deprecated = Run({"validate", "log-replay", "--help"});
  EXPECT_THAT(deprecated.out, HasSubstr("Usage:\n  tarqo validate log-replay ID --file=PATH\n\nAliases:"));
}

// ---- compliance ----

TEST_F(ValidateTest, ComplianceRequestsDraftKeysAndModes) {
  Write("draft.rego", kRego);
  fake.On("POST", "/v1/systems/S1/validate/compliance", Reply{200, R"({"result":{}})"});
  fake.On("POST", "/v1/stacks/K1/validate/compliance", Reply{200, R"({"result":{}})"});

  // Four ways a draft path becomes a key for system S1. "/x/y.rego" loses its slash and gets no
  // prefix; "systems/abc/y.rego" stays as it is; "stacks/y.rego" and "a/b.rego" are put below
  // systems/S1/. The draft "-" takes its text from standard input.
  RunResult r = Run({"validate", "compliance", "S1", "-p", "/x/y.rego=draft.rego", "-p", "stacks/y.rego=draft.rego",
                     "-p", "systems/abc/y.rego=draft.rego", "-p", "a/b.rego=-", "-t", "validating"},
                    "package stdin\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole body is compared, with the draft keys in sorted order and not in that of the flags.
  // policy_type is there because -t was given; without the flag the member is left out, as the
  // mode cases below show.
  EXPECT_EQ(Body("POST", "/v1/systems/S1/validate/compliance"),
            R"({"policy_type":"validating","mode":"delta","drafts":{"systems/S1/a/b.rego":"package stdin\n",)"
            R"("systems/S1/stacks/y.rego":"package x\n\nallow = true\n","systems/abc/y.rego":"package x\n\nallow = true\n",)"
            R"("x/y.rego":"package x\n\nallow = true\n"},"filter":null,"mocks":null,"group_by":null,"sort":null,"limit":0})"
            "\n");

  // A stack prefixes what does not start with "stacks/" (so "systems/..." too).
  r = Run({"validate", "compliance", "K1", "--stack", "-p", "stacks/y.rego=draft.rego", "-p", "systems/z.rego=draft.rego"});
  ASSERT_EQ(r.status, 0) << r.err;
  // With --stack the rule is mirrored: "stacks/y.rego" is kept and "systems/z.rego" goes below
  // stacks/K1/.
  EXPECT_THAT(Body("POST", "/v1/stacks/K1/validate/compliance"),
              HasSubstr(R"("drafts":{"stacks/K1/systems/z.rego":"package x\n\nallow = true\n",)"
                        R"("stacks/y.rego":"package x\n\nallow = true\n"})"));

  struct Mode {
    std::vector<std::string> flags;
    std::string mode;
  };
  // Two independent choices make the mode: --all replaces "delta" by "all", and --count appends
  // "-count".
  for (const Mode& m : std::vector<Mode>{{{}, "delta"}, {{"--all"}, "all"}, {{"--count"}, "delta-count"},
                                         {{"--all", "--count"}, "all-count"}}) {
    // Body accepts exactly one request for the route, so those of the earlier runs have to go
    // first.
    fake.ClearRequests();
    std::vector<std::string> args{"validate", "compliance", "S1"};
    args.insert(args.end(), m.flags.begin(), m.flags.end());
    ASSERT_EQ(Run(args).status, 0);
    // Without drafts the service validates the stored policies alone.
    EXPECT_EQ(Body("POST", "/v1/systems/S1/validate/compliance"),
              R"({"mode":")" + m.mode +
                  R"(","drafts":null,"filter":null,"mocks":null,"group_by":null,"sort":null,"limit":0})" "\n");
  }
}

// The two sections cover opposite shapes. zeta has lists without counts, alpha has new and
// resolved counts without lists and one list with its count. zeta stands first so that sorting the
// sections by name would show up in the output.
constexpr const char* kCompliance = R"({"result":{
  "zeta":{"new":[[{"metadata":{"name":"n5"}},"m5"],[{"metadata":{"name":"n1"}},"m1"],[{"metadata":{"name":"n2"}},"m2"],
                 [{"metadata":{"name":"n3"}},"m3"],[{"metadata":{"name":"n4"}},"m4"]],
          "resolved":[[{"metadata":{"name":"r1"}},"gone"]]},
  "alpha":{"unchanged":[[{"metadata":{"name":"u1"}},"still"]],
           "new_count":7,"resolved_count":1,"unchanged_count":1}}})";

TEST_F(ValidateTest, ComplianceTablesThenViolationsFail) {
  fake.On("POST", "/v1/systems/S1/validate/compliance", Reply{200, kCompliance});
  // A violation is a pair, so column path 0 leads into the object and 1 is the message. -n 2
  // limits the rows to n5 and n1, the first two in the answer's order, and leaves the total at 5.
  RunResult r = Run({"validate", "compliance", "S1", "-n", "2", "-cNAME=0.metadata.name", "-c", "MESSAGE=1",
                     "--no-resolved"});
  EXPECT_EQ(r.status, 1);
  // Sections in the answer's order; new and unchanged count, resolved never.
  // Each list counts once: zeta's 5 new, alpha's 7 new (a count without its
  // list) and its 1 unchanged (a count and its list).
  EXPECT_EQ(r.err, "Error: 13 violations\n");
  // Three ways a category can look: a list gives a table and a total, a count without a list gives
  // the total alone, and neither gives "No results found.".
  EXPECT_EQ(r.out,
            "\nzeta\n====\n\n"
            "New violations:\n\n"
            "NAME   MESSAGE\n"
            "n5     m5\n"
            "n1     m1\n\n"
            "Total: 5\n\n"
            "Unchanged:\n\n"
            "No results found.\n\n"
            "\nalpha\n=====\n\n"
            "New violations:\n\n"
            "Total: 7\n\n"
            "Unchanged:\n\n"
            "NAME   MESSAGE\n"
            "u1     still\n\n"
            "Total: 1\n\n");

  r = Run({"validate", "compliance", "S1", "--all", "--count", "--no-new"});
  // With --all the figure comes from the "all" members, and this answer has none, so the number is
  // left blank and not printed as 0. --no-new does not remove the line.
  EXPECT_EQ(r.out, "\nzeta\n====\n\nTotal violations: \n\nalpha\n=====\n\nTotal violations: \n");
  r = Run({"validate", "compliance", "S1", "--count"});
  // zeta's figures come from the lengths of its lists, alpha's from its counts. zeta has neither
  // for unchanged violations, so that line ends without a number.
  EXPECT_EQ(r.out,
            "\nzeta\n====\n\nTotal new violations: 5\nTotal resolved violations: 1\nTotal unchanged violations: \n"
            "\nalpha\n=====\n\nTotal new violations: 7\nTotal resolved violations: 1\nTotal unchanged violations: 1\n");
  r = Run({"validate", "compliance", "S1", "--all", "-c", "A=b=c"});
  // A column takes one equals sign at most. The bad column is reported once per section, in place
  // of the table.
  EXPECT_EQ(r.out, "\nzeta\n====\n\nInvalid column A=b=c\n\nalpha\n=====\n\nInvalid column A=b=c\n");

  struct Outcome {
    std::string body;
    int status;
    std::string err;
  };
  // Resolved violations alone leave the status at 0. Categories add up over the sections, as in 2
  // from a's count plus 1 from b's list, which makes 3. Where count and list differ the larger one
  // holds: unchanged is 4 and not 1, new is 2 and not 1, so 6.
  for (const Outcome& o : std::vector<Outcome>{
           {R"({"result":{"a":{"resolved":[1,2],"resolved_count":2}}})", 0, ""},
           {R"({"result":{"a":{"unchanged":[{"x":1}]}}})", 1, "Error: 1 violations\n"},
           {R"({"result":{"a":{"all_count":2},"b":{"all":[1]}}})", 1, "Error: 3 violations\n"},
           // A count and the list it counts are the same violations.
           {R"({"result":{"a":{"new":[{"x":1}],"new_count":1}}})", 1, "Error: 1 violations\n"},
           {R"({"result":{"a":{"all":[1,2,3,4,5],"all_count":5}}})", 1, "Error: 5 violations\n"},
           // A list cut short by the service: its count holds.
           {R"({"result":{"a":{"unchanged":[1],"unchanged_count":4},"b":{"new":[1,2],"new_count":1}}})", 1,
            "Error: 6 violations\n"},
           // An answer of the wrong shape names the answer, the member and what was expected.
           {R"({"result":{"a":{"new":"oops"}}})", 1,
            "Error: unexpected compliance answer: \"result.a.new\" is a string, expected a list\n"},
           {R"({"result":{"a":{"new":[],"new_count":"2"}}})", 1,
            "Error: unexpected compliance answer: \"result.a.new_count\" is a string, expected an integer\n"},
           {R"({"result":[1]})", 1, "Error: unexpected compliance answer: \"result\" is an array, expected an object\n"},
       }) {
    fake.On("POST", "/v1/systems/S1/validate/compliance", Reply{200, o.body});
    r = Run({"validate", "compliance", "S1"});
    EXPECT_EQ(r.status, o.status) << o.body;
    // Some expected errors are given only as a beginning. Every string starts with the empty one,
    // so a case that expects no error needs the exact check that follows.
    EXPECT_THAT(r.err, StartsWith(o.err)) << o.body;
    if (o.err.empty()) {
      EXPECT_EQ(r.err, "");
    }
  }
}

// Each category's figure is the larger of its count and its list, in the
// tables, the count lines and the closing error alike.
TEST_F(ValidateTest, ComplianceTotalsAgreeWithTheClosingLine) {
  struct Case {
    std::vector<std::string> flags;
    std::string section;
    std::string out;  // after the heading
    std::string error;
  };
  // Two violations shared by the cases; set against counts of 5, 3 or none they show which figure
  // wins.
  const std::string two = R"([{"metadata":{"name":"a"}},"m1"],[{"metadata":{"name":"b"}},"m2"])";
  // With two listed and a count of 5 the total is 5; without a count it is the list's 2. In the -n
  // 1 case one row is printed, yet the total is 3 from the count. MESSAGE is the single column
  // when no -c is given.
  const std::vector<Case> cases = {
      {{"--all"}, R"("all":[)" + two + R"(],"all_count":5)", "MESSAGE\nm1\nm2\n\nTotal: 5\n\n", "5 violations"},
      {{"--all", "--count"}, R"("all":[)" + two + R"(],"all_count":5)", "Total violations: 5\n", "5 violations"},
      {{"--all", "--count"}, R"("all":[)" + two + "]", "Total violations: 2\n", "2 violations"},
      // A count without a list prints its count.
      {{"--no-new", "--no-resolved"}, R"("unchanged_count":1)", "Unchanged:\n\nTotal: 1\n\n", "1 violations"},
      {{"--no-resolved", "--no-unchanged", "-n", "1"}, R"("new":[)" + two + R"(],"new_count":3)",
       "New violations:\n\nMESSAGE\nm1\n\nTotal: 3\n\n", "3 violations"},
      // Resolved ones are shown with their figure and never counted.
      {{"--no-new", "--no-unchanged"}, R"("resolved_count":4)", "Resolved violations:\n\nTotal: 4\n\n", ""},
  };
  for (const Case& c : cases) {
    fake.On("POST", "/v1/stacks/K1/validate/compliance", Reply{200, R"({"result":{"sec":{)" + c.section + "}}}"});
    std::vector<std::string> args{"validate", "compliance", "K1", "--stack"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = Run(args);
    std::string shown = c.section + " " + testing::PrintToString(c.flags);
    // The command prints the heading for section "sec" itself, so the cases hold only what comes
    // after it.
    EXPECT_EQ(r.out, "\nsec\n===\n\n" + c.out) << shown;
    // An empty error in a case stands for success, and both the error text and the status are
    // derived from it.
    EXPECT_EQ(r.err, c.error.empty() ? "" : "Error: " + c.error + "\n") << shown;
    EXPECT_EQ(r.status, c.error.empty() ? 0 : 1) << shown;
  }
}

TEST_F(ValidateTest, ComplianceAsJsonAndYamlStillFails) {
  // The answer has two things that must not come through unchanged: request_id, which lies outside
  // the result, and 1.50, which is printed as 1.5.
  fake.On("POST", "/v1/systems/S1/validate/compliance",
          Reply{200, R"({"request_id":"r","result":{"a":{"new":[{"m":1.50}]}}})"});
  RunResult r = Run({"validate", "compliance", "S1", "-o", "json"});
  EXPECT_EQ(r.status, 1);
  // The output format changes what is printed, not the verdict: the violation is still counted and
  // fails the command.
  EXPECT_EQ(r.err, "Error: 1 violations\n");
  EXPECT_EQ(r.out, "{\n  \"a\": {\n    \"new\": [\n      {\n        \"m\": 1.5\n      }\n    ]\n  }\n}\n");
  r = Run({"validate", "compliance", "S1", "-o", "yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "a:\n  new:\n  - m: 1.5\n\n");
}

TEST_F(ValidateTest, ServiceFailuresKeepTheRouteAndStatus) {
  // The error names the route that failed, and nothing goes to standard output, so a script cannot
  // take a failed request for an empty result.
  fake.On("POST", "/v1/systems/S1/validate/compliance", Reply{500, R"({"code":"internal","message":"boom"})"});
  RunResult r = Run({"validate", "compliance", "S1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: validate/compliance HTTP request failed: "));
  EXPECT_EQ(r.out, "");

  // The connection drops in the middle of the answer: nothing is printed as a result.
  fake.On("POST", "/v1/systems/S1/validate/tests", Reply::Dropped(200, R"({"result":{"a":{"new":[]}}})"));
  r = Run({"validate", "tests", "S1"});
  EXPECT_EQ(r.status, 1);
  // An answer that breaks off is reported like a failed request, even though its status was 200.
  EXPECT_THAT(r.err, StartsWith("Error: validate/tests HTTP request failed: "));
  EXPECT_EQ(r.out, "");
}

// ---- tests ----

constexpr const char* kTests = R"({"result":{"pkg":{
  "new":[
    {"name":"test_e","fail":false,"duration":1500000,"location":{"file":"e.rego","row":5,"col":1}},
    {"name":"test_c","fail":true,"duration":2000000000,"location":{"file":"c.rego","row":3,"col":2},"presence_changed":true},
    {"name":"test_a","fail":true,"error":"eval_conflict_error","duration":0,"location":{"file":"a.rego","row":1,"col":1}},
    {"name":"test_d","duration":10,"location":{"file":"d.rego","row":4,"col":1}},
    {"name":"test_b","fail":false,"duration":1000,"location":{"file":"b.rego","row":2,"col":1}}],
  "unchanged":[]}}})";

TEST_F(ValidateTest, TestsTablesRowLimitAndCounting) {
  fake.On("POST", "/v1/systems/S1/validate/tests", Reply{200, kTests});
  // Rows are sorted by name before -n cuts them, so test_a and test_b are shown although the
  // answer lists test_e first. The totals cover all five tests.
  RunResult r = Run({"validate", "tests", "S1", "-n", "2"});
  // test_c fails; test_a fails with an error: the table and the closing
  // error both count it as an error only.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: failed: 1 failures, 1 errors\n");
  // b, d and e pass, c fails and a has an error, which makes 5: 3, 1 and 1. test_d has no "fail"
  // member and counts as passed. A duration of 1000 nanoseconds prints as 1µs, and a missing error
  // as a dash.
  EXPECT_EQ(r.out,
            "\npkg\n===\n\n"
            "New tests/failures:\n\n"
            "NAME     PASS    NEW TEST   DURATION   LOCATION     ERROR\n"
            "test_a   false   false      0s         a.rego 1:1   eval_conflict_error\n"
            "test_b   true    false      1µs        b.rego 2:1     -\n\n"
            "Total 5: 3 pass, 1 failed, 1 errors\n\n"
            "Resolved tests/failures:\n\n"
            "No test results found.\n\n"
            "Unchanged tests:\n\n"
            "No test results found.\n\n");
  // Without -t and -p the request still has both members, policy_type as an empty string and
  // drafts as null. The compliance request leaves policy_type out instead.
  EXPECT_EQ(Body("POST", "/v1/systems/S1/validate/tests"), R"({"mode":"delta","policy_type":"","drafts":null})" "\n");

  r = Run({"validate", "tests", "S1", "--all", "--no-new"});
  // --all shows the "all" category, which this answer lacks, so nothing is listed. The status is
  // still 1, because the failures under "new" count whether or not they are shown.
  EXPECT_EQ(r.out, "\npkg\n===\n\nNo test results found.\n\n");
  EXPECT_EQ(r.status, 1);

  // An answer made of counts alone. The resolved tests have four errors, which would be easy to
  // see in the closing line if they were added by mistake.
  fake.On("POST", "/v1/stacks/K1/validate/tests",
          Reply{200, R"({"result":{"p":{"all_count":9,"all_failed_count":2,"all_errors_count":1,
                        "new_count":3,"new_failed_count":1,"resolved_count":4,"resolved_errors_count":4}}})"});
  r = Run({"validate", "tests", "K1", "--stack", "--all", "--count"});
  // Passes are what remains of the total: 9 - 2 failed - 1 error = 6.
  EXPECT_EQ(r.out, "\np\n=\n\nTotal 9: 6 pass, 2 failed, 1 errors\n");
  // 2 failures from "all" and 1 from "new" make 3; the one error comes from "all".
  EXPECT_EQ(r.err, "Error: failed: 3 failures, 1 errors\n");
  r = Run({"validate", "tests", "K1", "--stack", "--count", "-t", "mutating"});
  // The same subtraction for each category: 3 - 1 = 2 new tests pass, and 4 - 4 = 0 resolved ones.
  // Counts that are missing are printed as 0 here, unlike in the compliance lines.
  EXPECT_EQ(r.out,
            "\np\n=\n\n"
            "Total new tests/failures 3: 2 pass, 1 failed, 0 errors\n"
            "Total resolved tests/failures 4: 0 pass, 0 failed, 4 errors\n"
            "Total unchanged tests/failures 0: 0 pass, 0 failed, 0 errors\n");
  // Every count but the resolved ones, whatever the mode.
  EXPECT_EQ(r.err, "Error: failed: 3 failures, 1 errors\n");
  // back() is the latest of several requests to this route, so no clear is needed before it.
  EXPECT_EQ(fake.RequestsTo("POST", "/v1/stacks/K1/validate/tests").back().body,
            R"({"mode":"delta-count","policy_type":"mutating","drafts":null})" "\n");

  fake.On("POST", "/v1/systems/S1/validate/tests",
          Reply{200, R"({"result":{"p":{"resolved":[{"name":"t","fail":true,"location":{"file":"f","row":1,"col":1}}]}}})"});
  // The only failing test is a resolved one, so the command succeeds. The two --no flags do not
  // keep the resolved list out of the JSON.
  r = Run({"validate", "tests", "S1", "--no-new", "--no-unchanged", "-o", "json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("{\n  \"p\": {\n    \"resolved\": ["));
}

TEST_F(ValidateTest, TestsCountEachResultOnce) {
  const std::string failing = R"({"name":"t","fail":true,"location":{"file":"f","row":1,"col":1}})";
  const std::string erroring = R"({"name":"e","fail":true,"error":"boom","location":{"file":"f","row":2,"col":1}})";
  const std::string passing = R"({"name":"p","fail":false,"location":{"file":"f","row":3,"col":1}})";
  struct Case {
    std::string section;
    std::string totals;  // the table's totals line of the new tests ("" for none)
    std::string error;
  };
  // With five tests counted and three of them failed, 5 - 3 = 2 pass, although the list holds a
  // single test. Where the list has two tests but three failures are counted, the total rises to 3
  // and none pass, so the number of passes never drops below zero.
  for (const Case& c : std::vector<Case>{
           // A count and the list it counts are the same tests.
           {R"("new":[)" + failing + R"(],"new_count":1,"new_failed_count":1)", "Total 1: 0 pass, 1 failed, 0 errors",
            "failed: 1 failures, 0 errors"},
           // Failed and errored: an error only, in the table too.
           {R"("new":[)" + erroring + R"(],"new_count":1,"new_errors_count":1)", "Total 1: 0 pass, 0 failed, 1 errors",
            "failed: 0 failures, 1 errors"},
           // A list cut short by the service: its counts hold, in the table too.
           {R"("new":[)" + failing + R"(],"new_count":5,"new_failed_count":3,"unchanged_errors_count":2)",
            "Total 5: 2 pass, 3 failed, 0 errors", "failed: 3 failures, 2 errors"},
           // More failures counted than the total: the total holds them all.
           {R"("new":[)" + failing + "," + passing + R"(],"new_failed_count":3)", "Total 3: 0 pass, 3 failed, 0 errors",
            "failed: 3 failures, 0 errors"},
           // Counts without a list: the totals alone, not "No test results found.".
           {R"("new_count":2,"new_failed_count":1)", "New tests/failures:\n\nTotal 2: 1 pass, 1 failed, 0 errors",
            "failed: 1 failures, 0 errors"},
       }) {
    fake.On("POST", "/v1/systems/S1/validate/tests", Reply{200, R"({"result":{"p":{)" + c.section + "}}}"});
    // The flags leave the table of new tests alone, so the totals line must be its own. They do
    // not narrow the closing error: unchanged_errors_count still adds its 2 errors.
    RunResult r = Run({"validate", "tests", "S1", "--no-resolved", "--no-unchanged"});
    EXPECT_EQ(r.status, 1) << c.section;
    EXPECT_EQ(r.err, "Error: " + c.error + "\n") << c.section;
    // The line breaks on both sides make this a match of the full line, so extra text before or
    // after the totals would fail it.
    EXPECT_THAT(r.out, HasSubstr("\n" + c.totals + "\n")) << c.section;
    // Machine-readable output counts the same.
    r = Run({"validate", "tests", "S1", "-o", "json"});
    EXPECT_EQ(r.err, "Error: " + c.error + "\n") << c.section;
  }
}

// Counts a hostile service sends that add up past 64 bits: the command
// never reads a wrapped total as "nothing failed". A total that fits fails
// with its figures; one that does not is refused, naming the count that
// took it past.
TEST_F(ValidateTest, CountsThatAddUpPastSixtyFourBits) {
  // The largest signed 64-bit integer. Adding 1 to it is the smallest step that no longer fits.
  const std::string max = "9223372036854775807";
  struct Case {
    std::vector<std::string> args;
    std::string route, answer;
    std::string out;  // a line the tables show ("" for none)
    std::string error;
  };
  const std::vector<std::string> compliance{"validate", "compliance", "S1"}, tests{"validate", "tests", "S1"};
  // Both vectors are taken by value, so the shared argument lists stay unchanged for the cases
  // that follow.
  auto with = [](std::vector<std::string> args, std::vector<std::string> more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // In the first case section a reaches the maximum and b adds 1, so the error names b's count.
  // The tables are printed before the sum is refused, which is why most cases also expect a line
  // of output. The plain "tests" cases show that all_failed_count is added even when --all is not
  // given and the table covers new tests only.
  for (const Case& c : std::vector<Case>{
           {compliance, "compliance", R"({"result":{"a":{"new_count":)" + max + R"(},"b":{"unchanged_count":1}}})",
            "Total: " + max,
            R"(unexpected compliance answer: the total of violations does not fit in 64 bits at "result.b.unchanged_count")"},
           // The list holds more than its count: the list is named.
           {compliance, "compliance", R"({"result":{"a":{"all_count":)" + max + R"(},"b":{"new":[1,2],"new_count":1}}})",
            "Total: 2",
            R"(unexpected compliance answer: the total of violations does not fit in 64 bits at "result.b.new")"},
           {with(compliance, {"-o", "json"}), "compliance",
            R"({"result":{"a":{"new_count":)" + max + R"(,"unchanged_count":)" + max + "}}}", "",
            R"(unexpected compliance answer: the total of violations does not fit in 64 bits at "result.a.unchanged_count")"},
           {compliance, "compliance", R"({"result":{"a":{"new_count":)" + max + "}}}", "Total: " + max,
            max + " violations"},
           // Failures and errors are totals of their own: each fits.
           {with(tests, {"--all"}), "tests",
            R"({"result":{"s":{"all_failed_count":)" + max + R"(,"new_errors_count":1}}})",
            "Total " + max + ": 0 pass, " + max + " failed, 0 errors", "failed: " + max + " failures, 1 errors"},
           {tests, "tests", R"({"result":{"s":{"all_failed_count":)" + max + R"(,"new_errors_count":1}}})",
            "Total 1: 0 pass, 0 failed, 1 errors", "failed: " + max + " failures, 1 errors"},
           {tests, "tests", R"({"result":{"s":{"all_failed_count":)" + max + R"(},"t":{"unchanged_failed_count":1}}})",
            "Total 1: 0 pass, 1 failed, 0 errors",
            R"(unexpected tests answer: the total of failures does not fit in 64 bits at "result.t.unchanged_failed_count")"},
           // One category whose failures and errors together pass 64 bits:
           // its total shows the largest there is, and the answer is refused.
           {with(tests, {"--count"}), "tests",
            R"({"result":{"s":{"new_failed_count":)" + max + R"(,"new_errors_count":1}}})",
            "Total new tests/failures " + max + ": 0 pass, " + max + " failed, 1 errors",
            R"(unexpected tests answer: the total of failures and errors does not fit in 64 bits at "result.s.new_errors_count")"},
           {with(tests, {"-o", "yaml"}), "tests",
            R"({"result":{"s":{"new_errors_count":)" + max + R"(},"t":{"new":[{"name":"e","error":"x"}]}}})", "",
            R"(unexpected tests answer: the total of errors does not fit in 64 bits at "result.t.new")"},
       }) {
    const std::string shown = testing::PrintToString(c.args) + " " + c.answer;
    fake.On("POST", "/v1/systems/S1/validate/" + c.route, Reply{200, c.answer});
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, 1) << shown;
    // The error is compared whole, so the member it names must be the one at which the sum stopped
    // fitting, not merely one that took part.
    EXPECT_EQ(r.err, "Error: " + c.error + "\n") << shown;
    // The JSON and YAML cases have no totals line to look for.
    if (!c.out.empty()) {
      EXPECT_THAT(r.out, HasSubstr("\n" + c.out + "\n")) << shown;
    }
  }

  // The ERRORS cell of a replay's summary adds two counts: refused before the table.
  Write("policy.rego", kRego);
  // The result is a list here. Its first entry adds up without trouble; the second has the maximum
  // plus 1, so the error has to name index 1.
  fake.On("POST", "/v1/logreplay",
          Reply{200, R"({"result":[{"stats":{"entries_failed":1}},{"stats":{"entries_failed":)" + max +
                         R"(,"analysis_errors":1}}]})"});
  RunResult r = Run({"validate", "logreplay", "-p", "a.rego=policy.rego"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: unexpected logreplay answer: the total of failed entries and analysis errors does not fit "
                   "in 64 bits at \"result[1].stats.analysis_errors\"\n");
  // Unlike the tables above, the summary adds its figures before it prints, so nothing comes out.
  EXPECT_EQ(r.out, "");
}

// A duration that is no integer of nanoseconds is named as such, in the
// cell and in the refusal of the answer that follows the table.
TEST_F(ValidateTest, TestDurationsThatAreNoIntegers) {
  struct Case {
    std::string duration;
    std::string cell;
    std::string error;
  };
  // Three ways to miss: a fraction, a string and a whole number beyond 64 bits. The cell repeats
  // the value as it was sent, quotes included, and tells a wrong kind from a wrong size.
  for (const Case& c : std::vector<Case>{
           {"1.5", "1.5 (not an integer)", "\"result.p.new[0].duration\" is the number 1.5"},
           {"\"soon\"", "\"soon\" (not an integer)", "\"result.p.new[0].duration\" is a string"},
           {"99999999999999999999", "99999999999999999999 (out of range)",
            "\"result.p.new[0].duration\" is the number 99999999999999999999"},
       }) {
    fake.On("POST", "/v1/systems/S1/validate/tests",
            Reply{200, R"({"result":{"p":{"new":[{"name":"t","fail":false,"duration":)" + c.duration +
                           R"(,"location":{"file":"f","row":1,"col":1}}]}}})"});
    RunResult r = Run({"validate", "tests", "S1", "--no-resolved", "--no-unchanged"});
    EXPECT_EQ(r.status, 1) << c.duration;
    // The spaces before the cell and the location after it pin the text to the DURATION column.
    EXPECT_THAT(r.out, HasSubstr("   " + c.cell + "   f 1:1")) << r.out;
    // The test itself passed, so the status of 1 comes from the malformed duration alone.
    EXPECT_EQ(r.err, "Error: unexpected tests answer: " + c.error + ", expected an integer of nanoseconds\n");
  }
}

// ---- discovery ----

constexpr const char* kRemote = "https://git.example.com/org/policies.git";

// A repository with a remote, a branch "main" and policy files.
class DiscoveryTest : public ValidateTest {
 protected:
  // The order matters. The files and links must exist before "add -A", and a.rego is rewritten
  // after the commit, so its final text is found in the working tree only. Each non-policy entry
  // in clusters/prod (hidden file, hidden folder, text file, links) must stay out of the drafts.
  DiscoveryTest() {
    // Has to be set before the links are made and before Git runs, since both build their paths
    // from it.
    repo = home.dir() + "/repo";
    Write("repo/clusters/prod/a.rego", "package a\n");
    Write("repo/clusters/prod/sub/b.rego", "package b\n");
    Write("repo/clusters/prod/.hidden.rego", "package hidden\n");
    Write("repo/clusters/prod/.git-like/c.rego", "package c\n");
    Write("repo/clusters/prod/notes.txt", "not a policy\n");
    Write("repo/stacks/base/s.rego", "package s\n");
    Write("outside/o.rego", "package o\n");
    fs::create_symlink(home.dir() + "/outside/o.rego", repo + "/clusters/prod/link.rego");
    fs::create_symlink(home.dir() + "/outside", repo + "/clusters/prod/linked");
    // This link at the top of the repository is used by JsonFormHoldsEachEntryAndTheFirstError as
    // an origin path that looks local but leads outside.
    fs::create_symlink(home.dir() + "/outside", repo + "/escape");
    Git("init -q -b main");
    Git("remote add origin " + std::string(kRemote));
    Git("add -A");
    Git("commit -q -m init");
    // An uncommitted change goes out as well.
    Write("repo/clusters/prod/a.rego", "package a\n\nchanged = true\n");
    // Five relations to the repository: S2 tracks another branch, S1 tracks main, S3 has a
    // different URL, S4 names no reference and S5 has no source control at all. S1 is deliberately
    // not the first entry, so picking by position would not work.
    fake.On("GET", "/v1/systems", Reply{200, R"({"result":[
      {"id":"S2","source_control":{"origin":{"url":"https://git.example.com/org/policies.git","reference":"refs/heads/testing","path":"clusters/prod"}}},
      {"id":"S1","source_control":{"origin":{"url":"https://git.example.com/org/policies.git","reference":"refs/heads/main","path":"clusters/prod"}}},
      {"id":"S3","source_control":{"origin":{"url":"https://git.example.com/other.git","reference":"refs/heads/main","path":""}}},
      {"id":"S4","source_control":{"origin":{"url":"https://git.example.com/org/policies.git","path":"clusters/prod"}}},
      {"id":"S5"}]})"});
    fake.On("GET", "/v1/stacks", Reply{200, R"({"result":[
      {"id":"K1","source_control":{"origin":{"url":"https://git.example.com/org/policies.git","reference":"refs/heads/main","path":"stacks/base"}}}]})"});
    fake.On("POST", "/v1/systems/S1/validate/tests", Reply{200, R"({"result":{"p":{"new":[]}}})"});
    fake.On("POST", "/v1/systems/S2/validate/tests", Reply{200, R"({"result":{"p":{"new":[]}}})"});
    fake.On("POST", "/v1/systems/S4/validate/tests", Reply{200, R"({"result":{"p":{"new":[]}}})"});
    // K1's single failing test makes any run that reaches this stack exit with 1, even where the
    // systems pass.
    fake.On("POST", "/v1/stacks/K1/validate/tests",
            Reply{200, R"({"result":{"q":{"new":[{"name":"t","fail":true,"location":{"file":"s.rego","row":1,"col":1}}]}}})"});
  }
  void Git(const std::string& args) {
    // Name and email are given on the command line, so committing works on a machine without a git
    // identity. Each call changes into the repository itself, as the directory does not carry over
    // between commands.
    Sh("cd " + repo + " && git -c user.name=t -c user.email=t@example.com " + args);
  }
  // The ids tested, in order.
  std::vector<std::string> Tested() {
    std::vector<std::string> out;
    // Reading the lists of systems and stacks uses GET, so the POST requests are the test runs, in
    // the order they were sent.
    for (const auto& r : fake.Requests()) {
      if (r.method == "POST") out.push_back(r.path);
    }
    return out;
  }
  std::string repo;
};

TEST_F(DiscoveryTest, CurrentBranchSystemsThenStacksWithTheirFiles) {
  // From a directory inside the repository; the current branch filters without -b too.
  RunResult r = Run({"validate", "tests", "--discover", "repo/clusters", "-p", "extra/x.rego=repo/notes.rego"});
  // The draft file does not exist yet. A draft path resolves from the home directory where the
  // command runs, not from the folder given to --discover.
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("open repo/notes.rego: no such file or directory"));
  // Written at the top of the repository, outside both clusters/prod and stacks/base, so it goes
  // out through -p alone and not as a policy of S1 or K1.
  Write("repo/notes.rego", "package extra\n");
  fake.ClearRequests();
  r = Run({"validate", "tests", "--discover", "repo/clusters", "-p", "extra/x.rego=repo/notes.rego"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: failed: 1 failures, 0 errors\n");
  // S1 and K1 track main. S2 follows testing, and S4 without a reference does not count as main.
  EXPECT_EQ(Tested(), (std::vector<std::string>{"/v1/systems/S1/validate/tests", "/v1/stacks/K1/validate/tests"}));
  // Hidden files, links and other files stay home; the -p drafts are added without a prefix.
  EXPECT_EQ(Body("POST", "/v1/systems/S1/validate/tests"),
            R"({"mode":"delta","policy_type":"","drafts":{"extra/x.rego":"package extra\n",)"
            R"("systems/S1/a.rego":"package a\n\nchanged = true\n","systems/S1/sub/b.rego":"package b\n"}})" "\n");
  // A stack's files are keyed by their path below the origin folder without a prefix, as "s.rego",
  // while a system's get "systems/S1/" in front.
  EXPECT_EQ(Body("POST", "/v1/stacks/K1/validate/tests"),
            R"({"mode":"delta","policy_type":"","drafts":{"extra/x.rego":"package extra\n","s.rego":"package s\n"}})"
            "\n");
  // Each entry has its own heading, systems before stacks. S1 has an empty list of new tests and
  // no other categories, and both are shown as "No test results found.".
  EXPECT_EQ(r.out,
            "System S1\n---------\n\np\n=\n\nNew tests/failures:\n\nNo test results found.\n\n"
            "Resolved tests/failures:\n\nNo test results found.\n\nUnchanged tests:\n\nNo test results found.\n\n"
            "Stack K1\n--------\n\nq\n=\n\nNew tests/failures:\n\n"
            "NAME   PASS    NEW TEST   DURATION   LOCATION     ERROR\n"
            "t      false   false      0s         s.rego 1:1     -\n\n"
            "Total 1: 0 pass, 1 failed, 0 errors\n\n"
            "Resolved tests/failures:\n\nNo test results found.\n\nUnchanged tests:\n\nNo test results found.\n\n");
}

TEST_F(DiscoveryTest, BranchFilters) {
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> tested;
  };
  const std::string s1 = "/v1/systems/S1/validate/tests", s2 = "/v1/systems/S2/validate/tests",
                    s4 = "/v1/systems/S4/validate/tests", k1 = "/v1/stacks/K1/validate/tests";
  // A short name is completed to refs/heads/, so "testing" and "refs/heads/testing" select the
  // same system. K1 appears under -b only, because it tracks main.
  for (const Case& c : std::vector<Case>{
           {{"-b"}, {s1, k1}},
           {{"--branch", "testing"}, {s2}},
           {{"--branch", "refs/heads/testing"}, {s2}},
           {{"--branch", "master"}, {s4}},  // an origin without reference tracks master
           {{"--branch", "feature/x"}, {}},  // compared as it stands
       }) {
    fake.ClearRequests();
    std::vector<std::string> args{"validate", "tests", "-d", "repo", "-o", "json"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = Run(args);
    // Only the routes are compared. The exit status would differ between the cases, since those
    // that reach K1 fail through its test.
    EXPECT_EQ(Tested(), c.tested) << testing::PrintToString(c.flags) << r.err;
  }

  // A detached HEAD filters by refs/heads/HEAD, which no ordinary origin names.
  Git("checkout -q --detach");
  fake.ClearRequests();
  RunResult r = Run({"validate", "tests", "--discover", "repo"});
  // Finding nothing to test is a success, told in a plain line on standard output.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No systems or stacks found.\n");
  EXPECT_TRUE(Tested().empty());
}

TEST_F(DiscoveryTest, JsonFormHoldsEachEntryAndTheFirstError) {
  // S1 now gets a failing request while K1 keeps its failing test, so two outcomes compete for the
  // closing error.
  fake.On("POST", "/v1/systems/S1/validate/tests", Reply{500, "boom", "text/plain"});
  RunResult r = Run({"validate", "tests", "-d", "repo", "-o", "json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: validate/tests HTTP request failed: "));
  // Cuts the bare message out of the error line: "Error: " has 7 characters and the newline is 1
  // more, hence 8 fewer than the size. "Error: x\n" has 9 characters and gives "x".
  std::string message = r.err.substr(7, r.err.size() - 8);
  // The keys are sorted, so the stack comes first although S1 was tested before it. A failed
  // request is kept as a string in the place where its result would stand, and K1 is still tested.
  EXPECT_EQ(r.out, "{\n  \"stacks/K1\": {\n    \"q\": {\n      \"new\": [\n        {\n"
                   "          \"fail\": true,\n          \"location\": {\n            \"col\": 1,\n"
                   "            \"file\": \"s.rego\",\n            \"row\": 1\n          },\n"
                   "          \"name\": \"t\"\n        }\n      ]\n    }\n  },\n"
                   "  \"systems/S1\": \"" + message + "\"\n}\n");

  // A path leading out of the repository sends nothing from there.
  for (const char* path : {"../outside", "/etc", "escape", "clusters/../../outside"}) {
    // The four paths leave the repository in different ways: a leading "..", an absolute path, a
    // link, and a ".." behind a folder that exists. Comparing the text of the path would not catch
    // the link.
    fake.On("GET", "/v1/systems", Reply{200, std::string(R"({"result":[{"id":"S9","source_control":{"origin":{"url":")") +
                                                 kRemote + R"(","reference":"refs/heads/main","path":")" + path +
                                                 R"("}}}]})"});
    fake.ClearRequests();
    r = Run({"validate", "tests", "-d", "repo", "-o", "yaml"});
    EXPECT_EQ(r.status, 1) << path;
    std::string error = std::string("origin path \"") + path + "\" of system S9 is outside the repository";
    EXPECT_EQ(r.err, "Error: " + error + "\n");
    EXPECT_THAT(r.out, HasSubstr("systems/S9: " + error + "\n")) << r.out;
    // The bad path stops S9 alone: no request is sent for it, but K1 is tested. S9's error came
    // first, so it is the one that closes the run and not K1's failing test.
    EXPECT_EQ(Tested(), std::vector<std::string>{"/v1/stacks/K1/validate/tests"});
  }
}

// A service that lists a system or stack twice is refused before anything
// is tested: the document would hold one outcome and the exit status the
// other. Counts over several entries never wrap round to a pass either.
TEST_F(DiscoveryTest, RepeatedEntriesAndCountsPastSixtyFourBits) {
  const std::string s1 = std::string(R"({"id":"S1","source_control":{"origin":{"url":")") + kRemote +
                         R"(","reference":"refs/heads/main","path":"clusters/prod"}}})";
  const std::string k1 = std::string(R"({"id":"K1","source_control":{"origin":{"url":")") + kRemote +
                         R"(","reference":"refs/heads/main","path":"stacks/base"}}})";
  // An entry whose URL has nothing to do with the repository. Listing it twice is refused too, so
  // repeats are looked for in the full list and not among the matching entries.
  const std::string other = R"({"id":"S7","source_control":{"origin":{"url":"https://elsewhere/x.git"}}})";
  struct Case {
    std::string systems, stacks, error;
  };
  // In the last case the systems are fine and only the stacks repeat, yet nothing may be tested.
  // Both lists must therefore be checked before the first system is run.
  for (const Case& c : std::vector<Case>{
           {"[" + s1 + "," + s1 + "]", "[]", R"(unexpected systems list: system "S1" is listed more than once)"},
           // Whatever the records say otherwise, and tracked or not.
           {"[" + other + "," + s1 + "," + other + "]", "[]",
            R"(unexpected systems list: system "S7" is listed more than once)"},
           {"[" + s1 + "]", "[" + k1 + "," + k1 + "]", R"(unexpected stacks list: stack "K1" is listed more than once)"},
       }) {
    fake.On("GET", "/v1/systems", Reply{200, R"({"result":)" + c.systems + "}"});
    fake.On("GET", "/v1/stacks", Reply{200, R"({"result":)" + c.stacks + "}"});
    // The refusal has to look the same in every output form, with standard output left empty.
    for (const char* output : {"table", "json", "yaml"}) {
      fake.ClearRequests();
      RunResult r = Run({"validate", "tests", "-d", "repo", "-o", output});
      EXPECT_EQ(r.status, 1) << c.systems << c.stacks << output;
      EXPECT_EQ(r.err, "Error: " + c.error + "\n") << output;
      EXPECT_EQ(r.out, "") << output;
      EXPECT_TRUE(Tested().empty()) << output;
    }
  }

  // S1 fails as often as 64 bits count; K1's one failing test is one too many.
  fake.On("GET", "/v1/systems", Reply{200, R"({"result":[)" + s1 + "]}"});
  fake.On("GET", "/v1/stacks", Reply{200, R"({"result":[)" + k1 + "]}"});
  // 9223372036854775807 failures for S1 is the maximum; K1 still has the answer from the
  // constructor with one failing test in section q.
  fake.On("POST", "/v1/systems/S1/validate/tests",
          Reply{200, R"({"result":{"p":{"new_failed_count":9223372036854775807}}})"});
  for (const char* output : {"table", "json"}) {
    RunResult r = Run({"validate", "tests", "-d", "repo", "-o", output});
    EXPECT_EQ(r.status, 1) << output;
    // The total runs on over all entries, so the error names the list in K1's answer that took it
    // past the limit.
    EXPECT_EQ(r.err, "Error: unexpected tests answer: the total of failures does not fit in 64 bits at "
                     "\"result.q.new\"\n")
        << output;
  }
}

TEST_F(DiscoveryTest, NothingToTest) {
  // A repository without remotes matches nothing.
  std::string bare = home.dir() + "/lonely";
  // The empty commit gives the repository a valid HEAD and branch, so having no remote is the one
  // thing that sets it apart.
  Sh("git init -q -b main " + bare + " && cd " + bare +
     " && git -c user.name=t -c user.email=t@example.com commit -q --allow-empty -m e");
  RunResult r = Run({"validate", "tests", "-d", "lonely"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No systems or stacks found.\n");
  r = Run({"validate", "tests", "-d", "lonely", "-o", "json"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The JSON form stays a valid document when there is nothing to report: an empty object in place
  // of the sentence.
  EXPECT_EQ(r.out, "{}\n");

  // Outside any repository.
  r = Run({"validate", "tests", "-d", "outside"});
  // The folder lies directly in the home directory. A repository is also looked for in the
  // parents, as "repo/clusters" shows above, so this holds only while the home directory is not
  // inside one itself.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: repository does not exist\n");
}

// ---- logreplay ----

TEST_F(ValidateTest, LogreplayRequests) {
  Write("policy.rego", kRego);
  // The text behind the object is not valid JSON, yet the file is accepted as draft data: the
  // first value is taken. The numbers test that 1.10 keeps its zero and that the 20-digit integer
  // keeps all its digits.
  Write("data.json", R"({"n": 1.10, "big": 12345678901234567890} trailing)");
  Write("patch.json", R"([{"op":"add","path":"/x","value":1.10}])");
  Write("decision.json", R"([{"op":"remove","path":"/input/y"}])");
  Write("bad-patch.json", R"([{"op":"bogus","path":"/x"}])");
  fake.On("POST", "/v1/logreplay", Reply{200, R"({"result":{}})"});

  // The flags cover the request in one go. Here -n takes no value and turns deterministic_policies
  // off, unlike the row limit it sets for compliance and tests.
  RunResult r = Run({"validate", "logreplay", "--system", "X", "-p", "pkg=policy.rego", "-p", "a/b.rego=-",
                     "--data", "a/b=data.json", "--patches", "patch.json", "--decision-patches", "decision.json",
                     "--scope", "p1", "--scope", "p2", "--revisions", "3", "--skip", "b1,b2", "-n", "-d", "1m30s",
                     "-s", "15", "--full"},
                    "package stdin\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // "pkg" does not end in .rego, so the file name is added: systems/X/pkg/policy.rego. The single
  // --revisions value goes to the first scope, p1, and p2 gets none. The value from --data becomes
  // an "add" patch at /systems/X/a/b and stands before the patches read from --patches.
  EXPECT_EQ(Body("POST", "/v1/logreplay"),
            R"({"duration":"1m30s","max_samples":15,"policies":{"systems/X/a/b.rego":"package stdin\n",)"
            R"("systems/X/pkg/policy.rego":"package x\n\nallow = true\n"},)"
            R"("scope":[{"path":"systems/X/p1","max_revisions":3},{"path":"systems/X/p2"}],)"
            R"("data_patches":[[{"op":"add","path":"/systems/X/a/b","value":{"big":12345678901234567890,"n":1.10}}],)"
            R"([{"op":"add","path":"/x","value":1.10}]],"decision_patches":[[{"op":"remove","path":"/input/y"}]],)"
            R"("skip_batches":["b1","b2"],"compare_full_results":true,"deterministic_policies":false,"mocks":null})"
            "\n");

  fake.ClearRequests();
  // An empty --stack counts as not given, so policies, data and scope get no prefix. The leading
  // slash of "/a" is not doubled in the patch path.
  r = Run({"validate", "logreplay", "-p", "a.rego=policy.rego", "--data", "/a=data.json", "--max-age", "1h",
           "--stack", ""});
  ASSERT_EQ(r.status, 0) << r.err;
  // Shows the defaults: no duration, -1 for the samples and deterministic policies on. Skipped
  // batches, full comparison and decision patches are left out of the body when their flags are
  // missing.
  EXPECT_EQ(Body("POST", "/v1/logreplay"),
            R"({"duration":"0s","max_samples":-1,"policies":{"a.rego":"package x\n\nallow = true\n"},)"
            R"("scope":[{"max_age":"1h"}],)"
            R"("data_patches":[[{"op":"add","path":"/a","value":{"big":12345678901234567890,"n":1.10}}]],)"
            R"("deterministic_policies":true,"mocks":null})" "\n");

  fake.ClearRequests();
  r = Run({"validate", "logreplay", "--stack", "S", "-p", "a.rego=policy.rego", "--min-age",
           "2024-01-02T03:04:05.5Z"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A point in time is passed on exactly as typed, fraction included. The age makes a scope entry
  // of its own even without a path.
  EXPECT_THAT(Body("POST", "/v1/logreplay"),
              HasSubstr(R"("policies":{"stacks/S/a.rego":"package x\n\nallow = true\n"},)"
                        R"("scope":[{"min_age":"2024-01-02T03:04:05.5Z"}])"));

  // Broken inputs end the command before the request, naming the file.
  fake.ClearRequests();
  // The Rego text serves as bad draft data twice, once from a file and once from standard input,
  // and the error says which. data.json is valid draft data but an object, so it cannot be a patch
  // document, which must be a list.
  for (const auto& [flag, file, error] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"--patches", "bad-patch.json",
            "data patch file bad-patch.json is not a JSON Patch document: json patch: invalid op \"bogus\""},
           {"--data", "x=policy.rego", "draft data file policy.rego holds neither JSON nor a YAML mapping or list"},
           {"--data", "x=-", "draft data file from standard input holds neither JSON nor a YAML mapping or list"},
           {"--decision-patches", "data.json",
            "decision patch file data.json is not a JSON Patch document: the document is an object, expected a "
            "list"}}) {
    r = Run({"validate", "logreplay", "-p", "a.rego=policy.rego", flag, file}, kRego);
    EXPECT_EQ(r.status, 1) << flag;
    EXPECT_EQ(r.err, "Error: " + error + "\n") << flag;
  }
  // One check after the loop covers the four inputs, since nothing was cleared in between.
  EXPECT_TRUE(fake.Requests().empty());

  fake.On("POST", "/v1/logreplay", Reply{400, R"({"code":"invalid_parameter","message":"no"})"});
  r = Run({"validate", "logreplay", "-p", "a.rego=policy.rego"});
  EXPECT_EQ(r.status, 1);
  // The service's refusal closes the command with an error that names method and route.
  EXPECT_THAT(r.err, StartsWith("Error: http POST logreplay request failed: "));
}

// Draft data may be YAML, as the help offers; numbers keep their text.
TEST_F(ValidateTest, LogreplayDataFromYaml) {
  Write("policy.rego", kRego);
  Write("d.yaml", "n: 1.10\nlist: [a, 2]\n");
  Write("d.yml", "- x\n- {y: true}\n");
  Write("scalar.yaml", "just text\n");
  Write("bad.yaml", "a: [1, 2\n");
  Write("empty.json", "");
  // The first three bytes are the UTF-8 byte-order mark; what follows is the same text as in
  // d.yaml and must give the same value.
  Write("bom.yaml", "\xEF\xBB\xBFn: 1.10\nlist: [a, 2]\n");
  fake.On("POST", "/v1/logreplay", Reply{200, R"({"result":{}})"});
  struct Case {
    std::string data;
    std::string input;
    std::string value;  // the patch's value, or the error
  };
  // Plain text is accepted from scalar.yaml, while LogreplayRequests sees it refused from
  // policy.rego and from standard input, so the file's name matters there. Standard input has no
  // name and is still read as YAML when it holds a mapping or a list.
  for (const Case& c : std::vector<Case>{
           {"d.yaml", "", R"({"list":["a",2],"n":1.10})"},
           {"d.yml", "", R"(["x",{"y":true}])"},
           {"scalar.yaml", "", R"("just text")"},
           {"-", "k: v\n", R"({"k":"v"})"},
           {"-", "[1, 2]", "[1,2]"},
           {"bad.yaml", "",
            "Error: draft data file bad.yaml is not YAML: yaml: line 1: did not find expected ',' or ']'\n"},
           {"empty.json", "", "Error: draft data file empty.json holds neither JSON nor a YAML mapping or list\n"},
           // A byte-order mark before YAML is no content.
           {"bom.yaml", "", R"({"list":["a",2],"n":1.10})"},
       }) {
    fake.ClearRequests();
    RunResult r = Run({"validate", "logreplay", "--data", "a=" + c.data}, c.input);
    // The beginning of the expected value tells the two kinds of cases apart. An error must come
    // before any request, so the body check is skipped for it.
    if (c.value.starts_with("Error: ")) {
      EXPECT_EQ(r.status, 1) << c.data;
      EXPECT_EQ(r.err, c.value) << c.data;
      EXPECT_TRUE(fake.Requests().empty()) << c.data;
      continue;
    }
    EXPECT_EQ(r.status, 0) << c.data << r.err;
    // The closing brackets belong to the match, so the value has to end there and be the only
    // patch in the document.
    EXPECT_THAT(Body("POST", "/v1/logreplay"),
                HasSubstr(R"("data_patches":[[{"op":"add","path":"/a","value":)" + c.value + "}]]"))
        << c.data;
  }
  RunResult help = Run({"validate", "logreplay", "--help"});
  EXPECT_THAT(help.out, HasSubstr("draft data (path=json/yaml file)"));
}

// The start time has an offset of +01:00 and nine decimals, the second sample has an unreadable
// time and no result, and the counts all differ, so a swapped cell would show.
constexpr const char* kReplay = R"({"result":{
  "started":"2024-03-04T09:05:07.123456789+01:00","duration":1234567890,
  "stats":{"entries_failed":1,"analysis_errors":2,"results_changed":3,"entries_evaluated":200,
           "entries_observed":250,"batches_analyzed":4,"batches_scheduled":5},
  "samples":[{"timestamp":"2024-03-04T10:00:00Z","input":{"request":{"namespace":"prod"}},"new_result":{"response":{"allowed":true}}},
             {"timestamp":"not a time","input":{"request":{"namespace":"dev"}}}]}})";

TEST_F(ValidateTest, LogreplayTables) {
  Write("policy.rego", kRego);
  fake.On("POST", "/v1/logreplay", Reply{200, kReplay});
  // The start keeps the clock time of its own offset, 09:05 and not 08:05, cut to milliseconds.
  // CHANGES is 3 of 200 decisions, 1.50%. ERRORS has the failed entries before the slash and their
  // sum with the analysis errors after it: 1 and 1 + 2 = 3. SAMPLES is the length of the list.
  const std::string summary =
      "STARTED               DURATION   CHANGES     DECISIONS   SAMPLES   ERRORS   BATCHES\n"
      "Mar  4 09:05:07.123   1.235s     3 (1.50%)   200/250     2         1/3      4/5\n\n";
  RunResult r = Run({"validate", "logreplay", "-p", "a.rego=policy.rego"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Without columns or -S the summary stands alone; the samples in the answer are counted but not
  // listed.
  EXPECT_EQ(r.out, summary);

  // Columns turn the samples on.
  r = Run({"validate", "logreplay", "-p", "a.rego=policy.rego", "-c", "NAMESPACE=input.request.namespace", "-c",
           "A=b=c", "-c", "new_result.response.allowed"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A column without an equals sign uses its path as the heading. The unreadable time prints as
  // the start of January and its row stays second. The sample without a result gets an empty cell.
  EXPECT_EQ(r.out, summary +
                       "Invalid column A=b=c\n"
                       "TIMESTAMP             NAMESPACE   new_result.response.allowed\n"
                       "Mar  4 10:00:00.000   prod        true\n"
                       "Jan  1 00:00:00.000   dev         \n");
  // Switching the samples off explicitly wins over the columns, which would otherwise turn them
  // on.
  r = Run({"validate", "logreplay", "-p", "a.rego=policy.rego", "-c", "NS=input.request.namespace", "--samples=false",
           "--summary=false"});
  EXPECT_EQ(r.out, "");

  // No decision was evaluated, so the percentage has a zero divisor; it must print as 0.00%. The
  // unreadable start time is shown as in the samples.
  fake.On("POST", "/v1/logreplay",
          Reply{200, R"({"result":{"started":"x","stats":{"results_changed":0,"entries_evaluated":0},"samples":[]}})"});
  r = Run({"validate", "logreplay", "-p", "a.rego=policy.rego", "-S"});
  EXPECT_EQ(r.out,
            "STARTED               DURATION   CHANGES     DECISIONS   SAMPLES   ERRORS   BATCHES\n"
            "Jan  1 00:00:00.000   0s         0 (0.00%)   0/0         0         0/0      0/0\n\n"
            "No samples found.\n");
  fake.On("POST", "/v1/logreplay", Reply{200, R"({"request_id":"r"})"});
  r = Run({"validate", "logreplay", "-p", "a.rego=policy.rego", "-S"});
  EXPECT_EQ(r.status, 0) << r.err;
  // An answer without a result is not an error: summary and samples each say that they have
  // nothing.
  EXPECT_EQ(r.out, "No results found.\n\nNo samples found.\n");
  r = Run({"validate", "logreplay", "-p", "a.rego=policy.rego", "-o", "json"});
  // The JSON form prints nothing at all in this case, not even null.
  EXPECT_EQ(r.out, "");
}

// ---- deprecated forms ----

TEST_F(ValidateTest, DeprecatedMonitor) {
  // The last three entries are malformed in different ways: a message that is no string, a pair
  // with one half, and an entry that is no list.
  fake.On("GET", "/v1/data/systems/S1/monitor", Reply{200, R"({"result":{"monitoring_failure":[
    [{"kind":"Pod","metadata":{"name":"web","namespace":"prod"}},"no limits"],
    [{"kind":"Service","metadata":{"name":"db"}},{"not":"text"}],
    ["only one"],
    "odd"]}})"});
  RunResult r = Run({"validate", "monitor", "S1"});
  // The old command only lists violations and succeeds, while compliance fails when it finds them.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Command \"monitor\" is deprecated, please use \"compliance\" command instead\n");
  // Malformed entries keep their place as blank rows, so the number of rows matches the answer.
  // Whatever can be read is still shown, as with the service db.
  EXPECT_EQ(r.out,
            "NAMESPACE   NAME   KIND      MESSAGE\n"
            "prod        web    Pod       no limits\n"
            "            db     Service   \n"
            "                             \n"
            "                             \n");
}

TEST_F(ValidateTest, DeprecatedUnitTest) {
  Write("policy.rego", "package a.b\n\nallow = true\n");
  Write("other.rego", "package admission_control\n");
  const char* passing = R"({"result":[{"name":"test_b","fail":false,"duration":1000},
                                      {"name":"test_a","fail":false,"duration":2000000}]})";
  fake.On("POST", "/v1/data/systems/S1/test", Reply{200, passing});
  // The same answer is set for both methods, because the command uses POST when it has files to
  // send and GET when it has none.
  fake.On("GET", "/v1/data/systems/S1/test", Reply{200, passing});
  // Rows are sorted by name, the reverse of the answer here. There is no ERROR column, since no
  // test has an error.
  const std::string table =
      "NAME     STATUS   DURATION\n"
      "test_a   pass     2ms\n"
      "test_b   pass     1µs\n";

  // "test" is the deprecated command's alias, not validate tests.
  RunResult r = Run({"validate", "test", "S1", "-f", "policy.rego", "--file", "-"}, "package admission_control\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Command \"unit-test\" is deprecated, please use \"validate tests\" command instead\n");
  EXPECT_EQ(r.out, table);
  auto posts = fake.RequestsTo("POST", "/v1/data/systems/S1/test");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].query, "test=true");
  // The key comes from the package and not from the file name: package a.b becomes the folders a/b
  // and the file b.rego, so policy.rego is sent as systems/S1/a/b/b.rego. -f and --file add to the
  // same list, and "-" reads standard input.
  EXPECT_EQ(posts[0].body,
            R"({"rego_modules":{"systems/S1/a/b/b.rego":"package a.b\n\nallow = true\n",)"
            R"("systems/S1/admission_control/admission_control.rego":"package admission_control\n"}})" "\n");

  r = Run({"validate", "ut", "S1"});
  EXPECT_EQ(r.out, table);
  auto gets = fake.RequestsTo("GET", "/v1/data/systems/S1/test");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].query, "test=true");

  Write("broken.rego", "this is not rego {");
  fake.ClearRequests();
  // Without a readable package there is no key to send the file under, so the command ends before
  // any request.
  r = Run({"validate", "unit-test", "S1", "-f", "broken.rego"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(fake.Requests().empty());
}

// Failing and erroring tests are shown as what they are and fail the
// command in every output form; durations that are no integers are named.
TEST_F(ValidateTest, DeprecatedUnitTestReportsFailuresAndErrors) {
  // test_e is marked failed and has an error as well, test_o has an error object and no "fail"
  // member, and test_m has neither. The last two have durations that are no integers.
  fake.On("GET", "/v1/data/systems/S1/test", Reply{200, R"({"result":[
    {"name":"test_z","fail":true,"duration":2000000},
    {"name":"test_e","fail":true,"error":"eval_conflict_error: x","duration":5},
    {"name":"test_o","error":{"code":"eval_type_error"},"duration":5},
    {"name":"test_a","fail":false,"duration":1.5},
    {"name":"test_m","duration":"soon"}]})"});
  RunResult r = Run({"validate", "unit-test", "S1"});
  EXPECT_EQ(r.status, 1);
  // The three tests with problems split into one failure, test_z, and two errors. The start of the
  // error output is the deprecation notice. Odd durations do not change this line, whereas
  // validate tests refuses such an answer.
  EXPECT_THAT(r.err, ::testing::EndsWith("Error: failed: 1 failures, 2 errors\n"));
  // The ERROR column appears because at least one test has an error. An error that is an object is
  // shown as compact JSON, and test_e has the status error, not fail.
  EXPECT_EQ(r.out,
            "NAME     STATUS   DURATION                  ERROR\n"
            "test_a   pass     1.5 (not an integer)      \n"
            "test_e   error    5ns                       eval_conflict_error: x\n"
            "test_m   pass     \"soon\" (not an integer)   \n"
            "test_o   error    5ns                       {\"code\":\"eval_type_error\"}\n"
            "test_z   fail     2ms                       \n");
  for (const auto& [output, shown] : std::vector<std::pair<std::string, std::string>>{
           {"json", "\"name\": \"test_e\""}, {"yaml", "name: test_e"}}) {
    r = Run({"validate", "unit-test", "S1", "-o", output});
    EXPECT_EQ(r.status, 1) << output;
    EXPECT_THAT(r.err, ::testing::EndsWith("Error: failed: 1 failures, 2 errors\n")) << output;
    EXPECT_THAT(r.out, HasSubstr(shown)) << output;
  }
}

// Files of one package are all sent: the first under the package's key,
// the others beside it under their own names.
TEST_F(ValidateTest, DeprecatedUnitTestSendsEveryFileOfAPackage) {
  Write("a.rego", "package policy\n\nallow = true\n");
  Write("tests/b.rego", "package policy\n\ntest_allow { allow }\n");
  Write("more/b.rego", "package policy\n\ntest_more { allow }\n");
  Write("policy.rego", "package policy\n\nx = 1\n");
  fake.On("POST", "/v1/data/systems/U1/test", Reply{200, R"({"result":[]})"});
  // The order of the files decides the names. a.rego is first and takes policy/policy.rego;
  // tests/b.rego keeps b.rego, so more/b.rego becomes b_2.rego; policy.rego finds its name taken
  // by the first file and becomes policy_2.rego; standard input is called stdin.rego. Without the
  // numbering, a later file would replace an earlier one.
  RunResult r = Run({"validate", "unit-test", "U1", "-f", "a.rego", "-f", "tests/b.rego", "-f", "more/b.rego", "-f",
                     "policy.rego", "-f", "-"},
                    "package policy\n\ny = 2\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Body("POST", "/v1/data/systems/U1/test"),
            R"({"rego_modules":{"systems/U1/policy/b.rego":"package policy\n\ntest_allow { allow }\n",)"
            R"("systems/U1/policy/b_2.rego":"package policy\n\ntest_more { allow }\n",)"
            R"("systems/U1/policy/policy.rego":"package policy\n\nallow = true\n",)"
            R"("systems/U1/policy/policy_2.rego":"package policy\n\nx = 1\n",)"
            R"("systems/U1/policy/stdin.rego":"package policy\n\ny = 2\n"}})" "\n");
}

TEST_F(ValidateTest, DeprecatedUnitTestDiscovery) {
  Write("clusters/prod/p.rego", "package prod.rules\n");
  Write("clusters/prod/sub/q.rego", "package prod.more\n");
  Write("clusters/prod/readme.md", "no\n");
  Write("clusters/dev/d.rego", "package dev\n");
  // No git repository is set up for this test: a system is taken by the folder its origin path
  // names below the home directory. M's folder does not exist and E's path is empty, so both are
  // passed over.
  fake.On("GET", "/v1/systems", Reply{200, R"({"result":[
    {"id":"X","source_control":{"origin":{"url":"u","path":"clusters/prod"}}},
    {"id":"M","source_control":{"origin":{"url":"u","path":"clusters/missing"}}},
    {"id":"E","source_control":{"origin":{"url":"u","path":""}}},
    {"id":"D","source_control":{"origin":{"url":"u","path":"clusters/dev"}}}]})"});
  // The tests are answered in reverse order of name, so the sorted rows below differ from the
  // answer.
  fake.On("POST", "/v1/data/systems/X/test", Reply{200, R"({"result":[{"name":"b","fail":true,"duration":1},
                                                                      {"name":"a","fail":true,"duration":1}]})"});
  fake.On("POST", "/v1/data/systems/D/test", Reply{200, R"({"result":[{"name":"ok","fail":false,"duration":1},
                                                                      {"name":"bad","error":"boom","duration":1}]})"});
  RunResult r = Run({"validate", "unit-test", "--discover"});
  EXPECT_EQ(r.status, 1);
  // One item per test that did not pass, not per system: X has two failing tests and is named
  // twice, while D is named once for "bad".
  const std::string failed =
      "Error: Tests failed for system id X in directory clusters/prod,system id X in directory clusters/prod,"
      "system id D in directory clusters/dev\n";
  EXPECT_EQ(r.err, "Command \"unit-test\" is deprecated, please use \"validate tests\" command instead\n" + failed);
  // Every system has its own table, so D's has an ERROR column and X's has none. Within a table
  // the rows are sorted by name.
  EXPECT_EQ(r.out,
            "NAME   STATUS   DURATION   SYSTEM ID\n"
            "a      fail     1ns        X\n"
            "b      fail     1ns        X\n\n"
            "NAME   STATUS   DURATION   SYSTEM ID   ERROR\n"
            "bad    error    1ns        D           boom\n"
            "ok     pass     1ns        D           \n\n");
  // Subfolders are searched too, and readme.md is left out. The keys follow the packages, so the
  // folder "sub" does not appear in them.
  EXPECT_EQ(Body("POST", "/v1/data/systems/X/test"),
            R"({"rego_modules":{"systems/X/prod/more/more.rego":"package prod.more\n",)"
            R"("systems/X/prod/rules/rules.rego":"package prod.rules\n"}})" "\n");

  // Failing tests fail the command in every output form, after the output.
  for (const auto& [output, shown] : std::vector<std::pair<std::string, std::string>>{
           {"json", "\"name\": \"a\""}, {"yaml", "name: a"}}) {
    r = Run({"validate", "unit-test", "--discover", "-o", output});
    EXPECT_EQ(r.status, 1) << output;
    EXPECT_THAT(r.err, ::testing::EndsWith(failed)) << output;
    EXPECT_THAT(r.out, HasSubstr(shown)) << output;
  }

  // "../" would lead from the home directory to its parent, so it is refused with the same message
  // that validate tests uses.
  fake.On("GET", "/v1/systems", Reply{200, R"({"result":[{"id":"Y","source_control":{"origin":{"url":"u","path":"../"}}}]})"});
  r = Run({"validate", "unit-test", "-d"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: origin path \"../\" of system Y is outside the repository\n"));
}

TEST_F(ValidateTest, DeprecatedLogReplay) {
  Write("admission.rego", "package admission_control\n");
  // The later sample comes first, and the other has neither result nor operation, kind or user.
  fake.On("POST", "/v1/logreplay", Reply{200, R"({"result":{"samples":[
    {"timestamp":"2024-03-04T10:00:00.5Z","input":{"request":{"namespace":"b","userInfo":{"username":"bob"},
     "operation":"CREATE","kind":{"kind":"Pod"}}},"new_result":{"response":{"allowed":true}},
     "result":{"response":{"allowed":false,"status":{"reason":"denied"}}}},
    {"timestamp":"2024-03-04T09:00:00Z","input":{"request":{"namespace":"a"}}}]}})"});
  // "lr" is the short alias, and it is enough to give the file and the system.
  RunResult r = Run({"validate", "lr", "S1", "--file", "admission.rego"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Command \"log-replay\" is deprecated, please use \"logreplay\" command instead\n");
  // The old form has defaults of its own, 5s and 5 samples, sends no scope and turns deterministic
  // policies off. The policy's key is made from its package, as in the old unit-test command.
  EXPECT_EQ(Body("POST", "/v1/logreplay"),
            R"({"duration":"5s","max_samples":5,"policies":{"systems/S1/admission_control/admission_control.rego":)"
            R"("package admission_control\n"},"deterministic_policies":false,"mocks":null})" "\n");
  // Rows are sorted by time, so the sample of 09:00 moves up. A missing result reads as "not
  // allowed" and not as a blank, while the other missing members are left empty.
  EXPECT_EQ(r.out,
            "TIMESTAMP             NAMESPACE   USERNAME   OPERATION   KIND   NEW RESULT    OLD RESULT    OLD REASON\n"
            "Mar  4 09:00:00.000   a                                         not allowed   not allowed   \n"
            "Mar  4 10:00:00.500   b           bob        CREATE      Pod    allowed       not allowed   denied\n");

  fake.ClearRequests();
  // Here -b sets the duration, which is sent in its normal form: 1m becomes 1m0s. -s sets the
  // number of samples, and the package read from standard input still supplies the key.
  r = Run({"validate", "log-replay", "S1", "-f", "-", "-b", "1m", "-s", "2"}, "package a.b\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(Body("POST", "/v1/logreplay"),
              StartsWith(R"({"duration":"1m0s","max_samples":2,"policies":{"systems/S1/a/b/b.rego":)"));
}

}  // namespace
}  // namespace tarqo::clitest
