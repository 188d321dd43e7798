// The get commands against the fake service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cli/archive.h"
#include "cli/run.h"
#include "fakes/service.h"
#include "json/decode.h"
#include "nethttp/testing/loopback.h"
#include "yaml/yaml.h"

namespace tarqo::clitest {
namespace {

namespace fs = std::filesystem;
using fakes::FakeService;
using fakes::Reply;
using ::testing::HasSubstr;

class GetTest : public ::testing::Test {
 protected:
  GetTest() { home.WriteConfig("token: T0K\n"); }
  RunResult Run(std::vector<std::string> args) {
    return Tarqo(home, std::move(args), {{"TARQO_URL", fake.URL()}, {"TZ", "UTC"}});
  }
  FakeService fake;
  Home home;
};

constexpr const char* kSystems = R"({"request_id":"r1","result":[
  {"id":"s2","name":"zeta","type":"kubernetes:v2","description":"last"},
  {"id":"s1","name":"alpha","type":"envoy","description":"first","big":12345678901234567890,"n":1.50,"x":"<a&b>"}]})";

TEST_F(GetTest, SystemsTableSortedByName) {
  fake.On("GET", "/v1/systems", Reply{200, kSystems});
  RunResult r = Run({"get", "systems"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID   NAME    TYPE            DESCRIPTION\n"
            "s1   alpha   envoy           first\n"
            "s2   zeta    kubernetes:v2   last\n");
  auto reqs = fake.RequestsTo("GET", "/v1/systems");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/systems?compact=true");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer T0K");

  fake.On("GET", "/v1/systems", Reply{200, R"({"result":[]})"});
  EXPECT_EQ(Run({"get", "systems"}).out, "No results found.\n");
  fake.On("GET", "/v1/systems", Reply{200, R"({"result":null})"});
  EXPECT_EQ(Run({"get", "systems"}).out, "No results found.\n");
}

// A proxy in the environment carries no request for this machine: the
// service at localhost gets the token and gives the answer.
TEST_F(GetTest, NoProxyCarriesRequestsForThisMachine) {
  fake.On("GET", "/v1/systems", Reply{200, kSystems});
  nethttp::testing::RecordingProxy proxy;
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    fake.ClearRequests();
    RunResult r = Tarqo(home, {"get", "systems"},
                        {{"TARQO_URL", "http://" + host + ":" + std::to_string(fake.Port())},
                         {"http_proxy", proxy.URL()}, {"HTTPS_PROXY", proxy.URL()}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("s1   alpha"));
    ASSERT_EQ(fake.RequestsTo("GET", "/v1/systems").size(), 1u) << host;
    EXPECT_EQ(fake.RequestsTo("GET", "/v1/systems")[0].Header("Authorization"), "Bearer T0K");
  }
  EXPECT_TRUE(proxy.Seen().empty());
}

TEST_F(GetTest, SystemsAsJsonAndYaml) {
  fake.On("GET", "/v1/systems", Reply{200, kSystems});
  fake.ClearRequests();
  RunResult json = Run({"get", "systems", "-o", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  // A normalised copy: members sorted, numbers through double precision, HTML characters escaped.
  EXPECT_EQ(json.out,
            "[\n"
            "  {\n"
            "    \"description\": \"last\",\n"
            "    \"id\": \"s2\",\n"
            "    \"name\": \"zeta\",\n"
            "    \"type\": \"kubernetes:v2\"\n"
            "  },\n"
            "  {\n"
            "    \"big\": 12345678901234567890,\n"
            "    \"description\": \"first\",\n"
            "    \"id\": \"s1\",\n"
            "    \"n\": 1.5,\n"
            "    \"name\": \"alpha\",\n"
            "    \"type\": \"envoy\",\n"
            "    \"x\": \"\\u003ca\\u0026b\\u003e\"\n"
            "  }\n"
            "]\n");
  // Only the table asks for the compact list.
  ASSERT_EQ(fake.Requests().size(), 1u);
  EXPECT_EQ(fake.Requests()[0].target, "/v1/systems");

  RunResult yaml = Run({"get", "systems", "-o", "yaml"});
  ASSERT_EQ(yaml.status, 0) << yaml.err;
  EXPECT_EQ(yaml.out.rfind("- description: last\n  id: s2\n", 0), 0u) << yaml.out;
  EXPECT_NE(yaml.out.find("  n: 1.5\n"), std::string::npos) << yaml.out;
  // Integers no double holds keep their exact text in both formats.
  EXPECT_NE(yaml.out.find("- big: 12345678901234567890\n"), std::string::npos) << yaml.out;
  EXPECT_EQ(yaml.out.substr(yaml.out.size() - 2), "\n\n");
}

// "ok" when the text is one JSON value, or one YAML document, and nothing
// more; else the reader's complaint.
std::string ParsedBack(std::string_view format, std::string_view text) {
  if (format == "json") {
    auto v = json::DecodeText(text);
    return v.ok() ? "ok" : v.error().Message();
  }
  auto docs = yaml::ParseAll(text);
  if (!docs.ok()) return docs.error().Message();
  return docs->size() == 1 && docs->front().IsObject() ? "ok" : "not one mapping";
}

constexpr const char* kOneSystem = R"({"result":{"id":"s1","name":"alpha","type":"envoy","description":"first",
  "install":{"b":"two","a":"one"},
  "errors":{"agent-b":{"waiting":true,"errors":[{"code":"x","message":"m"},{"code":"y"}]},"agent-a":{"errors":[]},
            "agent-c":{}}}})";

