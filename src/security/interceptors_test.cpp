/*
 * Checks the redaction, the recognisers and the rendered header values by exact text.
 */
#include "security/interceptors.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace tarqo::security {
namespace {

TEST(Interceptors, Redaction) {
  // "abc def" has no known scheme, so each word is a match of its own. A lone "Bearer" has no
  // blank after it, so the optional group stays empty and the word itself is masked.
  const std::pair<std::string, std::string> auth[] = {
      {"Bearer abc", "Bearer ***"},
      {"abc def", "*** ***"},
      {"tarqo-token   x.y", "tarqo-token   ***"},
      {"BASIC dXNlcjpw", "BASIC ***"},
      {"Bearer", "***"},
  };
  for (const auto& [in, want] : auth) EXPECT_EQ(Redact("Authorization", in), want) << in;
  EXPECT_EQ(Redact("Cookie", "a=1; gosessid=s3cr3t; b=2"), "a=1; gosessid=***; b=2");
  EXPECT_EQ(Redact("Accept", "text/plain"), "text/plain");
}

TEST(Interceptors, Recognisers) {
  std::string a, b;
  EXPECT_TRUE(re2::RE2::FullMatch("a/b/c", PathSplitPattern(), &a, &b));
  EXPECT_EQ(a, "a/b");
  EXPECT_EQ(b, "c");
  EXPECT_TRUE(re2::RE2::FullMatch("/v1/systems", VersionedPathPattern()));
  EXPECT_TRUE(re2::RE2::PartialMatch("tarqo-SESSION", SessionHeaderPattern()));
  std::string token;
  EXPECT_TRUE(re2::RE2::PartialMatch("tarqo-token  abc", TarqoTokenPattern(), &token));
  EXPECT_EQ(token, "abc");
  EXPECT_TRUE(re2::RE2::PartialMatch("bearer xyz", BearerPattern(), &token));
  EXPECT_EQ(token, "xyz");
  // The pattern is anchored at the end and the token takes no blanks, so a second word refuses the
  // value.
  EXPECT_FALSE(re2::RE2::PartialMatch("Bearer a b", BearerPattern()));
}

TEST(Interceptors, ContentSecurityPolicies) {
  EXPECT_EQ(PolicyA().size(), 14u);
  EXPECT_EQ(PolicyB().size(), 13u);
  const std::string& b = ContentSecurityPolicyB();
  // The directive without sources keeps its trailing blank; it sorts last here.
  EXPECT_EQ(b.substr(b.size() - 28), "; upgrade-insecure-requests ");
  for (const std::string& v : {ContentSecurityPolicyA(), b}) {
    EXPECT_LT(v.find("script-src 'self'"), v.find("script-src-elem"));
    // rfind from position 0 finds only a match at the start, so this is a prefix test.
    EXPECT_EQ(v.rfind("base-uri 'none'; connect-src 'self'", 0), 0u) << v;
  }
  EXPECT_EQ(RenderPolicy({{"b", {"x", "y"}}, {"a", {}}}), "a ; b x y");
  EXPECT_EQ(ReportTo(),
            "{\"endpoints\":[{\"url\":\"https://docs.orrim.com/_/csp\"}],\"group\":\"tarqo-csp\",\"max_age\":604800}");
}

}  // namespace
}  // namespace tarqo::security
