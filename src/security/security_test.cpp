/*
 * Checks the request context helpers and the rules of tokens and secrets: which input NewToken
 * refuses, what counts as equal, and what their text and API forms show. Several token tests build
 * their values through Make, so they rest on NewToken accepting its arguments.
 */
#include "security/security.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "http/errors.h"
#include "security/providers.h"
#include "security/token.h"
#include "types/types.h"
#include "utils/ferrors/ferrors.h"

namespace tarqo::security {
namespace {

using apis::meta::v1::ObjectMeta;

TEST(Tenant, FromTheContext) {
  EXPECT_EQ(*Tenant(types::WithTenant(Background(), "acme")), "acme");
  // A tenant that is present but empty must fail just like an absent one.
  for (const Context& ctx : {Background(), types::WithTenant(Background(), "")}) {
    auto t = Tenant(ctx);
    ASSERT_FALSE(t.ok());
    const auto* e = As<http::HttpError>(t.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code(), "service_unauthorized");
    EXPECT_EQ(e->Status(), 401);
    EXPECT_EQ(e->Message(), "Unauthorized: Unable to identify the tenant");
    EXPECT_FALSE(e->Extra());
  }
  auto withContact = tenantImpl(Background(), "ops@example.com");
  const auto* e = As<http::HttpError>(withContact.error());
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->Extra());
  EXPECT_EQ(e->Extra().MarshalJSON(), "{\"contact\":\"ops@example.com\"}");
}

// Minimal caller with fixed answers; the context test needs only its identity as a pointer.
class FakePrincipal final : public Principal {
 public:
  json::Object Claims() const override { return json::NewObject(); }
  bool IsAuthenticated() const override { return authenticated; }
  std::string Name() const override { return "p"; }
  void SetAuthenticated(bool a) override { authenticated = a; }
  std::string String() const override { return "p"; }
  std::string Tenant() const override { return "t"; }
  ObjectMeta UpdateMetadata(ObjectMeta m) const override { return m; }
  std::string User() const override { return "u"; }
  bool authenticated = false;
};

TEST(Principal, FromTheContext) {
  EXPECT_EQ(GetPrincipal(Background()), nullptr);
  auto p = std::make_shared<FakePrincipal>();
  EXPECT_EQ(GetPrincipal(WithPrincipal(Background(), p)), p);
  // A value of another type under the same name must come back as null, not be read as a
  // principal.
  EXPECT_EQ(GetPrincipal(WithValue(Background(), ContextKey("principal"), 1)), nullptr);
}

TEST(NewToken, Checks) {
  struct Case {
    std::string id, ttl;
    int64_t uses;
    std::vector<std::string> regexes;
    std::string tenant, err;
  };
  // Some rows are wrong in more than one way and so fix the order of checks: the id before the
  // TTL, the TTL before the uses, the regexes before the tenant. An empty err marks the row that
  // must succeed.
  const Case cases[] = {
      {"", "", 0, {"a"}, "t", "Invalid token id"},
      {"id", "", -1, {"a"}, "t", "Invalid token TTL"},
      {"id", "1h", -1, {"a"}, "t", "Invalid token uses"},
      {"id", "1h", 0, {}, "", "regexes must be non-empty"},
      {"id", "1h", 0, {"a", ""}, "t", "Empty path regex: ''"},
      {"id", "1h", 0, {"("}, "t", "Invalid path regex: '('"},
      {"id", "1h", 0, {"a.*"}, "", "Invalid tenant"},
      {"id", "1h", 0, {"a.*", "(?P<n>b)"}, "t", ""},
  };
  for (const auto& c : cases) {
    auto t = NewToken(c.id, "d", c.ttl, c.uses, c.regexes, c.tenant, {});
    if (c.err.empty()) {
      ASSERT_TRUE(t.ok()) << t.error().Message();
      EXPECT_EQ(t->PathRegex().size(), 2u);
      EXPECT_FALSE(t->Internal());
      // Creation leaves the expiry unset even with a TTL of "1h".
      EXPECT_TRUE(t->Expires().IsZero());
    } else {
      ASSERT_FALSE(t.ok()) << c.err;
      EXPECT_EQ(t.error().Message(), c.err);
    }
  }
  TokenUpdate u;
  ASSERT_FALSE(u.SetRegexes({"x"}));
  EXPECT_EQ(u.Regexes->size(), 1u);
  // A refused pattern must leave the earlier list in place, still holding "x".
  EXPECT_TRUE(u.SetRegexes({"("}));
  EXPECT_EQ(u.Regexes->at(0)->pattern(), "x");
}

// The result is dereferenced unchecked, so the patterns must be valid and not empty.
Token Make(std::vector<std::string> patterns, ObjectMeta meta = {}) {
  return *NewToken("access/abc", "d", "1h", 2, patterns, "t", meta);
}

TEST(Token, Equal) {
  // Patterns compare without regard to order but with their counts: {a, a, b} and {a, b, b} share
  // size and distinct members, yet differ.
  EXPECT_TRUE(Make({"a", "b", "a"}).Equal(Background(), Make({"b", "a", "a"})));
  EXPECT_FALSE(Make({"a", "a", "b"}).Equal(Background(), Make({"a", "b", "b"})));
  EXPECT_FALSE(Make({"a"}).Equal(Background(), Make({"a", "a"})));
  Token x = Make({"a"}), y = Make({"a"});
  y.SetTTL("2h");
  y.SetExpires(Time::DateUTC(2030, 1, 1));
  y.SetExpiryAlertStatus(true);
  // TTL, expiry and alert status take no part in equality.
  EXPECT_TRUE(x.Equal(Background(), y));

  ObjectMeta m1, m2;
  m1.CreatedBy = m2.CreatedBy = "me";
  m1.CreatedAt = Time::DateUTC(2024, 1, 1);
  m2.CreatedAt = Time::DateUTC(2024, 2, 2);
  m2.LastModifiedAt = Time::DateUTC(2024, 3, 3);
  Token i1 = Make({"a"}, m1), i2 = Make({"a"}, m2);
  // Differing timestamps separate ordinary tokens; once both are internal, creation and
  // modification times are ignored, but CreatedBy still counts.
  EXPECT_FALSE(i1.Equal(Background(), i2));
  i1.SetInternal(true);
  i2.SetInternal(true);
  EXPECT_TRUE(i1.Equal(Background(), i2));
  // Neither token changed.
  EXPECT_EQ(i1.Metadata().CreatedAt, Time::DateUTC(2024, 1, 1));
  EXPECT_EQ(i2.Metadata().LastModifiedAt, Time::DateUTC(2024, 3, 3));
  m2.CreatedBy = "other";
  EXPECT_FALSE(i1.Equal(Background(), [&] {
    Token t = Make({"a"}, m2);
    t.SetInternal(true);
    return t;
  }()));
}

TEST(Token, TextAndAPIForm) {
  Token t = Make({"a/.*", "b"});
  EXPECT_EQ(t.String(), "Token{id=access/abc, description=d, ttl=1h, internal=false}");
  // The API id drops the "access/" prefix, and the unset expiry is left out.
  EXPECT_EQ(*json::Encode(t.ToApiToken()),
            "{\"id\":\"abc\",\"description\":\"d\",\"uses\":2,\"ttl\":\"1h\",\"allow_path_patterns\":[\"a/.*\",\"b\"],"
            "\"metadata\":{}}");
  Token plain = *NewToken("xyz", "", "1h", 0, {"a"}, "t", {});
  plain.SetExpires(Time::DateUTC(2030, 1, 2));
  auto api = plain.ToApiToken();
  EXPECT_EQ(api.Id, "xyz");
  // Zero uses are left out, whereas the empty description is kept.
  EXPECT_EQ(*json::Encode(api),
            "{\"id\":\"xyz\",\"description\":\"\",\"ttl\":\"1h\",\"expires\":\"2030-01-02T00:00:00Z\","
            "\"allow_path_patterns\":[\"a\"],\"metadata\":{}}");
}

TEST(Secret, Equal) {
  Secret a("id", "n", std::nullopt, "d", {}), b("id", "n", std::nullopt, "d", {});
  EXPECT_TRUE(a.Equal(b));
  // An absent third argument and an empty one make different secrets.
  Secret empty("id", "n", std::string(), "d", {});
  EXPECT_FALSE(a.Equal(empty));
  EXPECT_TRUE(empty.Equal(Secret("id", "n", std::string(), "d", {})));
  EXPECT_FALSE(empty.Equal(Secret("id", "n", std::string("x"), "d", {})));
  // The text form must give the id and not the hidden text.
  EXPECT_EQ(Secret("id", "n", std::string("hidden"), "d", {}).String(), "id");
}

}  // namespace
}  // namespace tarqo::security