TEST_F(GetTest, OneSystemWithItsAgents) {
  fake.On("GET", "/v1/systems/s1", Reply{200, kOneSystem});
  RunResult r = Run({"get", "system", "s1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID   NAME    TYPE    DESCRIPTION\n"
            "s1   alpha   envoy   first\n"
            "\n"
            "AGENT     INSTALLED   STATUS\n"
            "agent-a   true        ok\n"
            "agent-b   false       x\n"
            "agent-c   true        ok\n");
  EXPECT_EQ(fake.RequestsTo("GET", "/v1/systems/s1")[0].target, "/v1/systems/s1");

  // With JSON or YAML the standard output holds the document alone, and the
  // agents go to the standard error stream.
  const std::string agents =
      "\nAGENT     INSTALLED   STATUS\n"
      "agent-a   true        ok\n"
      "agent-b   false       x\n"
      "agent-c   true        ok\n";
  RunResult json = Run({"get", "system", "s1", "-o", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out.rfind("{\n  \"description\": \"first\",\n  \"errors\": {\n", 0), 0u) << json.out;
  EXPECT_EQ(json.out.substr(json.out.size() - 3), "\n}\n") << json.out;
  EXPECT_EQ(json.err, agents);
  ASSERT_EQ(ParsedBack("json", json.out), "ok") << json.out;
  RunResult yaml = Run({"get", "system", "s1", "-o", "yaml"});
  ASSERT_EQ(yaml.status, 0) << yaml.err;
  EXPECT_EQ(yaml.out.rfind("description: first\nerrors:\n", 0), 0u) << yaml.out;
  EXPECT_EQ(yaml.out.substr(yaml.out.size() - 13), "type: envoy\n\n") << yaml.out;
  EXPECT_EQ(yaml.err, agents);
  ASSERT_EQ(ParsedBack("yaml", yaml.out), "ok") << yaml.out;

  RunResult install = Run({"get", "system", "s1", "--install"});
  ASSERT_EQ(install.status, 0) << install.err;
  EXPECT_EQ(install.out, "one\n\ntwo\n");

  fake.On("GET", "/v1/systems/s9", Reply{200, R"({"result":{"id":"s9","name":"n"}})"});
  EXPECT_EQ(Run({"get", "system", "s9"}).out,
            "ID   NAME   TYPE   DESCRIPTION\ns9   n             \n\nAGENT   INSTALLED   STATUS\n");
}

TEST_F(GetTest, SystemArgumentErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"get", "system", "s1", "--compact"}, "compact representation is only available for the systems list"},
      {{"get", "system", "--install"}, "must provide a system id with using --install"},
      {{"get", "system", "s1", "--install", "-o", "json"}, "only table format supported with --install"},
  };
  for (const auto& c : cases) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(fake.Requests().empty());

  RunResult missing = Run({"get", "system", "nope"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: http GET systems request failed: resource not found\n");
  EXPECT_EQ(missing.out, "");
}

TEST_F(GetTest, AnswersThatAreNotJSONFail) {
  // A sign-in page of a proxy in front of the service, answered with 200.
  fake.On("GET", "/v1/systems", Reply{200, "<html>\n<body>Sign in</body>", "text/html"});
  fake.On("POST", "/v1/decisions", Reply{200, "service ready", "text/plain"});
  const std::string page = "(status 200, content type \"text/html\"): \"<html>\"\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"get", "systems"}, "Error: http GET systems request failed: the answer is not JSON " + page},
      {{"get", "systems", "-o", "json"}, "Error: http GET systems request failed: the answer is not JSON " + page},
      {{"get", "decisions"},
       "Error: http POST log request failed: the answer is not JSON (status 200, content type \"text/plain\"): "
       "\"service ready\"\n"},
      // JSON of another shape is said to be so.
      {{"get", "users"},
       "Error: http GET users request failed: the answer is a JSON array, not an object (status 200, content type "
       "\"application/json\"): \"[1,2,3]\"\n"},
      {{"get", "tokens"},
       "Error: http GET tokens request failed: the answer is a JSON string, not an object (status 200, content type "
       "\"application/json\"): \"\\\"ok\\\"\"\n"},
  };
  fake.On("GET", "/v1/users", Reply{200, "[1,2,3]"});
  fake.On("GET", "/v1/tokens", Reply{200, "\"ok\""});
  for (const auto& c : cases) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(GetTest, TokensHideSystemTokens) {
  fake.On("GET", "/v1/tokens", Reply{200, R"({"result":[
    {"id":"zed","ttl":"604800","uses":3,"allow_path_patterns":["^/v1/a","^/v1/b"]},
    {"id":"systems/s1/agent","ttl":"3600"},
    {"id":"alpha","ttl":"86400","allow_path_patterns":[".*"]},
    {"id":"beta","ttl":"315360000"},
    {"id":"gamma","ttl":"3600"},
    {"id":"delta","ttl":"90000"},
    {"id":"eps","ttl":"7200"},
    {"id":"odd","ttl":"1h"}]})"});
  RunResult r = Run({"get", "tokens"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID      TTL      MAX USES   ALLOWED PATHS\n"
            "alpha   24h      0          .*\n"
            "beta    10y      0          \n"
            "delta   1d       0          \n"
            "eps     2h       0          \n"
            "gamma   1h0m0s   0          \n"
            "odd     1h       0          \n"
            "zed     7d       3          ^/v1/a;^/v1/b\n");

  RunResult json = Run({"get", "tokens", "-o", "json"});
  EXPECT_EQ(json.out.find("systems/"), std::string::npos) << json.out;
  EXPECT_EQ(json.out.rfind("[\n  {\n    \"allow_path_patterns\": [\n      \"^/v1/a\",", 0), 0u) << json.out;

  fake.On("GET", "/v1/tokens", Reply{200, R"({"result":[{"id":"systems/a"},{"id":"systems/b"}]})"});
  EXPECT_EQ(Run({"get", "tokens"}).out, "No results found.\n");
  EXPECT_EQ(Run({"get", "tokens", "-o", "json"}).out, "null\n");
  EXPECT_EQ(Run({"get", "tokens", "-o", "yaml"}).out, "null\n\n");

  fake.On("GET", "/v1/tokens", Reply{200, "<html>"});
  RunResult bad = Run({"get", "tokens"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "Error: invalid API response, not JSON\n");

  fake.On("GET", "/v1/tokens/ci/deploy", Reply{200, R"({"result":{"id":"ci/deploy","ttl":"60","uses":1}})"});
  RunResult one = Run({"get", "token", "ci/deploy"});
  EXPECT_EQ(one.out, "ID          TTL    MAX USES   ALLOWED PATHS\nci/deploy   1m0s   1          \n");
}

// MAX USES reads "uses" as an integer, fractions cut (1.5 is 1) and a string
// of a number as that number; a count no 64-bit integer holds is shown as
// sent, not clamped or read as 0, which would mean no limit.
TEST_F(GetTest, TokenUsesShownAsSentBeyondTheIntegerRange) {
  const std::pair<const char*, const char*> cases[] = {
      {"3", "3"},
      {"1.5", "1"},
      {"-0.5", "0"},
      {"1E3", "1000"},
      {"\"7\"", "7"},
      {"\"2.5\"", "2"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775806.5", "9223372036854775806"},
      {"1e-400", "0"},
      {"9223372036854775808", "9223372036854775808"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"1e20", "1e20"},
      {"1e400", "1e400"},
      {"\"1e20\"", "1e20"},
  };
  for (const auto& [uses, shown] : cases) {
    fake.On("GET", "/v1/tokens", Reply{200, std::string(R"({"result":[{"id":"t","uses":)") + uses + "}]}"});
    RunResult r = Run({"get", "tokens"});
    ASSERT_EQ(r.status, 0) << uses << ": " << r.err;
    // The row holds the id and the count (no TTL, no paths).
    std::istringstream row(r.out.substr(r.out.find('\n') + 1));
    std::string id, cell;
    row >> id >> cell;
    EXPECT_EQ(cell, shown) << uses << ":\n" << r.out;
  }
}

TEST_F(GetTest, TokensTakeOneArgumentBeforeTheLogin) {
  Home bare;  // no configuration: the argument check comes first
  RunResult r = Tarqo(bare, {"get", "tokens", "a", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: accepts at most 1 arg(s), received 2\n");
}

TEST_F(GetTest, UsersSortedById) {
  fake.On("GET", "/v1/users", Reply{200, R"({"result":[{"id":"bob","enabled":false},{"id":"al"},
    {"id":"cy","enabled":true}]})"});
  RunResult r = Run({"get", "users"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ID    ENABLED\nal    \nbob   false\ncy    true\n");
  fake.On("GET", "/v1/users/bob", Reply{200, R"({"result":{"id":"bob","enabled":true}})"});
  EXPECT_EQ(Run({"get", "user", "bob"}).out, "ID    ENABLED\nbob   true\n");
}

// Service data cannot drive the terminal or move text between columns and
// rows of a table; JSON output keeps it, in JSON's own escapes (C1 controls
// too, other text as it is).
TEST_F(GetTest, TableCellsEscapeControlCharacters) {
  fake.On("GET", "/v1/users", Reply{200, R"({"result":[{"id":"a\u001b[31mred","enabled":true},
    {"id":"b\ttab","enabled":false},{"id":"c\nnew\rline"},{"id":"d\u009b2J\u0105"}]})"});
  RunResult r = Run({"get", "users"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID             ENABLED\n"
            "a\\x1b[31mred   true\n"
            "b\\ttab         false\n"
            "c\\nnew\\rline   \n"
            "d\\u009b2J\xc4\x85     \n");
  r = Run({"get", "users", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(R"("id": "a\u001b[31mred")"));
  EXPECT_THAT(r.out, HasSubstr(R"("id": "b\ttab")"));
  EXPECT_THAT(r.out, HasSubstr("\"id\": \"d\\u009b2J\xc4\x85\""));
}

TEST_F(GetTest, Timeseries) {
  fake.On("POST", "/v1/timeseries/decision", Reply{200, R"({"result":{"data":[
    {"date":"2024-03-05T07:04:00Z","value":4},{"date":"2024-03-05T07:03:00Z","value":3}]}})"});
  fake.On("POST", "/v1/timeseries/deny", Reply{200, R"({"result":{"data":[
    {"date":"2024-03-05T07:03:00Z","value":1},{"date":"2024-03-05T07:04:00Z","value":2}]}})"});
  fake.On("POST", "/v1/timeseries/error", Reply{200, R"({"result":{"data":[{"date":"2024-03-05T07:05:00Z","value":0}]}})"});
  RunResult r = Run({"get", "timeseries"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Each sample under its own time: the error series has one, later than the others.
  EXPECT_EQ(r.out,
            "TIMESTAMP         DECISION   DENY   ERROR\n"
            "Mar  5 07:03:00   3          1      \n"
            "Mar  5 07:04:00   4          2      \n"
            "Mar  5 07:05:00                     0\n");
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/v1/timeseries/decision");
  EXPECT_EQ(reqs[1].path, "/v1/timeseries/deny");
  EXPECT_EQ(reqs[2].path, "/v1/timeseries/error");
  EXPECT_EQ(reqs[0].body.rfind("{\"start_time\":\"", 0), 0u) << reqs[0].body;

  fake.ClearRequests();
  RunResult two = Run({"get", "tm", "deny", "decision", "--system", "s1", "--from", "2019-02-01T00:00:00Z"});
  ASSERT_EQ(two.status, 0) << two.err;
  EXPECT_EQ(two.out.substr(0, two.out.find('\n')), "TIMESTAMP         DECISION   DENY");
  reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/v1/timeseries/decision");
  EXPECT_EQ(reqs[0].body, "{\"system\":\"s1\",\"start_time\":\"2019-02-01T00:00:00Z\"}\n");

  RunResult json = Run({"get", "tm", "deny", "-o", "json"});
  EXPECT_EQ(json.out,
            "{\n  \"deny\": [\n    {\n      \"timestamp\": \"2024-03-05T07:03:00Z\",\n      \"value\": 1\n    },\n"
            "    {\n      \"timestamp\": \"2024-03-05T07:04:00Z\",\n      \"value\": 2\n    }\n  ]\n}\n");
  RunResult yaml = Run({"get", "tm", "error", "-o", "yaml"});
  EXPECT_EQ(yaml.out, "error:\n- timestamp: 2024-03-05T07:05:00Z\n  value: 0\n\n");

  // A gap inside a series, and a time (in another zone) given twice by one series.
  fake.On("POST", "/v1/timeseries/deny", Reply{200, R"({"result":{"data":[
    {"date":"2024-03-05T07:03:00Z","value":1},{"date":"2024-03-05T08:05:00+01:00","value":5},
    {"date":"2024-03-05T07:05:00Z","value":6}]}})"});
  RunResult gaps = Run({"get", "tm", "deny", "decision"});
  EXPECT_EQ(gaps.out,
            "TIMESTAMP         DECISION   DENY\n"
            "Mar  5 07:03:00   3          1\n"
            "Mar  5 07:04:00   4          \n"
            "Mar  5 07:05:00              5\n"
            "Mar  5 07:05:00              6\n");

  RunResult bad = Run({"get", "timeseries", "--from", "yesterday"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "Error: failed to parse duration or time.RFC3339\n");
}

TEST_F(GetTest, Decisions) {
  RunResult bad = Run({"get", "decisions", "--result", "allow", "-r", "foo"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "Error: result type has to be either allowed, denied or errors\n");
  EXPECT_TRUE(fake.Requests().empty());

  fake.On("POST", "/v1/decisions", Reply{200, R"({"result":{"items":[
    {"decision_id":"d2","timestamp":"2024-03-05T07:03:09.999Z","labels":{"system-id":"s1"},
     "columns":[{"key":"user","value":"bob"},{"key":"user","value":"carol"}]},
    {"decision_id":"d1","timestamp":"2024-03-05T07:03:09.12Z","labels":{"system-id":"s1"},
     "columns":[{"key":"path","value":"/x"},{"key":"n","value":2}]}]}})"});
  RunResult r = Run({"get", "decisions", "--result", "Allowed,DENY", "-s", "s1", "--wide"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "TIMESTAMP             SYSTEM ID   N   PATH   USER    DECISION ID\n"
            "Mar  5 07:03:09.120   s1          2   /x             d1\n"
            "Mar  5 07:03:09.999   s1                     carol   d2\n");
  auto reqs = fake.RequestsTo("POST", "/v1/decisions");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "{\"system\":\"s1\",\"result_kind\":\"allowed,deny\"}\n");

  // An answer that is no decision list ends the command, whatever the format.
  fake.On("POST", "/v1/decisions", Reply{200, R"({"result":{"items":"x"}})"});
  RunResult mismatch = Run({"get", "decisions", "-o", "json"});
  EXPECT_EQ(mismatch.status, 1);
  EXPECT_EQ(mismatch.out, "");
  EXPECT_EQ(mismatch.err, "Error: unexpected decisions answer: \"result.items\" is a string, expected a list\n");
  // A time that does not read is shown as it came; the other decisions are unharmed.
  fake.On("POST", "/v1/decisions", Reply{200, R"({"result":{"items":[
    {"decision_id":"d1","timestamp":"2024-03-05T07:03:09.12Z","labels":{"system-id":"s1"},"columns":[{"key":"k","value":1}]},
    {"decision_id":"d2","timestamp":"garbage","received":"later","labels":{"system-id":"s2"},"columns":[{"key":"k","value":2}]}]}})"});
  RunResult garbled = Run({"get", "decisions"});
  EXPECT_EQ(garbled.status, 0) << garbled.err;
  EXPECT_EQ(garbled.out,
            "TIMESTAMP             SYSTEM ID   K\n"
            "garbage               s2          2\n"
            "Mar  5 07:03:09.120   s1          1\n");
  fake.On("POST", "/v1/decisions", Reply{200, R"({"result":{"items":[]}})"});
  EXPECT_EQ(Run({"get", "decisions"}).out, "No results found.\n");
  fake.On("POST", "/v1/decisions", Reply{200, R"({"result":{"items":[{"decision_id":"d"}]}})"});
  EXPECT_EQ(Run({"get", "decision"}).out.substr(0, 25), "TIMESTAMP   SYSTEM ID\n   ");
  // Column keys are upper-cased beyond ASCII.
  fake.On("POST", "/v1/decisions", Reply{200, R"({"result":{"items":[{"timestamp":"2024-03-05T07:03:09Z",
    "columns":[{"key":"gr\u00f6\u00dfe","value":"xl"}]}]}})"});
  std::string keyed = Run({"get", "decisions"}).out;
  EXPECT_EQ(keyed.substr(0, keyed.find('\n')), "TIMESTAMP             SYSTEM ID   GR\u00d6\u00dfE");
}

