#include "nethttp/url.h"

#include <gtest/gtest.h>

namespace nethttp {
namespace {

// Expected values are what Go's net/url gives for the same input.
struct ParseCase {
  std::string in;
  std::string scheme, host, path, rawQuery, fragment, str, uri, hostname, port;
};

TEST(URL, ParseAndPrintLikeGo) {
  const ParseCase cases[] = {
      {"https://user:p%40ss@Example.COM:8443/a/b%2Fc/../d?x=1&y=%20#frag%20x", "https", "Example.COM:8443",
       "/a/b/c/../d", "x=1&y=%20", "frag x",
       "https://user:p%40ss@Example.COM:8443/a/b%2Fc/../d?x=1&y=%20#frag%20x", "/a/b%2Fc/../d?x=1&y=%20",
       "Example.COM", "8443"},
      {"http://[::1]:80/p", "http", "[::1]:80", "/p", "", "", "http://[::1]:80/p", "/p", "::1", "80"},
      {"mailto:joe@example.com", "mailto", "", "", "", "", "mailto:joe@example.com", "joe@example.com", "", ""},
      {"/rel/path?q", "", "", "/rel/path", "q", "", "/rel/path?q", "/rel/path?q", "", ""},
      {"//host/p", "", "host", "/p", "", "", "//host/p", "/p", "host", ""},
      {"HTTP://X.org", "http", "X.org", "", "", "", "http://X.org", "/", "X.org", ""},
      {"http://h/?", "http", "h", "/", "", "", "http://h/?", "/?", "h", ""},
      {"http://h/a b", "http", "h", "/a b", "", "", "http://h/a%20b", "/a%20b", "h", ""},
      {"http://h/a+b%2Bc", "http", "h", "/a+b+c", "", "", "http://h/a+b%2Bc", "/a+b%2Bc", "h", ""},
      {"*", "", "", "*", "", "", "*", "*", "", ""},
      {"", "", "", "", "", "", "", "/", "", ""},
      {"http://h/p#a%2Fb", "http", "h", "/p", "", "a/b", "http://h/p#a%2Fb", "/p", "h", ""},
      {"http://u@h", "http", "h", "", "", "", "http://u@h", "/", "h", ""},
      {"rel:colon/x", "rel", "", "", "", "", "rel:colon/x", "colon/x", "", ""},
      {"a:b/c", "a", "", "", "", "", "a:b/c", "b/c", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.ok()) << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->rawQuery, c.rawQuery);
    EXPECT_EQ(u->fragment, c.fragment);
    EXPECT_EQ(u->String(), c.str);
    EXPECT_EQ(u->RequestURI(), c.uri);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
  }
  const std::pair<std::string, std::string> failures[] = {
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://host:port/", "parse \"http://host:port/\": invalid port \":port\" after host"},
      {"http://x/%zz", "parse \"http://x/%zz\": invalid URL escape \"%zz\""},
      {"http://%41:8080/", "parse \"http://%41:8080/\": invalid URL escape \"%41\""},
      {"http://h\x01/", "parse \"http://h\\x01/\": net/url: invalid control character in URL"},
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {":x", "parse \":x\": missing protocol scheme"},
  };
  for (const auto& [in, want] : failures) {
    auto bad = ParseURL(in);
    ASSERT_FALSE(bad.ok()) << in;
    EXPECT_EQ(bad.error().Message(), want);
  }
  auto u = ParseURL("https://user:p%40ss@h/");
  ASSERT_TRUE(u.ok());
  ASSERT_TRUE(u->user.has_value());
  EXPECT_EQ(u->user->username, "user");
  EXPECT_EQ(u->user->password, "p@ss");
}

TEST(URL, JoinPath) {
  struct Case {
    std::string base;
    std::vector<std::string> elems;
    std::string want;
  };
  const Case cases[] = {
      {"https://x.com", {""}, "https://x.com"},
      {"https://x.com", {}, "https://x.com/"},
      {"https://x.com/v1/", {}, "https://x.com/v1/"},
      {"https://x.com/v1/", {"systems"}, "https://x.com/v1/systems"},
      {"https://x.com/v1", {"/systems/", ""}, "https://x.com/v1/systems"},
      {"https://x.com/v1/", {"a", "../b", "c/"}, "https://x.com/v1/b/c/"},
      {"https://x.com/v1/", {"a b", "c%2Fd"}, "https://x.com/v1/a%20b/c/d"},
      {"https://x.com/v1/", {"..", "..", "x"}, "https://x.com/x"},
      {"rel/p", {"../../x"}, "x"},
  };
  for (const auto& c : cases) {
    auto got = JoinPath(c.base, c.elems);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want) << c.base;
  }
}

