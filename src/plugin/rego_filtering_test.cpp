/*
 * Drives the policy filter end to end against a local fake bundle service and checks both the
 * value it returns and the requests it sends. The fixture joins three parts: a fake HTTP server, a
 * token provider that records who asked, and a filter built from a two-key configuration. A test
 * registers replies for the bundle path, builds the filter, then applies it to JSON input.
 * Building the filter needs no reply, since the bundle is requested only when the filter is
 * applied. Results and errors are both turned into text, so most expectations are plain string
 * comparisons.
 */
#include "plugin/rego_filtering.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bundle/bundle.h"
#include "eval/builtins/builtins.h"
#include "fakes/service.h"
#include "json/decode.h"
#include "json/regoast/ast.h"
#include "nethttp/testing/stalling.h"
#include "rego/value/value.h"

namespace tarqo::plugin {
namespace {

using ::testing::HasSubstr;

// Dereferences the decode result without checking it, so pass only text known to be valid JSON.
json::Json J(std::string_view text) { return *json::DecodeText(text); }

// Hands out the tenant's token, or fails.
class Tokens : public security::TokenProvider {
 public:
  Result<security::Token> CheckToken(const Context&, const std::string&, const std::string&, const std::string&,
                                     bool) override {
    return Error::New("unused");
  }
  Result<std::string> DecodeTokenID(const Context&, const std::string&) override { return Error::New("unused"); }
  Result<std::pair<security::Token, std::string>> Get(const Context&, const std::string& tenant,
                                                      const std::string& id) override {
    // The request is recorded before the failure switch is looked at, so a refused call is
    // recorded as well.
    asked.push_back(tenant + " " + id);
    if (fail) return Error::New("token store down");
    return std::pair<security::Token, std::string>{security::Token(), "secret-token"};
  }
  Result<std::map<std::string, security::Token>> List(const Context&, const std::string&, const std::string&) override {
    return Error::New("unused");
  }
  Result<std::map<std::string, security::Token>> ListAll(const Context&, bool) override { return Error::New("unused"); }
  Result<std::string> New(const Context&, const std::string&, const security::Token&) override {
    return Error::New("unused");
  }
  Result<bool> Revoke(const Context&, const std::string&, const std::string&) override { return Error::New("unused"); }
  Result<std::vector<std::string>> RevokeAll(const Context&, const std::string&, const std::string&) override {
    return Error::New("unused");
  }
  Result<std::string> Update(const Context&, const std::string&, const std::string&,
                             const security::TokenUpdate&) override {
    return Error::New("unused");
  }
  std::vector<std::string> asked;
  bool fail = false;
};

// Collects what the bundle writer emits; each call appends, so a bundle written in several pieces
// still ends up as one string.
class StringWriter : public Writer {
 public:
  Error Write(std::string_view d) override {
    out.append(d);
    return Error();
  }
  std::string out;
};

// A filter bundle written by our own bundle writer.
std::string FilterBundle(const std::string& policy) {
  bundle::Bundle b;
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means the call
  // succeeded.
  EXPECT_FALSE(b.SetPolicy("filter/policy.rego", policy));
  StringWriter w;
  EXPECT_FALSE(b.WriteTo(w).second);
  return w.out;
}

// An empty etag adds no header at all rather than an empty one, which is what the test of
// unconditional requests relies on.
fakes::Reply BundleReply(const std::string& bytes, const std::string& etag) {
  fakes::Reply r(200, bytes, "application/gzip");
  if (!etag.empty()) r.headers.emplace_back("Etag", etag);
  return r;
}

// Sets both keys even when the values are empty. That differs from a bare Config, where the keys
// do not exist and building the filter fails with another error.
Config Filter(const std::string& filter, const std::string& query) {
  Config c;
  c.Set("policy_filter", json::File(json::String(filter)));
  c.Set("policy_query", json::File(json::String(query)));
  return c;
}

// The fixture's base URL ends in "/" and its filter "/systems/x/f" starts with one, yet the
// request has to arrive at this path without a doubled slash.
const char* kPath = "/v1/bundles/systems/x/f";
// Keeps the items greater than 1, so the fixture's default input [1, 2, 3] gives [2,3].
const std::string kPolicy = "package filter\n\nresult := [x | some x in input.items; x > 1]\n";

class RegoFilter : public ::testing::Test {
 protected:
  // A failed build is reported and gives null. The tests dereference the result directly, so they
  // depend on the build succeeding.
  std::unique_ptr<RegoFiltering> Make(const std::string& query = "data.filter.result", const std::string& tenant = "acme") {
    auto f = NewRegoFiltering(Filter("/systems/x/f", query), tenant, server.URL() + "/", tokens);
    EXPECT_TRUE(f.ok()) << f.error().Message();
    return f.ok() ? std::move(*f) : nullptr;
  }
  // Folds a failure into the returned text behind "error: ", so one string comparison covers
  // either outcome.
  std::string Apply(RegoFiltering& f, const std::string& input = R"({"items": [1, 2, 3]})") {
    auto out = f.Apply(Context(), J(input));
    return out.ok() ? out->MarshalJSON() : "error: " + out.error().Message();
  }
  std::string URL() const { return server.URL() + kPath; }