TEST_F(GetTest, SystemTypes) {
  constexpr const char* kType = R"({"result":{"type_name":"template.t:1.0","name":"template.t","title":"T",
    "version":"1.0","apiVersion":"","stacks":true,"allowUserContent":false,"package":"https://x/p.tgz"}})";
  fake.On("GET", "/v1/system-types/template.t:1.0", Reply{200, kType});
  RunResult one = Run({"get", "system-type", "template.t:1.0"});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out,
            "TYPE NAME            template.t:1.0\n"
            "NAME                 template.t\n"
            "TITLE                T\n"
            "VERSION              1.0\n"
            "STACKS               true\n"
            "ALLOW USER CONTENT   false\n"
            "PACKAGE URL          https://x/p.tgz\n");
  fake.On("GET", "/v1/system-types", Reply{200, R"({"result":[{"type_name":"b"},{"type_name":"a","stacks":false}]})"});
  RunResult all = Run({"get", "system-types"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out.substr(all.out.find('\n') + 1, 2), "b ");  // the service's order
  EXPECT_EQ(fake.RequestsTo("GET", "/v1/system-types")[0].target, "/v1/system-types");

  RunResult three = Run({"get", "system-type", "a", "b", "c"});
  EXPECT_EQ(three.err, "Error: too many arguments\n");
  RunResult noDir = Run({"get", "system-type", "a", "--unpack"});
  EXPECT_EQ(noDir.err, "Error: --unpack requires directory path\n");
}

