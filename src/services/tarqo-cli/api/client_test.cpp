/*
 * Drives the API client against in-process fake servers and compares exact URLs, headers, bodies
 * and error texts. A test scripts a reply with On, makes a client call, then reads back what
 * arrived with RequestsTo; scripting the same method and path again replaces the earlier reply,
 * which the case tables rely on. The cases cover request building, the mapping of answers to error
 * types, credentials across redirects, password login and debug tracing. Process-wide state is
 * touched in two ways: the default transport is swapped and put back, and stdout or stderr is
 * captured around single calls.
 */
#include "services/tarqo-cli/api/client.h"

#include <gtest/gtest.h>

#include "fakes/service.h"
#include "nethttp/curl_transport.h"
#include "nethttp/testing/loopback.h"
#include "utils/build_info.h"
#include "utils/ferrors/ferrors.h"

namespace tarqo::api {
namespace {

using fakes::FakeService;
using fakes::Reply;

Client MustNew(const std::string& url) {
  auto c = Client::New(url);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return *c;
}

TEST(NewClient, BaseURLEndsInOneSlash) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://acme.example.com", "https://acme.example.com/"},
      {"https://acme.example.com/", "https://acme.example.com/"},
      {"https://acme.example.com//", "https://acme.example.com//"},
      {"https://acme.example.com/api", "https://acme.example.com/api/"},
  };
  // A slash is added only when the URL does not already end in one: "/api" becomes "/api/", while
  // a trailing "//" is kept rather than collapsed.
  for (const auto& c : cases) EXPECT_EQ(MustNew(c.in).BaseURL().String(), c.want) << c.in;
  Client c = MustNew("https://x");
  EXPECT_EQ(c.RequestId().size(), 36u);
  EXPECT_EQ(c.UserAgent(), "tarqo/" + BuildIdentity());
  EXPECT_FALSE(c.DebugLogging());
  EXPECT_FALSE(c.HasHTTPClient());
  // The IPv6 bracket is never closed, so parsing fails. rfind at position 0 tests for a prefix,
  // which leaves the parser's own text after it free to vary.
  auto bad = Client::New("http://[::1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("failed to generate url using organization ID \"http://[::1\": ", 0), 0u)
      << bad.error().Message();
}

TEST(NewRequest, PathsAndHeaders) {
  Client c = MustNew("https://acme.example.com/api");
  // The slash that New put after "api" matters here: a relative path replaces whatever follows the
  // base's last slash, so without it "api" would be lost.
  auto rel = c.newRequest("GET", "v1/systems");
  ASSERT_TRUE(rel.ok());
  EXPECT_EQ(rel->url.String(), "https://acme.example.com/api/v1/systems");
  EXPECT_EQ(rel->header.Get("Accept"), "application/json");
  EXPECT_FALSE(rel->header.Has("Content-Type"));
  EXPECT_EQ(rel->header.Get("User-Agent"), c.UserAgent());
  EXPECT_EQ(rel->header.Get("Tarqo-Request-Id"), c.RequestId());
  // A leading slash resolves from the host's root and drops "/api". Content-Type is set because
  // this request has a body; the GET above had none.
  auto root = c.newRequest("POST", "/v1/session", std::string("{}\n"));
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root->url.String(), "https://acme.example.com/v1/session");
  EXPECT_EQ(root->header.Get("Content-Type"), "application/json");

  auto bin = c.NewBinaryRequest("POST", "v1/system-types", nethttp::NewBytesReader("x"), "application/gzip");
  ASSERT_TRUE(bin.ok());
  EXPECT_EQ(bin->header.Get("Content-Type"), "application/gzip");
  EXPECT_FALSE(bin->header.Has("Accept"));
}

