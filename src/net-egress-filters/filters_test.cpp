#include "net-egress-filters/filters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "features/flag.h"
#include "features/table.h"
#include "http/errors.h"
#include "json/decode.h"
#include "log/log.h"
#include "utils/ferrors/ferrors.h"

namespace tarqo::egress {
namespace {

json::Json J(std::string_view text) {
  Result<json::Json> v = json::DecodeText(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Json();
}

// Answers from a fixed table and counts its lookups; never leaves the process.
class FakeResolver : public Resolver {
 public:
  explicit FakeResolver(std::map<std::string, std::vector<std::string>> hosts) : hosts_(std::move(hosts)) {}
  Result<std::vector<IPAddr>> LookupIP(const Context&, const std::string& host) const override {
    ++lookups;
    auto it = hosts_.find(host);
    if (it == hosts_.end()) return Errorf("lookup %s: no such host", host);
    std::vector<IPAddr> out;
    for (const std::string& a : it->second) out.push_back(*ParseIP(a));
    return out;
  }
  mutable std::atomic<int> lookups = 0;

 private:
  std::map<std::string, std::vector<std::string>> hosts_;
};

std::shared_ptr<FakeResolver> Hosts() {
  return std::make_shared<FakeResolver>(std::map<std::string, std::vector<std::string>>{
      {"public.example", {"93.184.216.34"}},
      {"github.com", {"140.82.112.3"}},
      {"mixed.example", {"93.184.216.34", "10.0.0.7"}},
      {"inner.example", {"10.0.0.7"}},
      {"metadata.example", {"93.184.216.34", "169.254.169.254"}},
      {"nat64.example", {"64:ff9b::a9fe:a9fe"}},
      {"sixtofour.example", {"2002:a00:1::1"}},
      {"v6.example", {"2001:db8::1"}},
  });
}

Context With(const Context& ctx, const char* flag, json::Json v) { return features::WithOverride(ctx, flag, std::move(v)); }

std::string Message(const Error& e) { return e ? e.Message() : "allowed"; }

TEST(Egress, Decisions) {
  auto resolver = Hosts();
  const Context base = WithResolver(Context(), resolver);
  const Context allow10 = With(base, "NET_EGRESS_ALLOW_CIDRS", J(R"(["10.1.0.0/16"])"));
  const Context allowMapped = With(base, "NET_EGRESS_ALLOW_CIDRS", J(R"(["10.0.0.0/8"])"));
  const Context allowAll = With(base, "NET_EGRESS_ALLOW_CIDRS", J(R"(["0.0.0.0/0","::/0"])"));
  const Context allowPublic = With(base, "NET_EGRESS_ALLOW_CIDRS", J(R"(["93.184.216.34"])"));
  const Context allowInner = With(base, "NET_EGRESS_ALLOW_CIDRS", J(R"(["10.0.0.0/24"])"));
  const Context noHostPatterns = With(base, "NET_EGRESS_BLOCK_HOSTNAMES", J(R"([])"));
  struct Case {
    const Context* ctx;
    const char* url;
    std::string want;
  };
  const std::string denied = "Forbidden: connection to ";
  const Case cases[] = {
      {&base, "https://10.1.2.3/x", denied + "\"10.1.2.3\" denied"},
      {&allow10, "https://10.1.2.3/x", "allowed"},
      {&allow10, "https://10.2.0.1/x", denied + "\"10.2.0.1\" denied"},
      {&base, "https://[::1]:8443/x", denied + "\"::1\" denied"},
      {&base, "http://169.254.169.254/latest/meta-data", denied + "\"169.254.169.254\" denied"},
      {&allowAll, "http://169.254.169.254/", denied + "\"169.254.169.254\" denied"},  // never allowed
      {&base, "http://[fe80::1%25eth0]/", denied + "\"fe80::1%eth0\" denied"},
      {&base, "http://0.0.0.0/", denied + "\"0.0.0.0\" denied"},
      {&allowAll, "http://[::]/", denied + "\"::\" denied"},
      {&base, "http://[::ffff:10.0.0.1]/", denied + "\"::ffff:10.0.0.1\" denied"},
      {&allowMapped, "http://[::ffff:10.0.0.1]/", "allowed"},  // judged as 10.0.0.1
      {&base, "http://[64:ff9b::7f00:1]/", denied + "\"64:ff9b::7f00:1\" denied"},
      {&base, "http://[::127.0.0.1]/", denied + "\"::127.0.0.1\" denied"},
      {&allowAll, "http://[::ffff:0:a9fe:a9fe]/", denied + "\"::ffff:0:a9fe:a9fe\" denied"},
      {&base, "http://nat64.example/", denied + "\"nat64.example\" denied"},
      {&base, "http://sixtofour.example/", denied + "\"sixtofour.example\" denied"},
      {&base, "http://100.64.1.1/", denied + "\"100.64.1.1\" denied"},
      {&base, "https://public.example/path", "allowed"},
      {&base, "https://v6.example/path", "allowed"},
      {&base, "https://mixed.example/", denied + "\"mixed.example\" denied"},
      {&allowPublic, "https://mixed.example/", "allowed"},
      {&allowInner, "https://mixed.example/", "allowed"},
      {&base, "https://metadata.example/", denied + "\"metadata.example\" denied"},
      {&base, "https://localhost:8080/", denied + "\"localhost\" denied"},
      {&base, "https://tarqo-relay/v1/x", "allowed"},  // allowed by name, not resolved
      {&base, "git@github.com:owner/repo.git", "allowed"},
      {&base, "git@10.0.0.1:owner/repo.git", denied + "\"10.0.0.1\" denied"},
      {&base, "https://nowhere.example/", "Invalid parameters: invalid host in url \"https://nowhere.example/\""},
      {&base, "user@host:repository",
       "Invalid parameters: url \"user@host:repository\": parse \"user@host:repository\": first path segment in URL "
       "cannot contain colon"},
      {&base, "host:8080", "Invalid parameters: host in url \"host:8080\" is empty"},
      {&base, "", "Invalid parameters: host in url \"\" is empty"},
      {&base, "/a/path", "Invalid parameters: host in url \"/a/path\" is empty"},
      {&noHostPatterns, "https://127.0.0.1/", denied + "\"127.0.0.1\" denied"},
  };
  for (const Case& c : cases) EXPECT_EQ(Message(CheckFromFeatureFlags(*c.ctx, c.url)), c.want) << c.url;
}

// A URL's password stays out of every error of the check.
TEST(Egress, ErrorsNeverShowAPassword) {
  const Context base = WithResolver(Context(), Hosts());
  struct Case {
    const char* url;
    std::string want;
  } cases[] = {
      {"http://bob:PW@nonexistent.invalid/x.git",
       "Invalid parameters: invalid host in url \"http://bob:xxxxx@nonexistent.invalid/x.git\""},
      {"ssh://bob:PW@nonexistent.invalid/x.git",
       "Invalid parameters: invalid host in url \"ssh://bob:xxxxx@nonexistent.invalid/x.git\""},
      {"http://bob:PW@/x.git", "Invalid parameters: host in url \"http://bob:xxxxx@/x.git\" is empty"},
      {"http://bob:PW@ho st/x.git",
       "Invalid parameters: url \"http://bob:xxxxx@ho st/x.git\": parse \"http://bob:xxxxx@ho st/x.git\": invalid "
       "character \" \" in host name"},
  };
  for (const Case& c : cases) {
    const std::string got = Message(CheckFromFeatureFlags(base, c.url));
    EXPECT_EQ(got, c.want) << c.url;
    EXPECT_EQ(got.find("PW"), std::string::npos) << got;
  }
}

TEST(Egress, ErrorsCarryTheirStatus) {
  const Context ctx = WithResolver(Context(), Hosts());
  Error e = CheckFromFeatureFlags(ctx, "https://10.1.2.3/");
  ASSERT_TRUE(As<http::HttpError>(e));
  EXPECT_EQ(As<http::HttpError>(e)->Status(), 403);
  EXPECT_EQ(As<http::HttpError>(e)->Code(), "service_forbidden");
  EXPECT_TRUE(http::CheckErrorForStatus(e, 403));
  e = CheckFromFeatureFlags(ctx, "");
  ASSERT_TRUE(As<http::HttpError>(e));
  EXPECT_EQ(As<http::HttpError>(e)->Status(), 400);
  EXPECT_EQ(As<http::HttpError>(e)->Code(), "invalid_parameter");
  EXPECT_EQ(As<http::HttpError>(e)->Message(), "Invalid parameters: host in url \"\" is empty");
}

// A name that does not resolve is logged at debug level with the resolver's
// error, through the process logger.
TEST(Egress, LookupFailureLogsDebugLine) {
  struct Lines : log::Writer {
    Error Write(std::string_view line) override {
      lines.emplace_back(line);
      return Error();
    }
    std::vector<std::string> lines;
  };
  auto lines = std::make_shared<Lines>();
  log::SetWriter(lines);
  const Context base = WithResolver(Context(), Hosts());
  EXPECT_TRUE(CheckFromFeatureFlags(base, "https://nowhere.example/"));
  EXPECT_TRUE(lines->lines.empty());  // debug lines are off at the process level
  EXPECT_TRUE(CheckFromFeatureFlags(log::WithLogLevel(base, log::kDebug), "https://nowhere.example/"));
  log::SetWriter(log::StderrWriter());
  ASSERT_EQ(lines->lines.size(), 1u);
  const std::string& l = lines->lines[0];
  EXPECT_EQ(l.rfind(R"({"level":"debug","error":"lookup nowhere.example: no such host",)", 0), 0u) << l;
  EXPECT_NE(l.find(R"("message":"error looking up host nowhere.example")"), std::string::npos) << l;
}

TEST(Egress, NameResolvingToRefusedAddressWithSystemResolver) {
  // No name pattern stands in the way: the loopback answer refuses it.
  const Context ctx = With(Context(), "NET_EGRESS_BLOCK_HOSTNAMES", J(R"([])"));
  EXPECT_EQ(Message(CheckFromFeatureFlags(ctx, "http://localhost:1/")), "Forbidden: connection to \"localhost\" denied");
  const Context allowed = With(ctx, "NET_EGRESS_ALLOW_CIDRS", J(R"(["127.0.0.0/8","::1"])"));
  Result<Approval> ap = ApproveFromFeatureFlags(allowed, "http://localhost:1/");
  ASSERT_TRUE(ap.ok()) << ap.error().Message();
  ASSERT_FALSE(ap->addresses.empty());
  for (const IPAddr& a : ap->addresses) EXPECT_TRUE(a.IsLoopback()) << a.String();
}

TEST(Egress, ApprovalPinsWhatPassed) {
  auto resolver = Hosts();
  const Context base = WithResolver(Context(), resolver);
  Result<Approval> ap =
      ApproveFromFeatureFlags(With(base, "NET_EGRESS_ALLOW_CIDRS", J(R"(["93.184.216.34"])")),
                              "https://mixed.example/x");
  ASSERT_TRUE(ap.ok());
  ASSERT_EQ(ap->addresses.size(), 1u);  // the private address is not pinned
  EXPECT_EQ(ap->CurlResolveEntry(), "mixed.example:443:93.184.216.34");

  ap = ApproveFromFeatureFlags(base, "http://v6.example:8080/");
  ASSERT_TRUE(ap.ok());
  EXPECT_EQ(ap->CurlResolveEntry(), "v6.example:8080:[2001:db8::1]");

  const int before = resolver->lookups;
  ap = ApproveFromFeatureFlags(base, "https://tarqo-relay/");
  ASSERT_TRUE(ap.ok());
  EXPECT_FALSE(ap->Pinned());
  EXPECT_EQ(resolver->lookups, before);  // allowed by name: nothing resolved
  EXPECT_EQ(Message(CheckFromFeatureFlags(base, "https://localhost/")), "Forbidden: connection to \"localhost\" denied");
  EXPECT_EQ(resolver->lookups, before);
}

TEST(Egress, SwitchedOff) {
  const Context off = With(Context(), "DISABLE_NET_EGRESS_CHECK", json::Bool(true));
  EXPECT_FALSE(CheckFromFeatureFlags(off, "not a url at all"));
  EXPECT_FALSE(CheckFromFeatureFlags(off, "https://10.0.0.1/"));
  Result<Approval> ap = ApproveFromFeatureFlags(off, "https://10.0.0.1/");
  ASSERT_TRUE(ap.ok());
  EXPECT_FALSE(ap->Pinned());
  // The filter set is built first, so a broken list still fails.
  const Context broken = With(off, "NET_EGRESS_BLOCK_HOSTNAMES", J(R"(["("])"));
  Error e = CheckFromFeatureFlags(broken, "https://x/");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("compiling of regexp \"(\" failed: ", 0), 0u) << e.Message();
}

TEST(Egress, BuildingSets) {
  auto f = New();
  Error e = f->AddCIDRs({"10.0.0.1", "fd00::1", " 192.168.0.0/16 "});
  EXPECT_FALSE(e);
  e = f->AddCIDRs({"1.2.3.0/24", "10.0.0.0/33"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "parsing of CIDR \"10.0.0.0/33\" failed: invalid CIDR address: 10.0.0.0/33");
  e = f->AddHosts({"^ok$", " ( "});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "compiling of regexp \"(\" failed: error parsing regexp: missing closing ): `(`");

  // Nothing of a failed call is kept: 1.2.3.4 is public and allowed.
  const Context ctx = WithResolver(Context(), Hosts());
  EXPECT_FALSE(f->Check(ctx, "https://1.2.3.4/"));
  EXPECT_TRUE(f->Check(ctx, "https://10.0.0.1/"));

  // Patterns match anywhere in the host; a blank one matches every host.
  auto g = New();
  ASSERT_FALSE(g->AddHosts({"evil"}));
  EXPECT_TRUE(g->Check(ctx, "https://not-evil.example/"));
  auto allowAny = New();
  ASSERT_FALSE(allowAny->AddAllowedHosts({"  "}));
  EXPECT_FALSE(allowAny->Check(ctx, "https://10.0.0.1/"));
  auto blockAny = New();
  ASSERT_FALSE(blockAny->AddHosts({""}));
  EXPECT_TRUE(blockAny->Check(ctx, "https://public.example/"));
}

TEST(Egress, CacheByFlagValues) {
  const Context a;
  const Context b = With(a, "NET_EGRESS_ALLOW_CIDRS", J(R"(["10.9.0.0/16"])"));
  Result<std::shared_ptr<const NetEgressFilters>> s1 = GetFromFeatureFlags(a);
  Result<std::shared_ptr<const NetEgressFilters>> s2 = GetFromFeatureFlags(Context());
  Result<std::shared_ptr<const NetEgressFilters>> s3 = GetFromFeatureFlags(b);
  ASSERT_TRUE(s1.ok() && s2.ok() && s3.ok());
  EXPECT_EQ(s1->get(), s2->get());
  EXPECT_NE(s1->get(), s3->get());

  const Context bad = With(a, "NET_EGRESS_BLOCK_CIDRS", json::String("10.0.0.0/8"));
  Result<std::shared_ptr<const NetEgressFilters>> s4 = GetFromFeatureFlags(bad);
  ASSERT_FALSE(s4.ok());
  EXPECT_EQ(s4.error().Message().rfind("unmarshalling of NET_EGRESS_BLOCK_CIDRS failed: ", 0), 0u);
}

}  // namespace
}  // namespace tarqo::egress