TEST(URL, ResolveReferenceRFC3986) {
  auto base = ParseURL("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.ok());
  const std::pair<std::string, std::string> cases[] = {
      {"g", "http://a/b/c/g"},          {"./g", "http://a/b/c/g"},     {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},             {"//g", "http://g"},           {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},      {"#s", "http://a/b/c/d;p?q#s"}, {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},         {"../..", "http://a/"},        {"../../../g", "http://a/g"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"}, {"", "http://a/b/c/d;p?q"},
  };
  for (const auto& [ref, want] : cases) {
    auto r = ParseURL(ref);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(base->ResolveReference(*r).String(), want) << ref;
  }
}

TEST(URL, QueryAndEscapes) {
  Values v;
  v.Add("b", "2 3");
  v.Add("a", "x&y=z");
  v.Add("a", "\xc3\xa9");
  EXPECT_EQ(v.Encode(), "a=x%26y%3Dz&a=%C3%A9&b=2+3");
  EXPECT_EQ(QueryEscape("a b/c?d=\xc3\xa9"), "a+b%2Fc%3Fd%3D%C3%A9");
  EXPECT_EQ(PathEscape("a b/c?d=\xc3\xa9;"), "a%20b%2Fc%3Fd=%C3%A9%3B");
  auto q = ParseQuery("a=1&b=x+y&a=2&bad=%zz");
  EXPECT_EQ(q.values.map().at("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(q.values.Get("b"), "x y");
  EXPECT_FALSE(q.values.Has("bad"));
  EXPECT_EQ(q.err.Message(), "invalid URL escape \"%zz\"");
}

// Expected texts are what Go's net/url.Parse gives for the same input.
TEST(URLParse, HostnamesAndErrorTexts) {
  struct Case {
    std::string in;
    std::string hostname;  // or the error text
    bool fails;
  };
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
    Result<URL> r = ParseURL(c.in);
    if (c.fails) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Message(), c.hostname) << c.in;
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(r->Hostname(), c.hostname) << c.in;
    }
  }
}

TEST(URLParse, PortAndScheme) {
  EXPECT_EQ(ParseURL("https://h:8443/x")->Port(), "8443");
  EXPECT_EQ(ParseURL("https://[::1]:1/x")->Port(), "1");
  EXPECT_EQ(ParseURL("https://h/x")->Port(), "");
  EXPECT_EQ(ParseURL("HTTPS://h/x")->scheme, "https");
}

// The origin decides where credentials and request bodies may go.
TEST(URLOrigin, SchemeHostAndPortWithTheDefaultPortWritten) {
  struct Case {
    std::string a, b;
    std::string origin;  // of a
    bool same;
  } cases[] = {
      {"https://Example.COM/x?q", "https://example.com:443/y", "https://example.com:443", true},
      {"http://h/x", "http://h:80", "http://h:80", true},
      {"http://h/x", "https://h/x", "http://h:80", false},
      {"http://h:8080/x", "http://h:8081/x", "http://h:8080", false},
      {"http://h/x", "http://api.h/x", "http://h:80", false},
      {"http://user:pw@h/x", "http://h/x", "http://h:80", true},
      {"http://[::1]:1/x", "http://[::1]:1", "http://[::1]:1", true},
  };
  for (const Case& c : cases) {
    auto a = ParseURL(c.a), b = ParseURL(c.b);
    ASSERT_TRUE(a.ok() && b.ok()) << c.a << " " << c.b;
    EXPECT_EQ(Origin(*a), c.origin) << c.a;
    EXPECT_EQ(SameOrigin(*a, *b), c.same) << c.a << " " << c.b;
  }
}

// Loopback only as written: a name is resolved wherever DNS says, and only
// the strict dotted form is an IPv4 address.
TEST(URLLoopback, NamesAndAddressesOfThisMachine) {
  const std::pair<std::string, bool> hosts[] = {
      {"localhost", true},         {"LocalHost", true},          {"127.0.0.1", true},
      {"127.255.255.254", true},   {"::1", true},                {"0:0:0:0:0:0:0:1", true},
      {"::ffff:127.0.0.1", true},  {"app.localhost", false},     {"localhost.evil.example", false},
      {"127.evil.example", false}, {"127.0.0.1.evil.example", false}, {"127.1", false},
      {"0x7f.0.0.1", false},       {"127.0.0.01", false},        {"::2", false},
      {"::ffff:10.0.0.1", false},  {"169.254.170.2", false},     {"", false},
      {"localhost" + std::string(1, '\0') + ".evil.example", false},
  };
  for (const auto& [host, loopback] : hosts) EXPECT_EQ(IsLoopbackHost(host), loopback) << host;
}

// What may be shown or stored of a URL: the password masked or left out,
// also for texts that do not parse; everything else unchanged.
TEST(URLRedact, PasswordsMaskedOrLeftOut) {
  struct Case {
    std::string in, redacted, without;
    bool has;
  };
  const Case cases[] = {
      {"http://user:S3CRETPW@host/", "http://user:xxxxx@host/", "http://user@host/", true},
      {"https://bob:ghp_TOKEN@git.example.com/acme/pol.git", "https://bob:xxxxx@git.example.com/acme/pol.git",
       "https://bob@git.example.com/acme/pol.git", true},
      {"https://bob:@h/x", "https://bob:xxxxx@h/x", "https://bob@h/x", true},
      {"https://bob@h/x", "https://bob@h/x", "https://bob@h/x", false},
      {"http://h:8080/v1", "http://h:8080/v1", "http://h:8080/v1", false},
      {"git@github.com:acme/x.git", "git@github.com:acme/x.git", "git@github.com:acme/x.git", false},
      // Not a URL (a bad escape in the host), still masked, to the last "@".
      {"http://u:pw@h%zz/a@b", "http://u:xxxxx@b", "http://u@b", true},
      // Passwords holding "/", "?" or "#" unencoded.
      {"http://u:pa/ssSEKRIT@host/", "http://u:xxxxx@host/", "http://u@host/", true},
      {"https://bob:GIT?PW1@git.example.com/a.git", "https://bob:xxxxx@git.example.com/a.git",
       "https://bob@git.example.com/a.git", true},
      {"http://u:SEK#RIT@host/", "http://u:xxxxx@host/", "http://u@host/", true},
      {"postgres://u:p/ssW0rd@db:5432/x", "postgres://u:xxxxx@db:5432/x", "postgres://u@db:5432/x", true},
      // An address that parses keeps its own user part, "@" in the path or not.
      {"https://host/@scope/pkg", "https://host/@scope/pkg", "https://host/@scope/pkg", false},
      {"http://h:8080/a@b", "http://h:8080/a@b", "http://h:8080/a@b", false},
      {"http://u:p@h/a@b", "http://u:xxxxx@h/a@b", "http://u@h/a@b", true},
      {"http://[::1]:80/a@b", "http://[::1]:80/a@b", "http://[::1]:80/a@b", false},
      // A "[" in the user part, which the reader refuses.
      {"https://myapp[bot]:ghs_TOKEN@host/", "https://myapp[bot]:xxxxx@host/", "https://myapp[bot]@host/",
       true},
      {"https://[a]:pw@h/", "https://[a]:xxxxx@h/", "https://[a]@h/", true},
      {"https://[:pw@h/", "https://[:xxxxx@h/", "https://[@h/", true},
      // Blanks, tabs, line ends and quotes in a password.
      {"https://bob:ST PW1@h/p.git", "https://bob:xxxxx@h/p.git", "https://bob@h/p.git", true},
      {"http://u:SE\tC\nR\"ET@h/", "http://u:xxxxx@h/", "http://u@h/", true},
      // A URL inside a text that is no address ("x/y:" is no scheme).
      {"x/y://u:p/w@h", "x/y://u:xxxxx@h", "x/y://u@h", true},
      // An address that does not parse, without "@": where a password would
      // end cannot be told.
      {"https://ho st/a.git", "https://ho st/a.git", "https://ho st/a.git", true},
      {"", "", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RedactURL(c.in), c.redacted) << c.in;
    EXPECT_EQ(WithoutPassword(c.in), c.without) << c.in;
    EXPECT_EQ(HasPassword(c.in), c.has) << c.in;
  }
  auto u = ParseURL("http://user:pw@host/p?q=1");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Redacted(), "http://user:xxxxx@host/p?q=1");
  EXPECT_EQ(u->String(), "http://user:pw@host/p?q=1");
  EXPECT_FALSE(ParseURL("http://u:pw@h%zz/a@b").ok());
}

