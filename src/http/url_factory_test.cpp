/*
 * Checks how a tenant URL factory turns a domain, an override and a tenant into addresses. Without
 * an override the tenant becomes the first label of the host and must be a valid DNS label; with
 * one, the override supplies host and path prefix and the tenant is not checked. Whole strings are
 * compared, so the handling of slashes, ports and a missing scheme is pinned exactly.
 */
#include "http/url_factory.h"

#include <gtest/gtest.h>

namespace tarqo::http {
namespace {

TEST(URLFactory, OverrideAndDomainForms) {
  struct Case {
    std::string domain, override_, tenant, route;
    std::string url, host, prefix;
    bool tls, saas;
  };
  const Case cases[] = {
      {"", "https://api.example.com/api/", "t1", "/a/b", "https://api.example.com/api/a/b", "api.example.com",
       "/api", true, false},
      {"", "http://localhost:8080", "t1", "/x", "http://localhost:8080/x", "localhost", "", false, false},
      {"", "https://h//", "t1", "/r", "https://h//r", "h", "/", true, false},
      {"example.net", "", "t1", "/data", "https://t1.example.net/data", "t1.example.net", "", true, true},
      {"", "", "t1", "/data", "https://t1.orrim.com/data", "t1.orrim.com", "", true, true},
      {"", "h.example:9/p", "t1", "/r", "h.example:9/p/r", "h.example", "/p", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.override_ + " " + c.domain);
    auto f = MakeTenantURLFactory(c.domain, c.override_);
    // The route is passed as an argument of "%s" rather than as the format, so its text is not
    // scanned for conversions.
    auto url = f->URL(c.tenant, "%s", c.route);
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(*url, c.url);
    auto host = f->Host(c.tenant);
    ASSERT_TRUE(host.ok());
    EXPECT_EQ(*host, c.host);
    EXPECT_EQ(f->PathPrefix(), c.prefix);
    EXPECT_EQ(f->RequireTLS(), c.tls);
    EXPECT_EQ(f->SaaS(), c.saas);
  }
}

TEST(URLFactory, TenantMustBeADNSLabel) {
  auto f = MakeTenantURLFactory("example.net", "");
  EXPECT_EQ(*f->URL("acme-1", "/v1/%s", "x"), "https://acme-1.example.net/v1/x");
  // The last entry has 64 letters, one more than the 63 a DNS label may hold; the others are
  // empty, start with a hyphen or contain a character no label may have.
  for (std::string bad : std::vector<std::string>{"", "evil.com/", "a.b", "-a", "a b", "attacker.net#", std::string(64, 'a')}) {
    auto url = f->URL(bad, "/r");
    ASSERT_FALSE(url.ok()) << bad;
    EXPECT_EQ(url.error().Message(), Sprintf("invalid tenant %q: not a DNS label", bad));
    EXPECT_FALSE(f->Host(bad).ok());
  }
  // With an override the tenant is not part of the address.
  EXPECT_EQ(*f->WithOverrideURL("https://o/")->URL("a.b", "/r"), "https://o/r");
}

TEST(URLFactory, WithOverrideURLKeepsTheOldOneWhenEmpty) {
  auto f = MakeTenantURLFactory("", "https://first/");
  EXPECT_EQ(*f->WithOverrideURL("")->URL("t", "/x"), "https://first/x");
  EXPECT_EQ(*f->WithOverrideURL("http://second")->URL("t", "/x"), "http://second/x");
  EXPECT_TRUE(MakeTenantURLFactory("", "")->WithOverrideURL("")->SaaS());
}

TEST(URLFactory, NewTenantURLFactoryFallsBackWhenSettingsAreMissing) {
  auto f = NewTenantURLFactory();
  EXPECT_TRUE(f->SaaS());
  EXPECT_EQ(*f->Host("t1"), "t1.orrim.com");
}

}  // namespace
}  // namespace tarqo::http
