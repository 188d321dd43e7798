#include "utils/rest/rest.h"

#include <gtest/gtest.h>

#include <mutex>

#include "apis/meta/v1/meta.h"
#include "json/decode.h"
#include "nethttp/curl_transport.h"
#include "nethttp/testing/loopback.h"
#include "nethttp/testing/stalling.h"
#include "types/types.h"
#include "utils/build_info.h"
#include "utils/ferrors/ferrors.h"

namespace tarqo::rest {
namespace {

using nethttp::testing::LoopbackServer;
using nethttp::testing::TestCA;

TEST(Rest, UserAgents) {
  struct Case {
    std::string name, version;
    std::vector<std::string> extras;
    std::string want;
  };
  const Case cases[] = {
      {"cli", "0.13.4", {}, "tarqo-cli/0.13.4"},
      {"", "", {}, "tarqo"},
      {"", "1.2", {}, "tarqo/1.2"},
      {"", "", {"sha: abc"}, "tarqo(sha: abc)"},
      {"link", "2", {"a", "b"}, "tarqo-link/2(a, b)"},
  };
  for (const auto& c : cases) {
    Rest r = NewRest();
    r.WithUserAgent(c.name, c.version, c.extras);
    EXPECT_EQ(r.Headers.Get("User-Agent"), c.want);
  }
  EXPECT_EQ(NewRest().Headers.Get("User-Agent"),
            "tarqo" + (Release().empty() ? "" : "/" + std::string(Release())) + "(sha: " + BuildIdentity() + ")");
}

TEST(Rest, AuthorizationHeaders) {
  Rest r = NewRest();
  r.WithAuthBasic("user", "");
  EXPECT_EQ(r.Headers.Get("Authorization"), "Basic dXNlcjo=");
  r.WithAuthBasic("Aladdin", "open sesame");
  EXPECT_EQ(r.Headers.Get("Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  r.WithAuthBearerToken("t");
  EXPECT_EQ(r.Headers.Values("Authorization"), (std::vector<std::string>{"Bearer t"}));
}

class RestServer : public ::testing::Test {
 protected:
  void SetUp() override {
    srv.server().Get("/v1/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("{\"code\":\"resource_not_found\",\"message\":\"Resource not found: x\"}", "application/json");
    });
    srv.server().Get("/v1/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    srv.server().Post("/v1/echo", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      seen = req;
      res.set_content("{\"got\":" + req.body + "}", "application/json");
    });
    srv.server().Get("/v1/trailing", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"version\":\"2\"} and more", "application/json");
    });
    srv.server().Get("/v1/eleven", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("12345678901", "application/octet-stream");
    });
    srv.Start();
  }
  LoopbackServer srv;
  std::mutex mu;
  httplib::Request seen;
};

TEST_F(RestServer, FailuresAreDecodedIntoTheFailureValue) {
  apis::meta::v1::ErrorResponse failure;
  Rest r = NewRest();
  r.WithUrl(srv.URL("/"), {"v1", "missing"}).WithFailure(failure);
  Error err = r.Execute(Background());
  EXPECT_EQ(err.Message(), "server responded with status code 404");
  EXPECT_EQ(r.Code, 404);
  EXPECT_EQ(failure.Code, "resource_not_found");
  EXPECT_EQ(failure.Message, "Resource not found: x");
  EXPECT_EQ(r.HTTPResponse->status, "404 Not Found");

  r.WithDoNotFailOnNon2xx();
  EXPECT_FALSE(r.Execute(Background()));
  EXPECT_EQ(r.Code, 404);
}

TEST_F(RestServer, EmptyReplyWithAResponseToFill) {
  json::Json response;
  Rest r = NewRest();
  r.WithUrl(srv.URL("/v1/empty")).WithResponse(response);
  Error err = r.Execute(Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unable to unmarshal response body: json: decode error: EOF");
  // One value is read; what follows it is not looked at.
  json::Json version;
  Rest trailing = NewRest();
  trailing.WithUrl(srv.URL("/v1/trailing")).WithResponse(version);
  ASSERT_FALSE(trailing.Execute(Background()));
  EXPECT_EQ(version.MarshalJSON(), "{\"version\":\"2\"}");
  Rest none = NewRest();
  none.WithUrl(srv.URL("/v1/empty"));
  EXPECT_FALSE(none.Execute(Background()));
}

TEST_F(RestServer, SendsTheRequestValueAndTheStandardHeaders) {
  json::Json request = *json::DecodeText("{\"name\":\"s1\"}");
  json::Json response;
  Context ctx = types::WithTenant(types::WithRequestId(Background(), "rid"), "acme");
  Rest r = NewRest();
  r.WithUrl(srv.URL("/v1/echo?dropped=1"))
      .WithMethod("POST")
      .WithContentType("application/json")
      .WithRequest(request)
      .WithResponse(response)
      .WithTarqoHeaders();
  r.Queries.Add("b", "2");
  r.Queries.Add("a", "x y");
  ASSERT_FALSE(r.Execute(ctx));
  EXPECT_EQ(response.MarshalJSON(), "{\"got\":{\"name\":\"s1\"}}");
  EXPECT_EQ(r.Body, "{\"got\":{\"name\":\"s1\"}\n}");
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.target, "/v1/echo?a=x+y&b=2");
  EXPECT_EQ(seen.get_header_value("Tarqo-Tenant"), "acme");
  EXPECT_EQ(seen.get_header_value("Tarqo-Request-Id"), "rid");
  EXPECT_EQ(seen.get_header_value("Content-Type"), "application/json");
  // The JSON parser's encoding ends with a newline.
  EXPECT_EQ(seen.body, "{\"name\":\"s1\"}\n");
}