// The authority ends at the first "/", "?" or "#". When it does not parse
// and an "@" follows, the failure quotes nothing before the last "@".
TEST(URLParse, UserPartsHoldingSlashQueryOrFragmentCharacters) {
  struct Parsed {
    std::string in, host, path, password;
  };
  const Parsed parsed[] = {
      {"https://host/@scope/pkg", "host", "/@scope/pkg", ""},
      {"https://u:p@host/@scope/pkg", "host", "/@scope/pkg", "p"},
      {"http://u:p@ss@host/x", "host", "/x", "p@ss"},
      {"http://u:1234/x@host", "u:1234", "/x@host", ""},
      {"http://[::1]:8080/x@y", "[::1]:8080", "/x@y", ""},
      {"http://u:p%2F%3F%23@[::1]:8080/", "[::1]:8080", "/", "p/?#"},
  };
  for (const Parsed& c : parsed) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().Message();
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->user && u->user->password ? *u->user->password : "", c.password) << c.in;
  }
  const std::string why = "net/url: invalid userinfo: \"/\", \"?\" and \"#\" in a user name or password must be "
                          "percent-encoded";
  const std::string control = "net/url: invalid control character in URL";
  const std::pair<std::string, std::string> refused[] = {
      {"http://u:pa/ssSEKRIT@host/", "parse URL ending in \"@host/\": " + why},
      {"http://u:SEK?RIT@host/", "parse URL ending in \"@host/\": " + why},
      {"http://u:SEK#RIT@host/", "parse URL ending in \"@host/\": " + why},
      {"https://bob:GIT?PW1@git.example.com/a.git", "parse URL ending in \"@git.example.com/a.git\": " + why},
      {"postgres://u:p/ssW0rd@db:5432/x", "parse URL ending in \"@db:5432/x\": " + why},
      {"ssh://git:S/E?C#RET@h:22/r@x", "parse URL ending in \"@x\": " + why},
      {"http://u:pw/x@[::1]:8080/", "parse URL ending in \"@[::1]:8080/\": " + why},
      {"http://u:p@h:bad/x@y", "parse URL ending in \"@y\": " + why},
      // A "#" before the last "@": what comes before the "#" is not quoted
      // either, nor what the reason would quote of it.
      {"https://admin:s3\x01cr3t#x@host/", "parse URL ending in \"@host/\": " + control},
      {"https://admin:s3\tcr3t#x@host/", "parse URL ending in \"@host/\": " + control},
      {"http://u:1/%zz#x@h/", "parse URL ending in \"@h/\": invalid URL escape"},
      // Without a later "@" the reason is given as it is.
      {"https://h/p\x01#x", "parse \"https://h/p\\x01\": " + control},
      {"http://h:bad/x", "parse \"http://h:bad/x\": invalid port \":bad\" after host"},
      {"http://u:p@h:bad/x", "parse \"http://u:p@h:bad/x\": invalid port \":bad\" after host"},
  };
  for (const auto& [in, want] : refused) {
    auto u = ParseURL(in);
    ASSERT_FALSE(u.ok()) << in;
    EXPECT_EQ(u.error().Message(), want);
  }
}

}  // namespace
}  // namespace nethttp
