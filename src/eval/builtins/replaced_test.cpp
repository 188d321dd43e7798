/*
 * Checks the replaced built-ins (time.now_ns, io.jwt.decode_verify, opa.runtime and http.send) by
 * evaluating small queries and comparing the JSON of `x` or the error text. The tests put a
 * timestamp, a tenant, a resolver, a flag override or mocks into the context, and Eval hands that
 * context to the evaluator after registering the built-in table. The HTTPSend tests aim at a
 * loopback server and read back its request log, which tells a refused call from one that went
 * out. The HTTP client is process-wide, so a test that swaps it has to take its own out again.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "eval/builtins/builtins.h"
#include "eval/builtins/testing.h"
#include "features/flag.h"
#include "json/decode.h"
#include "net-egress-filters/filters.h"
#include "rego/builtins/builtins.h"
#include "rego/builtins/http_client.h"
#include "fakes/service.h"
#include "types/types.h"
#include "utils/sprintf.h"

namespace tarqo::eval {
namespace {

using ::testing::HasSubstr;
using testing::Eval;
using testing::Mocks;
using testing::RecordJSON;

// The start-up path: the table is changed as it is built (or at once when it
// already is), and only once whatever calls RegisterBuiltins afterwards; a
// second change would wrap the replaced built-ins around themselves.
TEST(RegisterBuiltinsOnFirstUse, ChangesTheTableOnce) {
  // The unary plus turns the lambda, which captures nothing, into a plain function pointer. The
  // callback runs only to report an error, so reaching it fails the test.
  RegisterBuiltinsOnFirstUse(+[](const Error& err) { FAIL() << err.Message(); });
  EXPECT_FALSE(RegisterBuiltins());
  // 1700000000 s and 5 ns make 1700000000 * 10^9 + 5. The trailing 5 also shows that the number
  // stays an integer: a double of this size could not hold it.
  EXPECT_EQ(Eval(WithTimestamp(Context(), Time::Unix(1700000000, 5)), "x := time.now_ns()"), "1700000000000000005");
  EXPECT_TRUE(rego::BuiltinRegistry::Global().Lookup("sql.send"));
}

// Both calls in one query give the same instant when the context carries a timestamp. Without one
// the answer comes from the clock.
TEST(TimeNowNs, AnswersTheEvaluationTimestamp) {
  const Time at = Time::Unix(1700000000, 123456789);
  const Context ctx = WithTimestamp(Context(), at);
  EXPECT_EQ(Eval(ctx, "x := [time.now_ns(), time.now_ns()]"), "[1700000000123456789,1700000000123456789]");
  // Taken before the evaluation, so a clock reading made during it cannot be smaller. An "error:
  // ..." answer makes std::stoll throw, which fails the test as well.
  const int64_t before = Time::Now().UnixNano();
  const std::string now = Eval(Context(), "x := time.now_ns()");
  EXPECT_GE(std::stoll(now), before);
  // A value of another type under the key is no timestamp.
  const Context wrong = WithValue(Context(), TimestampKey(), std::string("2024"));
  EXPECT_NE(Eval(wrong, "x := time.now_ns()"), "2024");
}

// Expiry is judged at the context's timestamp, at the clock when there is none, and at the "time"
// field when the policy gives one. `token` ends in "; ", so each check joins it as a second
// expression of the same query, and the final [0] picks the verdict out of the answer.
TEST(JWTDecodeVerify, ChecksTokensAtTheEvaluationTimestamp) {
  // A token that expired at 2000-01-01T00:00:00Z.
  const std::string token =
      R"(tok := io.jwt.encode_sign({"alg": "HS256"}, {"exp": 946684800}, {"kty": "oct", "k": "c2VjcmV0"}); )";
  // 1999-01-01T00:00:00Z, one year before the token's "exp" of 946684800.
  const Context in1999 = WithTimestamp(Context(), Time::Unix(915148800));
  EXPECT_EQ(Eval(in1999, token + R"(x := io.jwt.decode_verify(tok, {"secret": "secret"})[0])"), "true");
  // No timestamp in the context, so the present time applies and the token has long expired.
  EXPECT_EQ(Eval(Context(), token + R"(x := io.jwt.decode_verify(tok, {"secret": "secret"})[0])"), "false");
  // A time that the policy gives stays.
  EXPECT_EQ(Eval(in1999, token + R"(x := io.jwt.decode_verify(tok, {"secret": "secret", "time": 2e18})[0])"),
            "false");
  // An unsigned token never verifies.
  EXPECT_EQ(Eval(in1999, R"(x := io.jwt.decode_verify("eyJhbGciOiJub25lIn0.eyJzdWIiOiJ4In0.", {"secret": "s"}))"),
            "[false,{},{}]");
  // {"s"} is a Rego set, which JSON cannot express. The message is about that, although the token
  // is malformed too.
  EXPECT_THAT(Eval(in1999, R"(x := io.jwt.decode_verify("a.b.c", {"secret": {"s"}}))"), HasSubstr("has no JSON form"));
}

TEST(OpaRuntime, EmptyOrMocked) {
  EXPECT_EQ(Eval(Context(), "x := opa.runtime()"), "{}");
  // A mock entry without a "result" gives the same empty object as no mock at all.
  BuiltinMocks noResult = Mocks(R"({"opa.runtime": {}})");
  EXPECT_EQ(Eval(UseMocks(Context(), &noResult).ctx, "x := opa.runtime()"), "{}");
  BuiltinMocks m = Mocks(R"({"opa.runtime": {"result": {"env": {"HOME": "/h"}, "version": "1.0"}}})");
  EXPECT_EQ(Eval(UseMocks(Context(), &m).ctx, "x := opa.runtime().env.HOME"), R"("/h")");
}

// Names that only the test knows, all at the loopback address.
class Hosts : public egress::Resolver {
 public:
  // Only two names resolve here and any other is an error, so what a test reaches does not depend
  // on the machine's name service.
  Result<std::vector<egress::IPAddr>> LookupIP(const Context&, const std::string& host) const override {
    if (host == "orders.test" || host == "relay-server") return std::vector<egress::IPAddr>{*egress::ParseIP("127.0.0.1")};
    return Errorf("lookup %s: no such host", host);
  }
};

// GoogleTest builds a new fixture for each test, so every test starts with its own server and an
// empty request log.
class HTTPSend : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.On("GET", "/items", fakes::Reply(200, R"({"items": [1]})"));
    // Answers 302 and points at /items, which the server also serves, so a client that followed
    // the redirect would show up as one more request.
    fakes::Reply moved(302, "");
    moved.headers.emplace_back("Location", "/items");
    server_.On("GET", "/moved", moved);
  }

  // The loopback server reachable under the test's names: the filter
  // allows 127.0.0.1 here, and the engine dials only the approved address.
  Context Reachable(const std::string& tenant = "acme") const {
    Context ctx = egress::WithResolver(Context(), std::make_shared<Hosts>());
    ctx = features::WithOverride(ctx, "NET_EGRESS_ALLOW_CIDRS", *json::DecodeText(R"(["127.0.0.1/32"])"));
    // An empty tenant means that no tenant is put into the context, not that an empty one is.
    return tenant.empty() ? ctx : WithTenant(ctx, tenant);
  }

  // Uses the server's port with a host name from Hosts, whereas server_.URL() names the loopback
  // address itself.
  std::string URL(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(server_.Port()) + path;
  }

  // Gives the whole response object as JSON, or "error: " and the message when the built-in fails.
  std::string Send(const Context& ctx, const std::string& fields) const { return Eval(ctx, "x := http.send(" + fields + ")"); }

  fakes::FakeService server_;
};

// The same refusal takes two forms: with "raise_error": false it becomes a response object with a
// status code and an error, otherwise it fails the evaluation. Neither may touch the server, as
// the check at the end shows.
TEST_F(HTTPSend, RefusedDestinations) {
  const std::string url = server_.URL() + "/items";
  const Context ctx;  // loopback is refused by default
  EXPECT_EQ(Send(ctx, R"({"method": "GET", "url": ")" + url + R"(", "raise_error": false})"),
            R"({"error":{"code":"service_forbidden","message":"Forbidden: connection to \"127.0.0.1\" denied"},)"
            R"("status_code":403})");
  EXPECT_THAT(Send(ctx, R"({"method": "GET", "url": ")" + url + R"("})"),
              HasSubstr(R"(http.send: Forbidden: connection to "127.0.0.1" denied)"));
  EXPECT_THAT(Send(ctx, R"({"method": "GET", "url": ")" + url + R"(", "raise_error": "no"})"),
              HasSubstr("operand 1 must be boolean but got string"));
  // A host that does not resolve is an invalid parameter.
  EXPECT_EQ(Send(ctx, R"({"method": "GET", "url": "http://nowhere.invalid/", "raise_error": false})"),
            R"({"error":{"code":"invalid_parameter","message":"Invalid parameters: invalid host in url \"http://nowhere.invalid/\""},)"
            R"("status_code":400})");
  EXPECT_TRUE(server_.Requests().empty());
}

// The host resolves and its address is allowed, so each refusal comes from the request's own
// fields and not from the egress filter.
TEST_F(HTTPSend, RequestsThatNeverLeave) {
  const Context ctx = Reachable();
  const std::string url = URL("orders.test", "/items");
  // `fields` is the argument of http.send as Rego text, and `want` is a part of the expected
  // error.
  struct Case {
    std::string fields;
    std::string want;
  } cases[] = {
      {R"({"method": "GET"})", "operand 1 missing required request parameters(s): url"},
      {R"({"method": "GET", "url": 1})", "operand 1 must be string but got number"},
      {R"({"method": "GET", "url": ")" + url + R"(", "tls_ca_cert_file": "/etc/ssl/ca.pem"})",
       R"(request field "tls_ca_cert_file" is not allowed)"},
      {R"({"method": "GET", "url": ")" + url + R"(", "tls_client_key_env_variable": "HOME"})",
       R"(request field "tls_client_key_env_variable" is not allowed)"},
      {R"({"method": "GET", "url": ")" + url + R"(", "headers": "x"})", "operand 1 must be object but got string"},
      {R"({"method": "GET", "url": ")" + url + R"(", "headers": {1: "x"}})", "http.send: 1 header is not a string"},
      // A header that would end early and smuggle a request of its own.
      {R"({"method": "GET", "url": ")" + url +
           R"(", "headers": {"X-User": "bob\r\n\r\nGET /admin HTTP/1.1\r\nAuthorization: Bearer stolen"}})",
       R"(http.send: Get ")" + url + R"(": net/http: invalid header field value for "X-User")"},
      {R"({"method": "GET", "url": ")" + url + R"(", "headers": {"X-A\nB": "1"}})",
       R"(net/http: invalid header field name "X-A\nB")"},
  };
  for (const Case& c : cases) EXPECT_THAT(Send(ctx, c.fields), HasSubstr(c.want)) << c.fields;
  // One check after the loop covers all cases, since nothing clears the log in between.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(HTTPSend, ApprovedHostIsDialedAtItsApprovedAddress) {
  // orders.test exists only for the test's resolver: the request reaches the
  // server because the engine connects to the approved address.
  EXPECT_EQ(Eval(Reachable(), "x := http.send({\"method\": \"GET\", \"url\": \"" + URL("orders.test", "/items") +
                                  "\"}).body"),
            R"({"items":[1]})");
  // Redirects come back as they are.
  EXPECT_EQ(Eval(Reachable(), "x := http.send({\"method\": \"GET\", \"enable_redirect\": true, \"url\": \"" +
                                  URL("orders.test", "/moved") + "\"}).status_code"),
            "302");
  std::vector<fakes::RecordedRequest> got = server_.Requests();
  // Exactly two requests, /items and /moved: following the redirect would have added a third, even
  // with "enable_redirect" set.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].path, "/moved");
  // The context does carry the tenant "acme", but orders.test is not told when the policy does not
  // name the header.
  EXPECT_FALSE(got[0].HasHeader("Tarqo-Tenant"));
}

// For relay-server the context's tenant is sent whatever the policy writes. For orders.test it is
// sent only when the policy names the header, in any letter case, and then the policy's value is
// replaced.
TEST_F(HTTPSend, TenantHeader) {
  struct Case {
    std::string host;
    std::string tenant;
    std::string headers;
    std::string want;  // the header values the server saw, joined by ","
  } cases[] = {
      {"relay-server", "acme", "", "acme"},
      {"relay-server", "acme", R"(, "headers": {"TARQO-TENANT": "evil", "X-A": "1"})", "acme"},
      {"orders.test", "acme", R"(, "headers": {"tarqo-tenant": "evil"})", "acme"},
      {"orders.test", "acme", R"(, "headers": {"X-A": "1"})", "none"},
  };
  for (const Case& c : cases) {
    // Each case counts its own requests, so the log of the one before has to go.
    server_.ClearRequests();
    // `headers` is spliced in behind the closing quote of the URL, which is why the non-empty ones
    // begin with a comma.
    const std::string fields = R"({"method": "GET", "url": ")" + URL(c.host, "/items") + "\"" + c.headers + "}";
    EXPECT_EQ(Eval(Reachable(c.tenant), "x := http.send(" + fields + ").status_code"), "200") << fields;
    std::vector<fakes::RecordedRequest> got = server_.Requests();
    ASSERT_EQ(got.size(), 1u) << fields;
    std::string seen;
    auto [from, to] = got[0].headers.equal_range("tarqo-tenant");
    // Joins all values under the name, so a policy value sent beside the real one would read
    // "acme,evil" and fail.
    for (auto it = from; it != to; ++it) seen += (seen.empty() ? "" : ",") + it->second;
    EXPECT_EQ(got[0].HasHeader("Tarqo-Tenant") ? seen : "none", c.want) << fields;
    // Replacing the tenant must leave the policy's other headers as they were.
    if (c.headers.find("X-A") != std::string::npos) {
      EXPECT_EQ(got[0].Header("X-A"), "1");
    }
  }
}

// What the engine hands its client: the approved addresses as the pin, and
// an empty tenant as an empty header (which the loopback server drops).
class Recorder : public rego::HTTPSendClient {
 public:
  // Keeps a copy of the request and answers 200 without any network, so the test can look at what
  // the engine asked for.
  Result<rego::HTTPSendResponse> Do(const Context&, const rego::HTTPSendRequest& req) override {
    requests.push_back(req);
    return rego::HTTPSendResponse{200, "200 OK", {}, "{}"};
  }
  std::vector<rego::HTTPSendRequest> requests;
};

TEST_F(HTTPSend, EngineGetsThePinAndAnEmptyTenant) {
  auto recorder = std::make_shared<Recorder>();
  rego::SetHTTPSendClient(recorder);
  EXPECT_EQ(Eval(Reachable(""), "x := http.send({\"method\": \"GET\", \"url\": \"" + URL("relay-server", "/x") +
                                    "\"}).status_code"),
            "200");
  // Has to come before the ASSERT below, which returns from the test when it fails and would leave
  // the recorder installed for later tests.
  rego::SetHTTPSendClient(nullptr);
  ASSERT_EQ(recorder->requests.size(), 1u);
  const rego::HTTPSendRequest& req = recorder->requests[0];
  EXPECT_EQ(req.pin, "relay-server:" + std::to_string(server_.Port()) + ":127.0.0.1");
  std::vector<std::pair<std::string, std::string>> tenant;
  for (const auto& h : req.headers) {
    if (h.first == "Tarqo-Tenant") tenant.push_back(h);
  }
  // Comparing the whole list catches a missing header as well as a doubled one.
  EXPECT_EQ(tenant, (std::vector<std::pair<std::string, std::string>>{{"Tarqo-Tenant", ""}}));
}

// The mock is for the URL "x", so the call matches nothing. It gets a 404 answer instead of going
// out, and is listed under "unmocked" in the record of calls.
TEST_F(HTTPSend, MockedCallsNeverLeave) {
  BuiltinMocks m = Mocks(R"({"http.send": {"data": [{"url": "x", "method": "GET", "result": {"status_code": 200}}]}})");
  MockedContext mc = UseMocks(Context(), &m);
  EXPECT_EQ(Send(mc.ctx, R"({"method": "GET", "url": ")" + server_.URL() + R"(/items"})"),
            R"({"status":"404 Mock Not Found: GET )" + server_.URL() + R"(/items","status_code":404})");
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_THAT(RecordJSON(mc.calls), HasSubstr(R"("unmocked":[{"method":"GET","url":")" + server_.URL()));
}

}  // namespace
}  // namespace tarqo::eval