  fakes::FakeService server;
  // Shared with the filter, so a test can read what was asked, or switch on failure, after the
  // filter has been built.
  std::shared_ptr<Tokens> tokens = std::make_shared<Tokens>();
};

TEST_F(RegoFilter, DownloadsOnceAndThenAsksWhetherTheBundleChanged) {
  // The replies are served in order: the bundle with its etag first, then a 304 without a body.
  server.On("GET", kPath, std::vector<fakes::Reply>{BundleReply(FilterBundle(kPolicy), "\"e1\""), fakes::Reply(304, "")});
  auto f = Make();
  EXPECT_EQ(Apply(*f), "[2,3]");
  // The input is new but the bundle is not: the 304 makes the filter reuse the policy it has
  // prepared, which keeps 5 because 5 > 1.
  EXPECT_EQ(Apply(*f, R"({"items": [5]})"), "[5]");
  // Taken before the ApplyAST call below, so exactly the two Apply requests are counted.
  auto rec = server.RequestsTo("GET", kPath);
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_FALSE(rec[0].HasHeader("If-None-Match"));
  EXPECT_EQ(rec[0].Header("Authorization"), "Bearer secret-token");
  EXPECT_EQ(rec[0].Header("Tarqo-Tenant"), "acme");
  EXPECT_EQ(rec[1].Header("If-None-Match"), "\"e1\"");
  EXPECT_THAT(tokens->asked, ::testing::Each(std::string("acme access/tarqo/datasources")));

  // The engine form of the input gives the same answer.
  auto ast = f->ApplyAST(Context(), json::AST(J(R"({"items": [0, 7]})")));
  ASSERT_TRUE(ast.ok());
  EXPECT_EQ(ast->MarshalJSON(), "[7]");
}

TEST_F(RegoFilter, WithoutAnEtagEveryRequestIsUnconditional) {
  server.On("GET", kPath, BundleReply(FilterBundle(kPolicy), ""));
  auto f = Make("data.filter.result", "");
  EXPECT_EQ(Apply(*f), "[2,3]");
  EXPECT_EQ(Apply(*f), "[2,3]");
  auto rec = server.RequestsTo("GET", kPath);
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_FALSE(rec[1].HasHeader("If-None-Match"));
  EXPECT_FALSE(rec[0].HasHeader("Tarqo-Tenant"));
}

// One filter goes through all the failures. None of the replies ever yields a usable bundle, and
// the 304 step depends on that, so a successful Apply must not be put before it.
TEST_F(RegoFilter, Failures) {
  auto f = Make();
  // No reply has been registered for the bundle path yet.
  EXPECT_EQ(Apply(*f), "error: could not fetch policy \"" + URL() + "\" for filtering");

  server.On("GET", kPath, fakes::Reply(500, R"({"code": "internal_error", "message": "it broke"})"));
  EXPECT_THAT(Apply(*f), HasSubstr("error: an unexpected error occurred when fetching policy \"" + URL() +
                                   "\" for filtering: 500 Internal Server Error: "));

  server.On("GET", kPath, fakes::Reply(200, "not a bundle", "application/gzip"));
  EXPECT_THAT(Apply(*f), HasSubstr("error: could not read bundle \"" + URL() + "\": "));

  // An answer that inflates without end stops at the answer bound.
  server.On("GET", kPath, fakes::Reply::Streamed({std::string(size_t{1} << 16, '0'), -1, true}));
  // The streamed chunk is 65,536 zeros, so 4,096 of them make up the 256 MiB named in the message.
  EXPECT_EQ(Apply(*f), "error: could not read bundle \"" + URL() +
                           "\": the answer is larger than 256 MiB, the most the tool reads of one answer");

  // A 304 with nothing prepared yet cannot be answered.
  server.On("GET", kPath, fakes::Reply(304, ""));
  EXPECT_EQ(Apply(*f), "error: could not fetch policy \"" + URL() + "\" for filtering");

  // Switched on after the filter was built and used, which shows that the token is fetched again
  // for each Apply and not kept from an earlier one.
  tokens->fail = true;
  EXPECT_EQ(Apply(*f), "error: could not obtain a token: token store down");
}

// A bundle service that accepts and says nothing, or sends a little and then
// trickles, fails the filter at the HTTP layer's idle deadline.
TEST_F(RegoFilter, ASilentOrTricklingBundleServiceFailsTheFilter) {
  // The shortened deadline keeps the test quick and is the 200ms quoted in the expected message.
  nethttp::testing::ScopedDefaultIdle shortIdle(200 * Millisecond);
  for (const auto& stall : nethttp::testing::Stalls()) {
    SCOPED_TRACE(stall.name);
    nethttp::testing::StallingListener peer(stall.mode, stall.every);
    // Built directly and not through Make, because the requests must go to the stalling listener
    // instead of the fixture's server.
    auto f = NewRegoFiltering(Filter("/systems/x/f", "data.filter.result"), "acme", peer.URL() + "/", tokens);
    ASSERT_TRUE(f.ok());
    EXPECT_THAT(Apply(**f), HasSubstr("Get \"" + peer.URL(kPath) + "\": no data received for 200ms"));
  }
}

TEST_F(RegoFilter, OnlyExpressionsThatAreTheWholeQueryCount) {
  server.On("GET", kPath, BundleReply(FilterBundle(kPolicy), "\"e\""));
  // Two expressions joined by ";" leave no single expression that is the whole query, so the
  // answer is an empty list although each one alone would give [2,3].
  auto f = Make("data.filter.result; data.filter.result");
  EXPECT_EQ(Apply(*f), "[]");
}

TEST_F(RegoFilter, FilterPoliciesSendRequestsOnlyWhereTheEgressFilterAllows) {
  // The policy below calls http.send, so the builtins are registered before it is evaluated.
  ASSERT_FALSE(eval::RegisterBuiltins());
  // This would answer if it were reached, so the empty request list at the end shows that the call
  // was stopped before it was sent.
  server.On("GET", "/secret", fakes::Reply(200, "{}"));
  server.On("GET", kPath,
            BundleReply(FilterBundle("package filter\n\nresult := http.send({\"method\": \"GET\", \"url\": input.url, "
                                     "\"raise_error\": false}).error.message\n"),
                        "\"e\""));
  auto f = Make();
  // With raise_error false, http.send returns its failure inside the response, and the policy
  // picks out the message. The expected text is a JSON string, hence the escaped quotes.
  EXPECT_EQ(Apply(*f, R"({"url": ")" + server.URL() + R"(/secret"})"),
            R"("Forbidden: connection to \"127.0.0.1\" denied")");
  EXPECT_TRUE(server.RequestsTo("GET", "/secret").empty());
}

// The token provider may be null here because no filter is applied.
TEST(NewRegoFiltering, Settings) {
  auto none = NewRegoFiltering(Filter("", ""), "t", "http://b", nullptr);
  ASSERT_TRUE(none.ok());
  // Having no filter is a success with a null pointer, so callers must test the pointer as well as
  // ok().
  EXPECT_EQ(*none, nullptr);
  EXPECT_EQ(NewRegoFiltering(Filter("", "data.x"), "t", "http://b", nullptr).error().Message(),
            "both policy_filter and policy_query parameters must be set");
  EXPECT_EQ(NewRegoFiltering(Filter("f", ""), "t", "http://b", nullptr).error().Message(),
            "both policy_filter and policy_query parameters must be set");
  for (std::string bad : {"systems/../admin", "f?x=1", "f#top"}) {
    EXPECT_EQ(NewRegoFiltering(Filter(bad, "data.x"), "t", "http://b", nullptr).error().Message(),
              "invalid policy_filter \"" + bad + "\"")
        << bad;
  }
  EXPECT_EQ(NewRegoFiltering(Config(), "t", "", nullptr).error().Message(),
            "plugin: illegal datasource configuration access ('policy_filter' does not exist)");
}

}  // namespace
}  // namespace tarqo::plugin