TEST_F(GetTest, SystemTypePackageDownload) {
  std::string package = TarGz({{"./", Dir, ""}, {"a.rego", File, "package a\n"}, {"policies/", Dir, ""},
                               {"policies/p.rego", File, "package p\n"}});
  fake.On("GET", "/v1/system-types/t:1", Reply{200, package, "application/gzip"});
  RunResult file = Run({"get", "system-type", "t:1", "out.tar.gz"});
  ASSERT_EQ(file.status, 0) << file.err;
  EXPECT_EQ(file.out, "");
  EXPECT_EQ(ReadFile(home.dir() + "/out.tar.gz"), package);
  EXPECT_EQ(fs::status(home.dir() + "/out.tar.gz").permissions() & fs::perms::owner_all, fs::perms(0600));

  // Into a folder under the type's name and version: the download route is
  // the same, so the listing route gets its own script.
  fake.On("GET", "/v1/system-types/t:1", std::vector<Reply>{Reply{200, R"({"result":{"name":"t","version":"1"}})"},
                                                            Reply{200, package, "application/gzip"}});
  fs::create_directories(home.dir() + "/pkgs");
  RunResult dir = Run({"get", "system-type", "t:1", "pkgs"});
  ASSERT_EQ(dir.status, 0) << dir.err;
  EXPECT_EQ(ReadFile(home.dir() + "/pkgs/t-1.tar.gz"), package);

  fake.On("GET", "/v1/system-types/t:1", Reply{200, package, "application/gzip"});
  fs::create_directories(home.dir() + "/unpacked");
  RunResult unpack = Run({"get", "system-type", "t:1", "unpacked", "-u"});
  ASSERT_EQ(unpack.status, 0) << unpack.err;
  EXPECT_EQ(ReadFile(home.dir() + "/unpacked/policies/p.rego"), "package p\n");
  EXPECT_EQ(ReadFile(home.dir() + "/unpacked/a.rego"), "package a\n");

  RunResult missing = Run({"get", "system-type", "t:1", "nowhere", "--unpack"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: directory nowhere does not exist\n");
  RunResult intoFile = Run({"get", "system-type", "t:1", "out.tar.gz", "--unpack"});
  EXPECT_EQ(intoFile.err, "Error: directory out.tar.gz does not exist\n");

  // Unpacking again into the same folder: its folders are kept, the
  // package's files replaced, the user's own files left alone.
  std::ofstream(home.dir() + "/unpacked/a.rego") << "changed by hand, and longer than before\n";
  std::ofstream(home.dir() + "/unpacked/policies/mine.rego") << "package mine\n";
  RunResult again = Run({"get", "system-type", "t:1", "unpacked", "-u"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(ReadFile(home.dir() + "/unpacked/a.rego"), "package a\n");
  EXPECT_EQ(ReadFile(home.dir() + "/unpacked/policies/p.rego"), "package p\n");
  EXPECT_EQ(ReadFile(home.dir() + "/unpacked/policies/mine.rego"), "package mine\n");

  // An archive without folder entries gets its folders made.
  fake.On("GET", "/v1/system-types/t:1",
          Reply{200, TarGz({{"deep/dir/file.txt", File, "deep\n"}, {"top.txt", File, "top\n"}}), "application/gzip"});
  fs::create_directories(home.dir() + "/flat");
  RunResult flat = Run({"get", "system-type", "t:1", "flat", "-u"});
  ASSERT_EQ(flat.status, 0) << flat.err;
  EXPECT_EQ(ReadFile(home.dir() + "/flat/deep/dir/file.txt"), "deep\n");
  EXPECT_EQ(ReadFile(home.dir() + "/flat/top.txt"), "top\n");
}

TEST_F(GetTest, SystemTypePackageIsWrittenWholeOrNotAtAll) {
  std::string package = TarGz({{"a.rego", File, std::string(4096, 'a')}, {"b.rego", File, "package b\n"}});
  std::ofstream(home.dir() + "/out.tar.gz") << "before";
  const std::vector<Reply> answers = {
      Reply{200, "<html><body>Sign in</body></html>\n", "text/html"},
      Reply{200, package.substr(0, package.size() / 2), "application/gzip"},
      Reply{200, "", "application/gzip"},
  };
  for (const Reply& answer : answers) {
    fake.On("GET", "/v1/system-types/t:1", answer);
    RunResult r = Run({"get", "system-type", "t:1", "out.tar.gz"});
    EXPECT_EQ(r.status, 1) << answer.body.size();
    EXPECT_EQ(r.err.rfind("Error: the package is not a gzip-compressed tar archive: ", 0), 0u) << r.err;
    EXPECT_EQ(ReadFile(home.dir() + "/out.tar.gz"), "before");
  }
  // Nothing else is left beside the file.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(home.dir())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".tarqo", "out.tar.gz", "tmp"}));

  fake.On("GET", "/v1/system-types/t:1", Reply{200, package, "application/gzip"});
  RunResult whole = Run({"get", "system-type", "t:1", "out.tar.gz"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(ReadFile(home.dir() + "/out.tar.gz"), package);
}

// The destination named on the command line is written through: a link
// stays a link and the file it names gets the package (created when the
// link dangles; keeping its mode when it exists), a FIFO or a device is
// written as it is, and nothing is left beside the file.
TEST_F(GetTest, SystemTypePackageIsWrittenThroughTheDestination) {
  std::string package = TarGz({{"a.rego", File, "package a\n"}});
  fake.On("GET", "/v1/system-types/t:1", Reply{200, package, "application/gzip"});
  const std::string d = home.dir() + "/d";
  fs::create_directories(d + "/real");
  std::ofstream(d + "/real/real.tgz") << "old";
  fs::permissions(d + "/real/real.tgz", fs::perms(0640));
  fs::create_symlink("real/real.tgz", d + "/link.tgz");
  fs::create_symlink("link.tgz", d + "/chain.tgz");
  fs::create_symlink(d + "/real/new.tgz", d + "/dangling.tgz");
  struct Case {
    std::string dest, written;  // the argument, and the file that gets the package
  };
  const Case cases[] = {
      {"d/link.tgz", d + "/real/real.tgz"},
      {"d/chain.tgz", d + "/real/real.tgz"},
      {"d/dangling.tgz", d + "/real/new.tgz"},
  };
  for (const Case& c : cases) {
    std::ofstream(d + "/real/real.tgz") << "old";
    RunResult r = Run({"get", "system-type", "t:1", c.dest});
    EXPECT_EQ(r.status, 0) << c.dest << ": " << r.err;
    EXPECT_TRUE(fs::is_symlink(home.dir() + "/" + c.dest)) << c.dest;
    EXPECT_EQ(ReadFile(c.written), package) << c.dest;
  }
  EXPECT_EQ(fs::status(d + "/real/real.tgz").permissions(), fs::perms(0640));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(d + "/real")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"new.tgz", "real.tgz"}));

  // A FIFO: its reader gets the package (small enough to wait in the pipe
  // until the run is over); it stays a FIFO.
  const std::string fifo = d + "/pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int readEnd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(readEnd, 0);
  RunResult r = Run({"get", "system-type", "t:1", "d/pipe"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(readEnd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(readEnd);
  EXPECT_EQ(got, package);
  EXPECT_TRUE(fs::is_fifo(fifo));

  // Behind /dev/stdout: the pipe the run writes to.
  r = Run({"get", "system-type", "t:1", "/dev/stdout"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, package);
  // A device is written to, never replaced: a full one fails naming it.
  if (access("/dev/full", W_OK) == 0) {
    r = Run({"get", "system-type", "t:1", "/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: write /dev/full: no space left on device\n");
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
  }
  // A link into a folder that is not there fails naming the file it names.
  fs::create_symlink("nowhere/x.tgz", d + "/lost.tgz");
  r = Run({"get", "system-type", "t:1", "d/lost.tgz"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: open d/nowhere/x.tgz: no such file or directory\n");
}

// A signal while a package is unpacked over another leaves all of the old
// one or all of the new one, and none of the run's working files: while it
// writes them, while its files take their places, and after; the run ends
// by that signal (or, when it was done first, succeeds with the new one).
// A run killed outright leaves its working folder, which the next one
// removes.
TEST_F(GetTest, AnInterruptedUnpackLeavesAllOfTheOldPackageOrAllOfTheNew) {
  std::vector<TarEntry> a, b;
  for (int i = 0; i < 6000; i++) {
    const std::string name = "policies/d" + std::to_string(i % 20) + "/p" + std::to_string(i) + ".rego";
    a.push_back({name, File, "package a\n"});
    b.push_back({name, File, "package b\n"});
  }
  b.push_back({"policies/new/added.rego", File, "added"});
  const std::string pkgA = TarGz(a), pkgB = TarGz(b);
  const std::string out = home.dir() + "/out";
  // How many files hold A's text and B's, and what else is there.
  struct Left {
    int a = 0, b = 0;
    std::vector<std::string> other;
  };
  auto left = [&] {
    Left l;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
      const std::string rel = e.path().lexically_relative(out).string();
      if (e.is_directory()) {
        if (rel != "policies" && rel.rfind("policies/d", 0) != 0) l.other.push_back(rel);
        continue;
      }
      const std::string text = ReadFile(e.path().string());
      if (text == "package a\n") {
        l.a++;
      } else if (text == "package b\n") {
        l.b++;
      } else if (!(rel == "mine.txt" && text == "mine")) {
        l.other.push_back(rel);
      }
    }
    std::sort(l.other.begin(), l.other.end());
    return l;
  };
  auto unpackA = [&] {
    fs::remove_all(out);
    fs::create_directories(out);
    std::ofstream(out + "/mine.txt") << "mine";
    fake.On("GET", "/v1/system-types/t:1", Reply{200, pkgA, "application/gzip"});
    RunResult r = Run({"get", "system-type", "t:1", "out", "--unpack"});
    ASSERT_EQ(r.status, 0) << r.err;
    fake.On("GET", "/v1/system-types/t:1", Reply{200, pkgB, "application/gzip"});
  };
  auto working = [&] {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(out)) {
      if (e.path().filename().string().rfind(".tarqo-unpack-", 0) == 0) found.push_back(e.path().string());
    }
    return found;
  };
  // Waits until the run writes its files (more than a hundred of them), or
  // until the first of them is in its place.
  enum Moment { Writing, Placing };
  auto waitFor = [&](Moment m) {
    for (int i = 0; i < 200000; i++) {
      std::error_code ec;
      if (m == Writing) {
        auto w = working();
        if (w.size() == 1 && std::distance(fs::directory_iterator(w[0], ec), fs::directory_iterator()) > 100) return true;
      } else if (ReadFile(out + "/policies/d0/p0.rego") == "package b\n") {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return false;
  };
  const struct {
    int sig;
    Moment moment;
  } cases[] = {{SIGINT, Writing}, {SIGTERM, Placing}, {SIGHUP, Placing}, {SIGPIPE, Writing}, {SIGTERM, Writing}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sig) + (c.moment == Writing ? " while writing" : " while placing"));
    unpackA();
    Background run(home, {"get", "system-type", "t:1", "out", "--unpack"}, {{"TARQO_URL", fake.URL()}});
    ASSERT_TRUE(waitFor(c.moment)) << run.Err();
    run.Signal(c.sig);
    const int status = run.Wait();
    const Left l = left();
    const std::vector<std::string> added{"policies/new", "policies/new/added.rego"};
    EXPECT_EQ(l.other, l.b == 0 ? std::vector<std::string>{} : added);
    EXPECT_TRUE((l.a == 6000 && l.b == 0) || (l.a == 0 && l.b == 6000)) << l.a << " of A, " << l.b << " of B";
    if (c.moment == Writing) {
      EXPECT_EQ(status, -c.sig) << run.Err();
      EXPECT_EQ(l.a, 6000);
    } else {
      EXPECT_TRUE(status == -c.sig || (status == 0 && l.b == 6000)) << status << run.Err();
    }
    EXPECT_EQ(working(), std::vector<std::string>{});
  }

  // Killed outright: the working folder stays until the next run.
  unpackA();
  {
    Background run(home, {"get", "system-type", "t:1", "out", "--unpack"}, {{"TARQO_URL", fake.URL()}});
    ASSERT_TRUE(waitFor(Writing)) << run.Err();
    run.Signal(SIGKILL);
    EXPECT_EQ(run.Wait(), -SIGKILL);
  }
  EXPECT_EQ(working().size(), 1u);
  RunResult again = Run({"get", "system-type", "t:1", "out", "--unpack"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(working(), std::vector<std::string>{});
  const Left l = left();
  EXPECT_EQ(l.b, 6000);
  EXPECT_EQ(l.other, (std::vector<std::string>{"policies/new", "policies/new/added.rego"}));
}

// A package that cannot be unpacked whole writes nothing: an entry leaving
// the folder, or a symbolic link already in it, refuses the package before
// its first file is written.
TEST_F(GetTest, UnpackStaysInItsFolder) {
  fs::create_directories(home.dir() + "/out");
  fs::create_directories(home.dir() + "/out2");
  fs::create_directory_symlink(home.dir() + "/out2", home.dir() + "/out/link");
  const struct {
    std::vector<TarEntry> entries;
    std::string error;
  } cases[] = {
      {{{"ok.txt", File, "ok"}, {"../escape.txt", File, "evil"}}, "Error: the destination file path "},
      {{{"ok.txt", File, "ok"}, {"../out2/x", File, "evil"}}, "Error: the destination file path "},
      {{{"ok.txt", File, "ok"}, {"sub/ok.txt", File, "ok"}, {"link/x", File, "evil"}},
       "Error: refusing to write through the symbolic link out/link\n"},
  };
  for (const auto& c : cases) {
    fake.On("GET", "/v1/system-types/t:1", Reply{200, TarGz(c.entries), "application/gzip"});
    RunResult r = Run({"get", "system-type", "t:1", "out", "--unpack"});
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(r.err.substr(0, c.error.size()), c.error);
    if (c.error.ends_with("path ")) {
      EXPECT_THAT(r.err, HasSubstr("is not within the base directory \"out\""));
    }
  }
  EXPECT_FALSE(fs::exists(home.dir() + "/escape.txt"));
  EXPECT_TRUE(fs::is_empty(home.dir() + "/out2"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(home.dir() + "/out")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"link"});

  // A name from the service never leads out of the folder.
  fake.On("GET", "/v1/system-types/t:1", Reply{200, R"({"result":{"name":"../../evil","version":"1"}})"});
  fs::create_directories(home.dir() + "/pkgs");
  RunResult evil = Run({"get", "system-type", "t:1", "pkgs"});
  EXPECT_EQ(evil.status, 1);
  EXPECT_EQ(evil.err, "Error: invalid package file name \"../../evil-1.tar.gz\"\n");
}

// Into a folder, the package takes the name the service gives it, in the
// folder itself: a name the system would cut short (one holding a NUL) is
// refused, and a link there is never written through. The user's files, in
// the folder and out of it, stay as they were.
TEST_F(GetTest, APackageNamedByTheServiceStaysInItsFolder) {
  std::string package = TarGz({{"a.rego", File, "package a\n"}});
  const std::string pkgs = home.dir() + "/pkgs";
  fs::create_directories(pkgs);
  std::ofstream(pkgs + "/notes.txt") << "mine";
  std::ofstream(home.dir() + "/secret.txt") << "secret";
  fs::create_symlink("../secret.txt", pkgs + "/link");
  fs::create_symlink("../secret.txt", pkgs + "/t-1.tar.gz");
  const struct {
    std::string name, version, err;
  } cases[] = {
      {"notes.txt\\u0000", "1", "Error: open pkgs/notes.txt\\x00-1.tar.gz: invalid argument\n"},
      {"link\\u0000", "1", "Error: open pkgs/link\\x00-1.tar.gz: invalid argument\n"},
      {"t", "1", "Error: refusing to write through the symbolic link pkgs/t-1.tar.gz\n"},
  };
  for (const auto& c : cases) {
    fake.On("GET", "/v1/system-types/t:1",
            std::vector<Reply>{Reply{200, R"({"result":{"name":")" + c.name + R"(","version":")" + c.version + "\"}}"},
                               Reply{200, package, "application/gzip"}});
    RunResult r = Run({"get", "system-type", "t:1", "pkgs"});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, c.err);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(pkgs)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"link", "notes.txt", "t-1.tar.gz"})) << c.name;
    EXPECT_EQ(ReadFile(pkgs + "/notes.txt"), "mine");
    EXPECT_EQ(ReadFile(home.dir() + "/secret.txt"), "secret");
  }
}

// A rename into place that fails after others went through (a file of
// another user's in a sticky folder, which only its owner may replace) puts
// back the files the run replaced and removes those it added.
TEST_F(GetTest, AnUnpackThatFailsPutsTheFilesBack) {
  const char* setpriv = "/usr/bin/setpriv";
  if (geteuid() != 0 || access(setpriv, X_OK) != 0) GTEST_SKIP() << "needs root and " << setpriv;
  const std::string out = home.dir() + "/out";
  fs::create_directories(out + "/shared");
  std::ofstream(out + "/a.rego") << "mine";
  std::ofstream(out + "/shared/c.rego") << "theirs";
  for (const char* p : {"/shared", "/shared/c.rego"}) ASSERT_EQ(chown((out + p).c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod((out + "/shared").c_str(), 01777), 0);
  fake.On("GET", "/v1/system-types/t:1",
          Reply{200,
                TarGz({{"a.rego", File, "new"}, {"lib/added.rego", File, "added"}, {"shared/c.rego", File, "new"}}),
                "application/gzip"});
  // As any user runs it: without the power to replace others' files.
  RunResult r = Spawn(home, {setpriv, "--bounding-set", "-fowner", Binary(), "get", "system-type", "t:1", "out", "-u"},
                      {{"TARQO_URL", fake.URL()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: rename out/shared/c.rego: operation not permitted\n");
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(out)) {
    names.push_back(e.path().lexically_relative(out).string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.rego", "shared", "shared/c.rego"}));
  EXPECT_EQ(ReadFile(out + "/a.rego"), "mine");
  EXPECT_EQ(ReadFile(out + "/shared/c.rego"), "theirs");
}

}  // namespace
}  // namespace tarqo::clitest