TEST_F(RestServer, TheBudgetErrorPassesUnwrapped) {
  Rest r = NewRest();
  r.WithUrl(srv.URL("/v1/eleven")).WithLimit(10);
  Error err = r.Execute(Background());
  EXPECT_TRUE(err.SameAs(http::ErrMaxContentDownloadLimit()));
  EXPECT_EQ(r.Body, "12345678901");
  EXPECT_EQ(r.Code, 200);
  r.WithLimit(11);
  EXPECT_FALSE(r.Execute(Background()));
}

TEST(Rest, SetTarqoHeadersKeepsPresentValues) {
  nethttp::Header h;
  h.Set("Tarqo-Tenant", "");
  Rest::SetTarqoHeaders(types::WithTenant(types::WithRequestId(Background(), "r"), "t"), h);
  EXPECT_EQ(h.Values("Tarqo-Tenant"), (std::vector<std::string>{""}));
  EXPECT_EQ(h.Get("Tarqo-Request-Id"), "r");
}

TEST(Rest, CloneCopiesSettingsAndGivesItsOwnBudget) {
  json::Json resp;
  Rest src = NewRest();
  src.WithUrl("https://h/v1/", {"x/"}).WithMethod("PUT").WithResponse(resp).WithTarqoHeaders().WithLimit(10);
  src.WithUserAgent("cli", "0.13.4");
  src.Queries.Add("q", "1");
  ASSERT_TRUE(src.Limiter->Acquire(4));
  Rest c = src.Clone();
  EXPECT_EQ(c.Url, "https://h/v1/x/");
  EXPECT_EQ(c.Method, "PUT");
  EXPECT_EQ(c.Headers.Get("User-Agent"), "tarqo-cli/0.13.4");
  EXPECT_TRUE(c.AddTarqoHeaders);
  EXPECT_EQ(c.Response.Address(), &resp);
  EXPECT_NE(c.Limiter, src.Limiter);
  EXPECT_EQ(c.Limiter->N(), src.Limiter->N());
  EXPECT_EQ(c.Queries.Get("q"), "1");
}

TEST(Rest, BadAddressesFailAtExecute) {
  Rest r = NewRest();
  r.WithUrl("http://a b/");
  Error err = r.Execute(Background());
  EXPECT_EQ(err.Message().rfind("unable to construct http request: ", 0), 0u) << err.Message();
  r.WithUrl("http://127.0.0.1:1/");
  err = r.Execute(Background());
  EXPECT_EQ(err.Message().rfind("unable to submit http request: Get \"http://127.0.0.1:1/\": ", 0), 0u)
      << err.Message();
}

TEST(Rest, OverTLS) {
  TestCA ca;
  LoopbackServer srv(ca);
  srv.server().Get("/v1/system/version", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"version\":\"1\"}", "application/json");
  });
  srv.Start();
  nethttp::CurlTransport::Options opts;
  opts.caPEM = ca.CAPEM();
  json::Json version;
  Rest r = NewRest();
  r.WithClient(std::make_shared<nethttp::Client>(std::make_shared<nethttp::CurlTransport>(opts)))
      .WithUrl(srv.URL("/"), {"v1/system/version"})
      .WithResponse(version);
  ASSERT_FALSE(r.Execute(Background()));
  EXPECT_EQ(version.MarshalJSON(), "{\"version\":\"1\"}");
}

// A server that accepts and says nothing, or sends a little and then
// trickles, ends the call at the HTTP layer's idle deadline, with an error
// naming the request.
TEST(Rest, ASilentOrTricklingServerEndsTheCall) {
  nethttp::testing::ScopedDefaultIdle shortIdle(200 * Millisecond);
  for (const auto& stall : nethttp::testing::Stalls()) {
    SCOPED_TRACE(stall.name);
    nethttp::testing::StallingListener peer(stall.mode, stall.every);
    json::Json answer;
    Rest r = NewRest();
    r.WithUrl(peer.URL(), {"v1", "system", "version"}).WithResponse(answer);
    Error err = r.Execute(Background());
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("Get \"" + peer.URL("/v1/system/version") + "\": no data received for 200ms"),
              std::string::npos)
        << err.Message();
  }
}

}  // namespace
}  // namespace tarqo::rest
