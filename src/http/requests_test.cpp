/*
 * Checks the built headers, the error texts, the shared download budget and the metric names. The
 * budget test runs real responses from a loopback server through the limited transport, so the
 * context, the round tripper and the reader are exercised together.
 */
#include "http/requests.h"

#include <gtest/gtest.h>

#include "log/log.h"
#include "metrics/metrics.h"
#include "nethttp/testing/loopback.h"
#include "types/types.h"
#include "utils/ferrors/ferrors.h"

namespace tarqo::http {
namespace {

using nethttp::testing::LoopbackServer;

TEST(NewRequest, StandardHeadersThenOptions) {
  Context ctx = log::WithLogLevel(types::WithRequestId(Background(), "req-1"), log::kDebug);
  // The null entry shows that absent options are skipped without ending the loop.
  auto req = NewRequest(ctx, "GET", "http://h/x", nullptr,
                        {WithTenant("t1"), nullptr, WithBearer("tok"), WithJSONContentType(),
                         WithHeader("Tarqo-Request-Id", "second"), WithHeader("X-Empty", "dropped"),
                         WithHeader("X-Empty")});
  ASSERT_TRUE(req.ok());
  // The context's id is set first and the option adds to it, so both stay, in that order.
  EXPECT_EQ(req->header.Values("Tarqo-Request-Id"), (std::vector<std::string>{"req-1", "second"}));
  EXPECT_EQ(req->header.Get("Tarqo-Log-Level"), "debug");
  EXPECT_EQ(req->header.Get("Tarqo-Tenant"), "t1");
  EXPECT_EQ(req->header.Get("Authorization"), "Bearer tok");
  EXPECT_EQ(req->header.Get("Content-Type"), "application/json; charset=utf-8");
  // The last option has no values and therefore replaces "dropped" with one empty entry.
  EXPECT_EQ(req->header.Values("X-Empty"), (std::vector<std::string>{""}));

  auto noId = NewRequest(Background(), "GET", "http://h/x");
  ASSERT_TRUE(noId.ok());
  EXPECT_FALSE(noId->header.Has("Tarqo-Request-Id"));
  EXPECT_FALSE(noId->header.Has("Tarqo-Log-Level"));
}

TEST(NewRequest, Failures) {
  auto bad = NewRequest(Background(), "GET", "http://a b/");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "create request 'GET http://a b/' failed: parse \"http://a b/\": invalid character \" \" in host name");
  // Counts runs of the second option, which must stay 0 because the first one's error ends the
  // building.
  int later = 0;
  auto opt = NewRequest(Background(), "GET", "http://h/", nullptr,
                        {[](nethttp::Request&) { return Error::New("no"); },
                         [&](nethttp::Request&) {
                           later++;
                           return Error();
                         }});
  ASSERT_FALSE(opt.ok());
  EXPECT_EQ(opt.error().Message(), "applying option failed: no");
  EXPECT_EQ(later, 0);
}

TEST(TransportLimit, BodiesOfOneContextShareTheBudget) {
  LoopbackServer srv;
  srv.server().Get("/six", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("123456", "application/octet-stream");
  });
  srv.server().Get("/five", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("12345", "application/octet-stream");
  });
  srv.server().Get("/eleven", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("12345678901", "application/octet-stream");
  });
  srv.Start();
  nethttp::Client client(NewLimitedRoundTripper(nethttp::DefaultTransport()));
  auto get = [&](const Context& ctx, const std::string& path) {
    auto req = NewRequest(ctx, "GET", srv.URL(path));
    EXPECT_TRUE(req.ok());
    auto resp = client.Do(*req);
    // Holds even for a body over the budget, since the limit shows up only in the ReadAll below.
    EXPECT_TRUE(resp.ok());
    auto body = nethttp::ReadAll(*(*resp)->body);
    ConsumeResponseBody(resp->get());
    return body;
  };

  Context ctx = WithTransportLimit(Background(), 10);
  auto first = get(ctx, "/six");
  EXPECT_FALSE(first.err);
  EXPECT_EQ(first.data, "123456");
  // A budget of 10 is stored as 11. The six bytes leave 5, and these five bring it to 0, which is
  // the used-up state, so the second body fails although it is small on its own.
  auto second = get(ctx, "/five");
  EXPECT_TRUE(Is(second.err, ErrMaxContentDownloadLimit()));

  auto over = get(WithTransportLimit(Background(), 10), "/eleven");
  EXPECT_TRUE(over.err.SameAs(ErrMaxContentDownloadLimit()));
  // Stored as 12, so eleven bytes leave 1 and the read passes; with 10 above, the same body
  // reaches 0 and fails.
  auto exact = get(WithTransportLimit(Background(), 11), "/eleven");
  EXPECT_FALSE(exact.err);

  // No budget in the context, or a value of another kind: no limit.
  EXPECT_EQ(get(Background(), "/eleven").data, "12345678901");
  // The key text matches but the stored value is an int, so the typed lookup gives null.
  EXPECT_EQ(TransportLimit(WithValue(Background(), ContextKey("transport-limit"), 5)), nullptr);
}

TEST(RequestMetrics, RegisteredOnce) {
  RegisterRequestMetrics();
  // The second call finds the families already built and registers nothing more.
  RegisterRequestMetrics();
  ObserveRequest("t1", "GET", "200", "/v1/x", 12);
  AddRequestInFlight("t1", 1);
  // Only presence is checked, as the registry is process-wide and may hold other families.
  std::set<std::string> names;
  for (const auto& fam : metrics::Registry().Collect()) names.insert(fam.name);
  EXPECT_TRUE(names.count("tarqo_orrim_http_requests_in_flight"));
  EXPECT_TRUE(names.count("tarqo_orrim_http_request_statuses"));
  EXPECT_TRUE(names.count("tarqo_orrim_http_request_durations_milliseconds"));
}

}  // namespace
}  // namespace tarqo::http