TEST(EncodeBody, LeavesHtmlCharactersAlone) {
  // The value holds a literal backslash before u003c. Encoding doubles that backslash and leaves
  // <, > and & alone, so decoding gives back the same text.
  std::map<std::string, std::string> v{{"a", "<b>&\\u003c"}};
  auto body = EncodeBody(v);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "{\"a\":\"<b>&\\\\u003c\"}\n");
  // The empty part vanishes, ".." removes "systems" and "." is dropped, so v1/systems/../x/./y
  // comes out as v1/x/y.
  EXPECT_EQ(JoinRoute({"v1/systems", "", "../x/./y"}), "v1/x/y");
}

// Session accepts 200, while 201 is reported as an unknown error with its body. A 404 shows the
// service's own message only when the body also carries a request_id; the same body without one
// falls back to the fixed text, as an empty body does.
TEST(DoRequest, StatusesBecomeApiErrors) {
  FakeService fake;
  Client tokenClient = MustNew(fake.URL()).WithToken(Context(), "T0K");
  struct Case {
    int status;
    std::string body, want;
  } cases[] = {
      {401, "", "invalid token"},
      {404, "", "resource not found"},
      {404, R"({"request_id":"r1","code":"resource_not_found","message":"system x not found"})", "system x not found"},
      {404, R"({"code":"resource_not_found","message":"system x not found"})", "resource not found"},
      {409, "", "resource already exists"},
      {503, "busy", "internal error, try again: busy"},
      {201, "{\"result\":1}", "unknown error: {\"result\":1}"},
      {412, "nope", "unknown error: nope"},
  };
  for (const auto& c : cases) {
    fake.On("GET", "/v1/session", Reply{c.status, c.body});
    Error err = tokenClient.Session();
    ASSERT_TRUE(err) << c.status;
    EXPECT_EQ(err.Message(), "http GET session request failed: " + c.want);
    // The message has a prefix naming the call, yet As still finds the ApiError, so callers can
    // branch on StatusCode instead of the text.
    const ApiError* api = As<ApiError>(err);
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->StatusCode, c.status);
  }
  fake.On("GET", "/v1/session", Reply{200, "{}"});
  EXPECT_FALSE(tokenClient.Session());
  auto reqs = fake.RequestsTo("GET", "/v1/session");
  ASSERT_FALSE(reqs.empty());
  // The fake also recorded the failing calls of the loop, so the last entry is the one answered
  // with 200.
  EXPECT_EQ(reqs.back().Header("Authorization"), "Bearer T0K");
  EXPECT_EQ(reqs.back().Header("Tarqo-Request-Id"), tokenClient.RequestId());
  EXPECT_FALSE(reqs.back().HasHeader("Tarqo-Log-Level"));
}

