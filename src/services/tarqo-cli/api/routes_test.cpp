/*
 * Drives the API client against a fake HTTP service and checks the requests it sends as well as
 * the values, errors and debug traces it gives back. The fixture joins the two: a test registers
 * replies on the fake, calls client methods, then reads the recorded requests. A route with no
 * registered reply answers 404, which the failure test relies on. Most expectations are exact
 * strings, so a change to a URL, a JSON field's place or an error prefix in the client shows up
 * here.
 */
#include <gtest/gtest.h>

#include <functional>

#include "apis/git/v1/git.h"
#include "apis/logreplay/v1/logreplay.h"
#include "apis/stacks/v1/stacks.h"
#include "apis/systems/v1/systems.h"
#include "apis/tokens/v1/tokens.h"
#include "fakes/service.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/api/inputs.h"
#include "utils/ferrors/ferrors.h"

namespace tarqo::api {
namespace {

using fakes::FakeService;
using fakes::Reply;

// GoogleTest builds a new fixture for each test, so registered replies, recorded requests and the
// debug setting never carry over from one test to the next.
class RoutesTest : public ::testing::Test {
 protected:
  // ASSERT macros cannot be used in a constructor because they return from the function, hence
  // EXPECT here. The token set here is the one the route table later expects as "Bearer T0K".
  RoutesTest() {
    auto c = Client::New(fake.URL());
    EXPECT_TRUE(c.ok());
    client = c->WithToken(Context(), "T0K");
  }
  // Declared before the client so that it is destroyed after it; members go in reverse order, and
  // the client holds this service's URL.
  FakeService fake;
  Client client;
};

// Runs one client call per table row and compares the request line, body and headers that reach
// the fake. To cover a new route, add a row; the loop below needs no change.
TEST_F(RoutesTest, RequestLinesAndBodies) {
  // The last argument is nanoseconds, so this is half a second past midnight. It shows that
  // fractions survive and trailing zeros are dropped: the timeseries bodies carry
  // "2019-02-01T00:00:00.5Z".
  Time start = Time::DateUTC(2019, 2, 1, 0, 0, 0, 500000000);
  CreateSystemInput system;
  system.Name = "foo";
  system.Description = "d";
  system.Type = "kubernetes:v2";
  // The replay, repo and compliance records serve rows whose expected body is left empty, so their
  // JSON is not compared in this test.
  apis::logreplay::v1::ReplayRequest replay;
  replay.Duration = "20s";
  apis::git::v1::GitRepoConfig repo;
  repo.URL = "https://git.example.com/r.git";
  apis::systems::v1::SystemsComplianceRequest compliance;
  compliance.Mode = "delta";
  apis::tokens::v1::Token token;
  // The slash is deliberate: token ids are paths, so it stays a separator in /v1/tokens/ci/deploy,
  // while a stack id "a/b" is one segment and becomes a%2Fb.
  token.Id = "ci/deploy";
  token.TTL = "36h0m0s";
  token.Paths = {".*"};
  // A row gives the route twice. The path is the decoded form without a query, used to register
  // the reply; the target is the raw text sent, with escapes and query. For token "a b/c?d" the
  // path ends in "a b/c?d" and the target in "a%20b/c%3Fd". Query keys are expected in
  // alphabetical order, and so are module names: "b.rego" is passed first but "a.rego" is sent
  // first.
  struct Case {
    std::string name;
    // Reduces methods with different result types to a plain Error, so that one loop can run them.
    // Methods that return a value go through error(), the others return their Error directly.
    std::function<Error(const Client&)> call;
    std::string method, path, target, body;
  } cases[] = {
      {"list systems compact", [](const Client& c) { return c.GetSystem("", true).error(); }, "GET", "/v1/systems",
       "/v1/systems?compact=true", ""},
      {"one system ignores compact", [](const Client& c) { return c.GetSystem("s1", true).error(); }, "GET",
       "/v1/systems/s1", "/v1/systems/s1", ""},
      {"list systems query in key order",
       [](const Client& c) { return c.ListSystems("my sys", "", true, true, true, true, true).error(); }, "GET",
       "/v1/systems",
       "/v1/systems?compact=true&datasources=false&migration_history=false&migrations=false&name=my+sys&"
       "policies=false",
       ""},
      {"list systems plain", [](const Client& c) { return c.ListSystems("", "k8s", false, false, false, false, false).error(); },
       "GET", "/v1/systems", "/v1/systems?type=k8s", ""},
      {"system types", [](const Client& c) { return c.GetSystemTypes("").error(); }, "GET", "/v1/system-types",
       "/v1/system-types", ""},
      {"all system types", [](const Client& c) { return c.GetSystemTypes("", true).error(); }, "GET",
       "/v1/system-types", "/v1/system-types?all=true", ""},
      {"one system type", [](const Client& c) { return c.GetSystemTypes("template.t:1.0", true).error(); }, "GET",
       "/v1/system-types/template.t:1.0", "/v1/system-types/template.t:1.0", ""},
      {"library snippets", [](const Client& c) { return c.GetPolicies("library-snippet", "").error(); }, "GET",
       "/v1/policies", "/v1/policies?metadata=library-snippet", ""},
      {"one policy", [](const Client& c) { return c.GetPolicies("", "/systems/s1/rules").error(); }, "GET",
       "/v1/policies/systems/s1/rules", "/v1/policies/systems/s1/rules", ""},
      {"timeseries", [start](const Client& c) { return c.GetTimeseries({"deny", "s1", start}).error(); }, "POST",
       "/v1/timeseries/deny", "/v1/timeseries/deny",
       "{\"system\":\"s1\",\"start_time\":\"2019-02-01T00:00:00.5Z\"}\n"},
      {"timeseries of all systems", [start](const Client& c) { return c.GetTimeseries({"error", "", start}).error(); },
       "POST", "/v1/timeseries/error", "/v1/timeseries/error", "{\"start_time\":\"2019-02-01T00:00:00.5Z\"}\n"},
      {"decisions", [](const Client& c) { return c.PostLog({"", {"Allowed", "DENIED"}, ""}).error(); }, "POST",
       "/v1/decisions", "/v1/decisions", "{\"result_kind\":\"allowed,denied\"}\n"},
      {"decisions of a system", [](const Client& c) { return c.PostLog({"s1", {}, "pod <x>"}).error(); }, "POST",
       "/v1/decisions", "/v1/decisions", "{\"system\":\"s1\",\"search\":\"pod <x>\"}\n"},
      {"delete system", [](const Client& c) { return c.DeleteSystem("s1").error(); }, "DELETE", "/v1/systems/s1",
       "/v1/systems/s1?recursive=true", ""},
      {"a system id stays one segment", [](const Client& c) { return c.DeleteSystem("../tokens/x").error(); },
       "DELETE", "/v1/systems/../tokens/x", "/v1/systems/..%2Ftokens%2Fx?recursive=true", ""},
      {"token ids are paths", [](const Client& c) { return c.DeleteToken("some/token/id"); }, "DELETE",
       "/v1/tokens/some/token/id", "/v1/tokens/some/token/id", ""},
      {"token id parts are escaped", [](const Client& c) { return c.GetToken("a b/c?d").error(); }, "GET",
       "/v1/tokens/a b/c?d", "/v1/tokens/a%20b/c%3Fd", ""},
      {"create token", [token](const Client& c) { return c.CreateToken(token).error(); }, "PUT",
       "/v1/tokens/ci/deploy", "/v1/tokens/ci/deploy",
       "{\"id\":\"ci/deploy\",\"description\":\"\",\"ttl\":\"36h0m0s\",\"allow_path_patterns\":[\".*\"],"
       "\"metadata\":{}}\n"},
      {"stack ids are one segment", [](const Client& c) { return c.DeleteStack("a/b"); }, "DELETE", "/v1/stacks/a/b",
       "/v1/stacks/a%2Fb", ""},
      {"stacks", [](const Client& c) { return c.GetStack("").error(); }, "GET", "/v1/stacks", "/v1/stacks", ""},
      {"users", [](const Client& c) { return c.GetUser("bob@example.com").error(); }, "GET",
       "/v1/users/bob@example.com", "/v1/users/bob@example.com", ""},
      {"delete user", [](const Client& c) { return c.DeleteUser("bob"); }, "DELETE", "/v1/users/bob", "/v1/users/bob",
       ""},
      {"data", [](const Client& c) { return c.GetData("systems/s1/test", true).error(); }, "GET",
       "/v1/data/systems/s1/test", "/v1/data/systems/s1/test?test=true", ""},
      {"bundle of a system", [](const Client& c) { return c.DownloadSystemsBundle("s1", "b2", 7).error(); }, "GET",
       "/v1/systems/s1/bundles/b2/7/bundle", "/v1/systems/s1/bundles/b2/7/bundle", ""},
      {"bundle by path", [](const Client& c) { return c.DownloadBundle("systems/s1").error(); }, "GET",
       "/v1/bundles/systems/s1", "/v1/bundles/systems/s1", ""},
      {"copy bundle", [](const Client& c) { return c.CopyBundleTo("t1", "s1", 3).error(); }, "POST",
       "/v1/systems/t1/bundles", "/v1/systems/t1/bundles", "{\"source_system_id\":\"s1\",\"version\":3}\n"},
      {"activate bundle", [](const Client& c) { return c.ActivateBundle("s1", "rego", "r9", 4).error(); }, "PUT",
       "/v1/systems/s1/bundle-deploy", "/v1/systems/s1/bundle-deploy",
       "{\"primary\":{\"id\":\"rego\",\"revision\":\"r9\",\"version\":4}}\n"},
      {"policy", [](const Client& c) { return c.PutSystemPolicy("s1", "test", {{"b.rego", "x"}, {"a.rego", "y"}}).error(); },
       "PUT", "/v1/policies/systems/s1/test", "/v1/policies/systems/s1/test",
       "{\"language\":\"rego\",\"modules\":{\"a.rego\":\"y\",\"b.rego\":\"x\"}}\n"},
      {"instructions", [](const Client& c) { return c.GetInstructions("s1").error(); }, "GET",
       "/v1/systems/s1/instructions", "/v1/systems/s1/instructions", ""},
      {"draft test", [](const Client& c) { return c.PostDataTest("s1", {{"p.rego", "package p"}}).error(); }, "POST",
       "/v1/data/systems/s1/test", "/v1/data/systems/s1/test?test=true",
       "{\"rego_modules\":{\"p.rego\":\"package p\"}}\n"},
      {"monitor", [](const Client& c) { return c.Monitor("s1").error(); }, "GET", "/v1/data/systems/s1/monitor",
       "/v1/data/systems/s1/monitor", ""},
      {"secret", [](const Client& c) { return c.DeleteSecret("sec"); }, "DELETE", "/v1/secrets/sec", "/v1/secrets/sec",
       ""},
      {"secret id parts are escaped", [](const Client& c) { return c.DeleteSecret("systems/s 1/git?x"); }, "DELETE",
       "/v1/secrets/systems/s 1/git?x", "/v1/secrets/systems/s%201/git%3Fx", ""},
      {"create secret", [](const Client& c) { return c.CreateSecret("systems/s1/git-temp", "n", "d", "hunter2"); },
       "PUT", "/v1/secrets/systems/s1/git-temp", "/v1/secrets/systems/s1/git-temp",
       "{\"name\":\"n\",\"description\":\"d\",\"secret\":\"hunter2\"}\n"},
      {"create system", [system](const Client& c) { return c.CreateSystem(system).error(); }, "POST", "/v1/systems",
       "/v1/systems",
       "{\"name\":\"foo\",\"description\":\"d\",\"type\":\"kubernetes:v2\",\"mock_opa_enabled\":false}\n"},
      {"create stack",
       [](const Client& c) { return c.CreateStack("st", "template.envoy:2.1", "", true, json::Object(), std::nullopt).error(); },
       "POST", "/v1/stacks", "/v1/stacks",
       "{\"name\":\"st\",\"type\":\"template.envoy:2.1\",\"description\":\"\",\"read_only\":true}\n"},
      {"create user", [](const Client& c) { return c.CreateUser("bob", true, {}, "pw", ""); }, "PUT", "/v1/users/bob",
       "/v1/users/bob", "{\"enabled\":true,\"password\":\"pw\"}\n"},
      {"log replay", [replay](const Client& c) { return c.LogReplay(replay).error(); }, "POST", "/v1/logreplay",
       "/v1/logreplay", ""},
      {"verify source control", [repo](const Client& c) { return c.ValidateSourceControl(repo); }, "POST",
       "/v1/systems/source-control/verify-config", "/v1/systems/source-control/verify-config", ""},
      {"system compliance", [compliance](const Client& c) { return c.Compliance("s1", false, compliance).error(); },
       "POST", "/v1/systems/s1/validate/compliance", "/v1/systems/s1/validate/compliance", ""},
      {"stack tests", [](const Client& c) { return c.Tests("st1", true, "delta", "rules", std::nullopt).error(); },
       "POST", "/v1/stacks/st1/validate/tests", "/v1/stacks/st1/validate/tests",
       "{\"mode\":\"delta\",\"policy_type\":\"rules\",\"drafts\":null}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous row's request; otherwise the count of one below would fail from the
    // second row on.
    fake.ClearRequests();
    // An empty JSON object is enough for each call in the table to succeed, since absent fields
    // are accepted. If the client asked for another method or path, the fake would answer 404 and
    // the call would return an error.
    fake.On(c.method, c.path, Reply{200, "{}"});
    Error err = c.call(client);
    EXPECT_FALSE(err) << err.Message();
    auto reqs = fake.Requests();
    // Must stop the test on failure, because the checks below index the first request.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].target, c.target);
    // Bodies of records that other tests cover are checked for their kind only.
    if (!c.body.empty() || reqs[0].body.empty()) {
      // Skipped when the row's body is empty but the request carried one, as for the log replay
      // row. JSON bodies end in a newline, which the expected strings include.
      EXPECT_EQ(reqs[0].body, c.body);
    }
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer T0K");
    // Ties the header to the body actually sent, not to the row, so rows with an unchecked body
    // still have their content type verified. A request without a body must yield an empty value.
    EXPECT_EQ(reqs[0].Header("Content-Type"), reqs[0].body.empty() ? "" : "application/json");
  }
}

// Ids that are empty or a dot segment must fail in the client, before a request is sent. Escaping
// cannot help there, as dots are not changed by it: "../tokens/x" is accepted in the route table
// because its slashes become %2F, but ".." alone would still climb out of the route. Ids that are
// paths are split at slashes first, so "a//b" fails on its empty middle segment.
TEST_F(RoutesTest, IdsThatWouldLeaveTheirRouteAreRefused) {
  struct Case {
    std::function<Error(const Client&)> call;
    // The full message, including the prefix, which differs between methods: creating a secret
    // says "secrets URL", deleting one says "secret URL". For path ids it quotes both the bad
    // segment and the whole id.
    std::string want;
  } cases[] = {
      {[](const Client& c) { return c.DeleteSystem("..").error(); },
       "failed to parse DELETE systems URL: invalid path segment \"..\""},
      {[](const Client& c) { return c.DeleteSystem("").error(); },
       "failed to parse DELETE systems URL: invalid path segment \"\""},
      {[](const Client& c) { return c.DeleteToken("a/../b"); },
       "failed to parse DELETE tokens URL: invalid path segment \"..\" in \"a/../b\""},
      {[](const Client& c) { return c.DeleteToken("a//b"); },
       "failed to parse DELETE tokens URL: invalid path segment \"\" in \"a//b\""},
      {[](const Client& c) { return c.GetToken("/").error(); }, "failed to parse GET tokens URL: invalid path \"/\""},
      {[](const Client& c) { return c.CreateSecret("systems/../x", "", "", "s"); },
       "failed to parse PUT secrets URL: invalid path segment \"..\" in \"systems/../x\""},
      {[](const Client& c) { return c.DeleteSecret("systems//git"); },
       "failed to parse DELETE secret URL: invalid path segment \"\" in \"systems//git\""},
      {[](const Client& c) { return c.DeleteUser("."); }, "failed to parse DELETE users URL: invalid path segment \".\""},
      {[](const Client& c) { return c.DeleteSystemType(".."); },
       "failed to create DELETE system-type request: invalid path segment \"..\""},
      {[](const Client& c) { return c.GetData("systems/../x", false).error(); },
       "failed to parse path \"v1/data/systems/../x\": invalid path segment \"..\" in \"systems/../x\""},
      {[](const Client& c) { return c.GetTimeseries({"..", "", Time()}).error(); },
       "failed to parse POST timeseries URL: invalid path segment \"..\""},
      {[](const Client& c) { return c.DownloadSystemType("").error(); },
       "failed to parse GET system-types URL: invalid path segment \"\""},
  };
  for (const auto& c : cases) {
    Error err = c.call(client);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
  }
  // Checked once after the loop, which covers each row, since nothing in this test clears the
  // recorded requests.
  EXPECT_TRUE(fake.Requests().empty());
}

// Registers no replies, so each call gets a 404 and the text after the prefix is the same
// throughout. What varies is the prefix a method puts in front.
TEST_F(RoutesTest, FailuresCarryMethodAndNoun) {
  Error token = client.DeleteToken("nope");
  ASSERT_TRUE(token);
  EXPECT_EQ(token.Message(), "http DELETE tokens request failed: resource not found");
  // The typed error stays reachable under the prefixed message, so callers can branch on the
  // status code. The pointer is null when no such error is found, hence the check before it is
  // read.
  ASSERT_NE(As<ApiError>(token), nullptr);
  EXPECT_EQ(As<ApiError>(token)->StatusCode, 404);
  // Deleting a system type reports the service's refusal alone.
  Error type = client.DeleteSystemType("nope");
  ASSERT_TRUE(type);
  EXPECT_EQ(type.Message(), "resource not found");
  EXPECT_EQ(client.GetTimeseries({"deny", "", Time()}).error().Message(),
            "http POST timeseries request failed: resource not found");
  EXPECT_EQ(client.GetData("x", false).error().Message(), "get data http request failed: resource not found");
  EXPECT_EQ(client.Monitor("x").error().Message(), "get monitor http request failed: resource not found");
  EXPECT_EQ(client.PostDataTest("x", {}).error().Message(),
            "post data draft http request failed: resource not found");
  EXPECT_EQ(client.GetInstructions("x").error().Message(),
            "http GET systems instructions request failed: resource not found");
  // No prefix is expected here either, as with deleting a system type.
  EXPECT_EQ(client.ValidateSourceControl({}).Message(), "resource not found");
  // The route table pairs true with a stacks route for this call and false with a systems route
  // for the compliance call. Here each gets the opposite value, and the messages name neither
  // kind.
  EXPECT_EQ(client.Tests("x", false, "", "", std::nullopt).error().Message(),
            "validate/tests HTTP request failed: resource not found");
  EXPECT_EQ(client.Compliance("x", true, {}).error().Message(),
            "validate/compliance HTTP request failed: resource not found");
  EXPECT_EQ(client.CreateSecret("x", "", "", "").Message(), "http PUT secrets request failed: resource not found");
  EXPECT_EQ(client.LogReplay({}).error().Message(), "http POST logreplay request failed: resource not found");
}

// Debug traces go to stdout, so the calls are made between starting and ending a capture. Secrets
// must be masked in the trace yet reach the service unchanged.
TEST_F(RoutesTest, TracesHidePasswordsAndSecrets) {
  fake.On("PUT", "/v1/users/bob", Reply{200, "{}"});
  fake.On("PUT", "/v1/secrets/s1", Reply{200, "{}"});
  client.SetDebugLogging(true);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(client.CreateUser("bob", true, {"admin"}, "pw1", "pw0"));
  EXPECT_FALSE(client.CreateSecret("s1", "n", "", "hunter2"));
  std::string trace = testing::internal::GetCapturedStdout();
  // A trace entry is the method, the full URL, the body if there is one, and a newline. The JSON
  // body brings its own newline, so these entries end in two. The mask is six stars whatever the
  // length: "pw1" and "hunter2" look alike.
  EXPECT_EQ(trace, "PUT " + fake.URL() +
                       "/v1/users/bob {\"enabled\":true,\"roles\":[\"admin\"],\"password\":\"******\",\"old_password\":"
                       "\"******\"}\n\nPUT " +
                       fake.URL() + "/v1/secrets/s1 {\"name\":\"n\",\"description\":\"\",\"secret\":\"******\"}\n\n");
  auto users = fake.RequestsTo("PUT", "/v1/users/bob");
  ASSERT_EQ(users.size(), 1u);
  // In HTTP this header makes a PUT succeed only if nothing exists at the URL, so creating a user
  // cannot overwrite one.
  EXPECT_EQ(users[0].Header("If-None-Match"), "*");
  // Masking applies to the trace alone; the body sent holds the real passwords.
  EXPECT_EQ(users[0].body, "{\"enabled\":true,\"roles\":[\"admin\"],\"password\":\"pw1\",\"old_password\":\"pw0\"}\n");

  // A password in the base URL's user part is not traced either.
  std::string withUser = fake.URL();
  withUser.replace(withUser.find("//"), 2, "//bob:hunter2@");
  auto traced = Client::New(withUser);
  ASSERT_TRUE(traced.ok());
  Client userClient = traced->WithToken(Context(), "t");
  // The setting made on the fixture's client does not cover this separately built one.
  userClient.SetDebugLogging(true);
  fake.On("GET", "/v1/users", Reply{200, "{}"});
  testing::internal::CaptureStdout();
  EXPECT_TRUE(userClient.ListUsers().ok());
  trace = testing::internal::GetCapturedStdout();
  EXPECT_EQ(trace, "GET http://bob:xxxxx@" + fake.URL().substr(7) + "/v1/users\n");
}

// The token's secret is read from the "result" field of the reply. Three replies on one route
// cover a string, a missing field and a wrong type.
TEST_F(RoutesTest, CreateTokenReturnsTheSecret) {
  apis::tokens::v1::Token t;
  t.Id = "t1";
  fake.On("PUT", "/v1/tokens/t1", Reply{200, R"({"request_id":"r","result":"s3cr3t"})"});
  auto secret = client.CreateToken(t);
  ASSERT_TRUE(secret.ok()) << secret.error().Message();
  EXPECT_EQ(*secret, "s3cr3t");
  // Registering the same method and path again replaces the earlier reply. A missing "result" is
  // not an error; it gives an empty secret.
  fake.On("PUT", "/v1/tokens/t1", Reply{200, "{}"});
  secret = client.CreateToken(t);
  ASSERT_TRUE(secret.ok());
  EXPECT_EQ(*secret, "");
  // A number where a string is expected must fail instead of being converted.
  fake.On("PUT", "/v1/tokens/t1", Reply{200, "{\"result\":5}"});
  EXPECT_FALSE(client.CreateToken(t).ok());
}

// System type packages travel as raw bytes in both directions, not as JSON, so headers, trace and
// body differ from the other routes.
TEST_F(RoutesTest, SystemTypePackages) {
  fake.On("POST", "/v1/system-types", Reply{200, "{\"result\":{}}"});
  // The length is given because the data contains a zero byte: built from the literal alone, the
  // string would stop after three bytes instead of ten.
  std::string package("\x1f\x8b\x08\0binary", 10);
  client.SetDebugLogging(true);
  testing::internal::CaptureStdout();
  auto created = client.CreateSystemType(package, false);
  // Ends the capture before the first ASSERT, so an early return cannot leave stdout redirected.
  std::string trace = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(created.ok()) << created.error().Message();
  // The archive's bytes stay out of the trace.
  EXPECT_EQ(trace, "POST " + fake.URL() + "/v1/system-types\n");
  client.SetDebugLogging(false);
  // The second argument decides about overwriting: false sends If-None-Match, checked on the first
  // request below, and true leaves it out, checked on the second.
  ASSERT_TRUE(client.CreateSystemType(package, true).ok());
  auto reqs = fake.RequestsTo("POST", "/v1/system-types");
  ASSERT_EQ(reqs.size(), 2u);
  // Compares all ten bytes, zero byte included, and shows that no newline is added as it is for
  // JSON bodies.
  EXPECT_EQ(reqs[0].body, package);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/gzip");
  EXPECT_EQ(reqs[0].Header("If-None-Match"), "*");
  EXPECT_FALSE(reqs[0].HasHeader("Accept"));
  EXPECT_FALSE(reqs[1].HasHeader("If-None-Match"));

  fake.On("POST", "/v1/system-types", Reply{412, "exists"});
  auto refused = client.CreateSystemType(package, false);
  ASSERT_FALSE(refused.ok());
  // The reply body is plain text, not a JSON error, so the client reports it after "unknown error:
  // " and still keeps the status code.
  EXPECT_EQ(refused.error().Message(), "http POST system-types request failed: unknown error: exists");
  EXPECT_EQ(As<ApiError>(refused.error())->StatusCode, 412);

  fake.On("GET", "/v1/system-types/t:1", Reply{200, package, "application/gzip"});
  auto downloaded = client.DownloadSystemType("t:1");
  ASSERT_TRUE(downloaded.ok()) << downloaded.error().Message();
  EXPECT_EQ(*downloaded, package);
  auto get = fake.RequestsTo("GET", "/v1/system-types/t:1");
  ASSERT_EQ(get.size(), 1u);
  // The query is a bare key without an equals sign. It is not part of the path under which the
  // reply was registered, so it has to be checked on the raw target.
  EXPECT_EQ(get[0].target, "/v1/system-types/t:1?package");
  EXPECT_FALSE(get[0].HasHeader("Accept"));
}

}  // namespace
}  // namespace tarqo::api
