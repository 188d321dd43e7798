/*
 * Runs ParseURL over a table of inputs, then looks at the port and the scheme in a second test.
 * Each row carries one text with two uses: when the row must fail it is compared with the whole
 * error message, otherwise with Hostname(). An empty text in a passing row therefore means that
 * the URL parses but names no host.
 */
#include "net-egress-filters/url_parse.h"

#include <gtest/gtest.h>

namespace tarqo::egress {
namespace {

// Expected texts are what Go's net/url.Parse gives for the same input.
TEST(ParseURL, HostsAndErrors) {
  struct Case {
    std::string in;
    std::string hostname;  // or the error text
    bool fails;
  };
  // "host:8080" passes without a host because "host" is read as a scheme, while the "@" in
  // "user@host:repository" rules a scheme out and leaves a colon in the first path segment. "%41"
  // fails but "%C3%A9" passes, as a host may escape only non-ASCII bytes this way.
  const Case cases[] = {
      {"user@host:repository", R"(parse "user@host:repository": first path segment in URL cannot contain colon)", true},
      {"host:8080", "", false},
      {"", "", false},
      {"/bare/path", "", false},
      {"https://h:443/x", "h", false},
      {"https://[::1]:8443/x", "::1", false},
      {"http://[fe80::1%25en0]/", "fe80::1%en0", false},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)", true},
      {"http://h:x/", R"(parse "http://h:x/": invalid port ":x" after host)", true},
      {"http://%zz/", R"(parse "http://%zz/": invalid URL escape "%zz")", true},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")", true},
      {"http://h/#%zz", R"(parse "http://h/#%zz": invalid URL escape "%zz")", true},
      {"http://us er@h/", R"(parse "http://us er@h/": net/url: invalid userinfo)", true},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)", true},
      {"http://h\n/", R"(parse "http://h\n/": net/url: invalid control character in URL)", true},
      {"https://[::1]x/", R"(parse "https://[::1]x/": invalid port "x" after host)", true},
      {":x", R"(parse ":x": missing protocol scheme)", true},
      {"http://h:/", "h", false},
      {"mailto:a@b", "", false},
      {"//host/x", "host", false},
      {"///host/x", "", false},
      {"http://%41/", R"(parse "http://%41/": invalid URL escape "%41")", true},
      {"http://h%C3%A9/", "h\xc3\xa9", false},
      {"http://u:p@h:1/?q#f", "h", false},
      {"HTTPS://Example.COM/", "Example.COM", false},
  };
  for (const Case& c : cases) {
    Result<ParsedURL> r = ParseURL(c.in);
    if (c.fails) {
      // A wrong outcome ends the whole table, since there is no message to read from a success; a
      // wrong text is recorded and the next row runs.
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Message(), c.hostname) << c.in;
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(r->Hostname(), c.hostname) << c.in;
    }
  }
}

TEST(ParseURL, Port) {
  EXPECT_EQ(ParseURL("https://h:8443/x")->Port(), "8443");
  EXPECT_EQ(ParseURL("https://[::1]:1/x")->Port(), "1");
  EXPECT_EQ(ParseURL("https://h/x")->Port(), "");
  EXPECT_EQ(ParseURL("HTTPS://h/x")->scheme, "https");
}

}  // namespace
}  // namespace tarqo::egress