// A 200 whose body does not parse is still a failure. The message quotes only the body's first
// line, escaped, and cuts long ones: 199 x's plus a two-byte character make 200 characters in 201
// bytes, so that character is kept whole and "tail" is dropped.
TEST(DoRequest, AnswersThatAreNotJSONFail) {
  FakeService fake;
  Client c = MustNew(fake.URL()).WithToken(Context(), "T0K");
  struct Case {
    std::string body, contentType, want;
  } cases[] = {
      {"<!DOCTYPE html>\r\n<html><body>Sign in</body></html>", "text/html; charset=utf-8",
       R"(content type "text/html; charset=utf-8"): "<!DOCTYPE html>")"},
      {"OK", "text/plain", R"(content type "text/plain"): "OK")"},
      {"", "", R"(content type ""): "")"},
      {"{\"result\":", "application/json", R"(content type "application/json"): "{\"result\":")"},
      // Control characters of the body cannot reach the terminal.
      {"\x1b[2Jgone", "text/plain", R"(content type "text/plain"): "\x1b[2Jgone")"},
      {std::string(199, 'x') + "\xc3\xa9" + "tail", "text/plain",
       R"(content type "text/plain"): ")" + std::string(199, 'x') + "\xc3\xa9\""},
  };
  for (const auto& cs : cases) {
    fake.On("GET", "/v1/users", Reply{200, cs.body, cs.contentType});
    auto answer = c.ListUsers();
    ASSERT_FALSE(answer.ok()) << cs.body;
    EXPECT_EQ(answer.error().Message(),
              "http GET users request failed: the answer is not JSON (status 200, " + cs.want);
    EXPECT_NE(As<NotJSONAnswer>(answer.error()), nullptr);
    // The status was fine and only the body was wrong, so the error must not pass for an ApiError.
    EXPECT_EQ(As<ApiError>(answer.error()), nullptr);
  }
  // JSON of another kind is said to be so.
  const std::pair<std::string, std::string> others[] = {
      {"[1,2,3]", R"(a JSON array, not an object (status 200, content type "application/json"): "[1,2,3]")"},
      {"\"text\"", R"(a JSON string, not an object (status 200, content type "application/json"): "\"text\"")"},
      {" 12\n", R"(a JSON number, not an object (status 200, content type "application/json"): " 12")"},
      {"null", R"(a JSON null, not an object (status 200, content type "application/json"): "null")"},
      {"true", R"(a JSON boolean, not an object (status 200, content type "application/json"): "true")"},
  };
  // Leading white space does not hide the kind of value: " 12\n" is a number, and its quoted text
  // keeps the space but stops at the line end.
  for (const auto& [body, want] : others) {
    fake.On("GET", "/v1/users", Reply{200, body, "application/json"});
    auto answer = c.ListUsers();
    ASSERT_FALSE(answer.ok()) << body;
    EXPECT_EQ(answer.error().Message(), "http GET users request failed: the answer is " + want);
    EXPECT_NE(As<NotAnObjectAnswer>(answer.error()), nullptr);
    EXPECT_EQ(As<NotJSONAnswer>(answer.error()), nullptr);
  }
  // Archives are not JSON, and routes that expect none read them as they are.
  fake.On("GET", "/v1/system-types/t", Reply{200, "\x1f\x8b", "application/gzip"});
  auto archive = c.DownloadSystemType("t");
  ASSERT_TRUE(archive.ok()) << archive.error().Message();
  EXPECT_EQ(*archive, "\x1f\x8b");
  fake.On("GET", "/v1/users", Reply{200, " {\"result\":[]}\n"});
  EXPECT_TRUE(c.ListUsers().ok());
}

TEST(Credentials, StayWithTheServiceOrigin) {
  FakeService service, other;
  // Another port of the same host is another origin.
  Reply away{302};
  // Both clients must reach the other server through this redirect: it is followed, but without
  // the credentials.
  away.headers = {{"Location", other.URL() + "/v1/users"}};
  service.On("GET", "/v1/users", away);
  // The control case: a redirect that stays on the same origin must keep the credentials.
  Reply within{302};
  within.headers = {{"Location", "/v1/users/b"}};
  service.On("GET", "/v1/users/a", within);
  service.On("GET", "/v1/users/b", Reply{200, "{}"});
  other.On("GET", "/v1/users", Reply{200, "{}"});
  Reply login{200, "{}"};
  login.headers = {{"Set-Cookie", "session=abc"}};
  service.On("POST", "/v1/session", login);

  Client token = MustNew(service.URL()).WithToken(Context(), "T0K");
  auto session = MustNew(service.URL()).WithUsernamePassword("bob", "pw");
  ASSERT_TRUE(session.ok()) << session.error().Message();
  // The order is relied on below: the token client's requests arrive first, so here[0] carries the
  // bearer token and here[1] the cookie.
  for (const Client& c : {token, *session}) {
    ASSERT_TRUE(c.ListUsers().ok());
    ASSERT_TRUE(c.GetUser("a").ok());
  }
  auto there = other.RequestsTo("GET", "/v1/users");
  ASSERT_EQ(there.size(), 2u);
  for (const auto& r : there) {
    EXPECT_FALSE(r.HasHeader("Authorization"));
    EXPECT_FALSE(r.HasHeader("Cookie"));
  }
  auto here = service.RequestsTo("GET", "/v1/users/b");
  ASSERT_EQ(here.size(), 2u);
  EXPECT_EQ(here[0].Header("Authorization"), "Bearer T0K");
  EXPECT_EQ(here[1].Header("Cookie"), "session=abc");

  // The REST builder's basic login is held to the same origin.
  rest::Rest r = rest::NewRest();
  // The HTTP client is built from the service's base URL, which gives it the origin to hold the
  // basic login to.
  r.WithAuthBasic("bob", "pw").WithClient(NewServiceHTTPClient(MustNew(service.URL()).BaseURL()));
  std::map<std::string, std::string> answer;
  r.WithUrl(service.URL(), {"v1", "users"}).WithMethod("GET").WithResponse(answer);
  Error restErr = r.Execute(Context());
  ASSERT_FALSE(restErr) << restErr.Message();
  ASSERT_EQ(other.RequestsTo("GET", "/v1/users").size(), 3u);
  EXPECT_FALSE(other.RequestsTo("GET", "/v1/users")[2].HasHeader("Authorization"));
  // The first hop did carry the header, which shows that it was dropped at the redirect and not
  // simply never set.
  EXPECT_TRUE(service.RequestsTo("GET", "/v1/users").back().HasHeader("Authorization"));
}

TEST(Credentials, NeverFollowHttpsToHttp) {
  nethttp::testing::TestCA ca;
  nethttp::testing::LoopbackServer tls(ca);
  FakeService plain;
  // The plain server has a good answer ready, so a client that followed the redirect would succeed
  // and fail this test.
  plain.On("GET", "/v1/users", Reply{200, "{}"});
  tls.server().Get("/v1/users", [&](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", plain.URL() + "/v1/users");
  });
  tls.Start();
  nethttp::CurlTransport::Options opts;
  // With the test CA accepted, the TLS handshake succeeds and the error can only come from the
  // redirect.
  opts.caPEM = ca.CAPEM();
  std::shared_ptr<nethttp::Transport> before = nethttp::DefaultTransport();
  nethttp::SetDefaultTransport(std::make_shared<nethttp::CurlTransport>(opts));
  auto answer = MustNew(tls.URL()).WithToken(Context(), "T0K").ListUsers();
  // Restored before the first ASSERT, since a failing ASSERT returns at once and would leave later
  // tests with this transport.
  nethttp::SetDefaultTransport(before);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().Message(), "http GET users request failed: Get \"" + plain.URL() +
                                          "/v1/users\": refusing to follow a redirect from https to http");
  EXPECT_TRUE(plain.Requests().empty());
}

TEST(Login, CookiesAreKeptAndSent) {
  FakeService fake;
  Reply ok{200, "{}"};
  // Four cookies arrive and three are kept: a backslash is not allowed in a cookie name.
  // Attributes such as Path are not sent back, while the quotes around "x y" are.
  ok.headers = {{"Set-Cookie", "session=abc123; Path=/; HttpOnly"}, {"Set-Cookie", "csrf=\"x y\"; Secure"},
                {"Set-Cookie", "other=v2"}, {"Set-Cookie", "bad\\name=1"}};
  // Login goes to the host's root even though the base URL ends in /api; the later session check
  // goes below /api.
  fake.On("POST", "/v1/session", ok);
  fake.On("GET", "/api/v1/session", Reply{401, ""});
  Client base = MustNew(fake.URL() + "/api");
  auto c = base.WithUsernamePassword("bob", "p<w>\"d");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_TRUE(c->Cookies().has_value());
  EXPECT_EQ(c->Cookies()->size(), 3u);
  auto login = fake.RequestsTo("POST", "/v1/session");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].body, "{\"user_id\":\"bob\",\"password\":\"p<w>\\\"d\"}\n");
  EXPECT_EQ(login[0].Header("Content-Type"), "application/json");

  Error err = c->Session();
  ASSERT_TRUE(err);
  // The same 401 reads "invalid token" for a token client; the text follows the kind of login.
  EXPECT_EQ(err.Message(), "http GET session request failed: invalid username/password");
  auto later = fake.RequestsTo("GET", "/api/v1/session");
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].Header("Cookie"), "session=abc123; csrf=\"x y\"; other=v2");
  EXPECT_FALSE(later[0].HasHeader("Authorization"));

  fake.On("POST", "/v1/session", Reply{401, "denied"});
  auto refused = base.WithUsernamePassword("bob", "bad");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "invalid username/password");
  // A refused login has a fixed text and ignores the body "denied", but other failures show the
  // body as it came.
  fake.On("POST", "/v1/session", Reply{500, "database down"});
  refused = base.WithUsernamePassword("bob", "bad");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "database down");
}

TEST(ApplyDebugMask, KindsAndMissingPaths) {
  std::string body = R"({"name":"n","secret":"s","n":5,"b":true,"o":{"k":1},"a":[1],"z":null})";
  // Each mask hints at the kind of value it hides. Even numbers and booleans turn into strings,
  // null stays null, and a path that is absent is skipped.
  EXPECT_EQ(applyDebugMask(body, {"secret", "n", "b", "o", "a", "z", "missing"}),
            R"({"name":"n","secret":"******","n":"0****0","b":"b****b","o":"{****}","a":"[****]","z":null})");
  EXPECT_EQ(applyDebugMask(body, {"missing"}), body);
  // Paths are applied in order: once "o" has become a string, "o.k" no longer exists and is
  // skipped.
  EXPECT_EQ(applyDebugMask(body, {"o", "o.k"}), R"({"name":"n","secret":"s","n":5,"b":true,"o":"{****}","a":[1],"z":null})");
  ::testing::internal::CaptureStderr();
  // A path that cannot be masked yields an empty text and a warning, so the unmasked body is not
  // returned.
  EXPECT_EQ(applyDebugMask(body, {"a.#"}), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Warning: unable to mask body at a.#");
}

TEST(DoRequest, TraceShowsMaskedBody) {
  FakeService fake;
  fake.On("PUT", "/v1/secrets/s1", Reply{200, "{}"});
  Client c = MustNew(fake.URL()).WithToken(Context(), "T0K");
  c.SetDebugLogging(true);
  std::map<std::string, std::string> secret{{"name", "n"}, {"secret", "hunter2"}};
  auto body = EncodeBody(secret);
  ASSERT_TRUE(body.ok());
  ::testing::internal::CaptureStdout();
  auto answer = c.Call("PUT", "secrets", "v1/secrets/s1", *body, {"secret"});
  std::string trace = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  // There are two line ends: one is the encoded body's own, the other ends the trace line.
  EXPECT_EQ(trace, "PUT " + fake.URL() + "/v1/secrets/s1 {\"name\":\"n\",\"secret\":\"******\"}\n\n");
  EXPECT_EQ(trace.find("hunter2"), std::string::npos);
  EXPECT_EQ(trace.find("T0K"), std::string::npos);
  auto reqs = fake.RequestsTo("PUT", "/v1/secrets/s1");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Tarqo-Log-Level"), "debug");
  // Only the printed copy is masked; the service receives the real value.
  EXPECT_EQ(reqs[0].body, "{\"name\":\"n\",\"secret\":\"hunter2\"}\n");

  ::testing::internal::CaptureStdout();
  // No reply is scripted for this path, so the call fails, yet its trace line is still printed.
  // Without a body it ends after the URL.
  ASSERT_TRUE(c.Call("GET", "secrets", "v1/nothing").error());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "GET " + fake.URL() + "/v1/nothing\n");
}

TEST(GlobalRest, UserAgentAndContentType) {
  // A fixed version, unlike a Client's user agent, which is built from BuildIdentity.
  EXPECT_EQ(GlobalRest().Headers.Get("User-Agent"), "tarqo-cli/0.13.4");
  EXPECT_EQ(GlobalRest().Headers.Get("Content-Type"), "application/json");
}

}  // namespace
}  // namespace tarqo::api
