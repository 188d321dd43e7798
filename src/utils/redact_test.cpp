#include "utils/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace tarqo {
namespace {

TEST(MaskURLPasswords, URLFormsInMessages) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      // The messages of a service URL that cannot be used, as the tool words them.
      {"url http://bob:S3CRETPW@127.0.0.1:8080/p?q=1 has the query ?q=1",
       "url http://bob:xxxxx@127.0.0.1:8080/p?q=1 has the query ?q=1"},
      {"url https://bob:S3CRETPW@h.example/#frag has the fragment #frag",
       "url https://bob:xxxxx@h.example/#frag has the fragment #frag"},
      {"unsupported scheme \"ftp\" in url: ftp://bob:S3CRETPW@h.example - must be http or https",
       "unsupported scheme \"ftp\" in url: ftp://bob:xxxxx@h.example - must be http or https"},
      {"no scheme found in url: bob:S3CRETPW@127.0.0.1:8080 - must include an http scheme (https://)",
       "no scheme found in url: bob:xxxxx@127.0.0.1:8080 - must include an http scheme (https://)"},
      {"parse \"http://bob:S3C^RET@h.example/\": net/url: invalid userinfo",
       "parse \"http://bob:xxxxx@h.example/\": net/url: invalid userinfo"},
      // %q of a password with a blank or a quote in it.
      {"parse \"http://bob:two words@h.example\": net/url: invalid userinfo",
       "parse \"http://bob:xxxxx@h.example\": net/url: invalid userinfo"},
      {"parse \"http://bob:p\\\"w@h.example/\": invalid", "parse \"http://bob:xxxxx@h.example/\": invalid"},
      {"BaseURL must have a trailing slash, but \"http://ci:CISECRET@127.0.0.1:8080/api?x=1/\" does not",
       "BaseURL must have a trailing slash, but \"http://ci:xxxxx@127.0.0.1:8080/api?x=1/\" does not"},
      {"Error: Get \"http://kuser:KPASSW0RD@127.0.0.1:6443/api/v1/pods\": connection refused",
       "Error: Get \"http://kuser:xxxxx@127.0.0.1:6443/api/v1/pods\": connection refused"},
      // An "@" and a ":" in the password: the user part ends at the last "@".
      {"GET https://u:p@ss:w@host/x", "GET https://u:xxxxx@host/x"},
      {"bare u:p@ss@host", "bare u:xxxxx@host"},
      // Inside a request body (JSON), escaped slashes too.
      {"POST http://h/v1 {\"url\":\"https://git:TOKEN@git.example/r.git\",\"b\":\"git:T2@x\"}",
       "POST http://h/v1 {\"url\":\"https://git:xxxxx@git.example/r.git\",\"b\":\"git:xxxxx@x\"}"},
      {"{\"url\":\"https:\\/\\/git:TOKEN@git.example\\/r.git\"}", "{\"url\":\"https:\\/\\/git:xxxxx@git.example\\/r.git\"}"},
      // An empty password is masked too, as URL::Redacted does.
      {"http://bob:@h/", "http://bob:xxxxx@h/"},
      // Two URLs, one line.
      {"a://x:1@h b://y:2@i", "a://x:xxxxx@h b://y:xxxxx@i"},
      // A password holding "/", "?" or "#" unencoded: it runs to the last
      // "@" before the next blank or quote, past where an authority ends.
      {"url http://u:pa/ssSEKRIT@host/ is", "url http://u:xxxxx@host/ is"},
      {"url http://u:SEK?RIT@host/ is", "url http://u:xxxxx@host/ is"},
      {"url http://u:SEK#RIT@host/ is", "url http://u:xxxxx@host/ is"},
      {"Remote Repository: https://bob:GIT?PW1@git.example.com/a.git",
       "Remote Repository: https://bob:xxxxx@git.example.com/a.git"},
      {"db postgres://u:p/ssW0rd@db:5432/x?sslmode=disable", "db postgres://u:xxxxx@db:5432/x?sslmode=disable"},
      {"parse \"http://bob:two /?# words@h.example\": invalid", "parse \"http://bob:xxxxx@h.example\": invalid"},
      {"{\"url\":\"https:\\/\\/git:TO\\/KEN@git.example\\/r.git\"}",
       "{\"url\":\"https:\\/\\/git:xxxxx@git.example\\/r.git\"}"},
      // Whether a later "@" belongs to the path cannot be told: the password
      // may be "p@h/x" or "8080/a".
      {"GET https://u:p@h/x@y", "GET https://u:xxxxx@y"},
      {"GET http://host:8080/a@b", "GET http://host:xxxxx@b"},
      {"h://:@u:p@t?#x:y@z", "h://:xxxxx@z"},
      // The blank or quote ends the URL: an "@" after it is another word's.
      {"http://u:p/q@h mail a@b", "http://u:xxxxx@h mail a@b"},
      {"{\"u\":\"http://h:1/x\",\"m\":\"a@b\"}", "{\"u\":\"http://h:1/x\",\"m\":\"a@b\"}"},
      // IPv6 hosts.
      {"http://u:p/w@[::1]:8080/x", "http://u:xxxxx@[::1]:8080/x"},
      {"http://u:pw@[fe80::1%25eth0]:8080/", "http://u:xxxxx@[fe80::1%25eth0]:8080/"},
      // A "[" in the user part (automation accounts are named "app[bot]"):
      // only a "[" that opens the host starts an IPv6 address.
      {"https://myapp[bot]:ghs_TOKEN@host/", "https://myapp[bot]:xxxxx@host/"},
      {"Error: parse \"https://myapp[bot]:ghs_TOKEN@host/\": net/url: invalid userinfo",
       "Error: parse \"https://myapp[bot]:xxxxx@host/\": net/url: invalid userinfo"},
      {"url: https://a[b:pw@h/", "url: https://a[b:xxxxx@h/"},
      {"https://[a]:pw@h/ and https://[:pw@h/", "https://[a]:xxxxx@h/ and https://[:xxxxx@h/"},
      {"https://[a]:pw/x@h/", "https://[a]:xxxxx@h/"},
      {"https://[::1]:8080@h/", "https://[:xxxxx@h/"},
      {"{\"url\":\"https://my[bot]:T0K@h/r.git\"}", "{\"url\":\"https://my[bot]:xxxxx@h/r.git\"}"},
      // Other schemes.
      {"ssh://git:pa#ss@git.example:22/r.git", "ssh://git:xxxxx@git.example:22/r.git"},
      {"redis://:S3C/RET@cache:6379/0", "redis://:xxxxx@cache:6379/0"},
      // Without a scheme: a "/" after the first ":" is the password's.
      {"no scheme found in url: u:pa/ssSEKRIT@host/ - must include", "no scheme found in url: u:xxxxx@host/ - must include"},
      {"bare path/to/u:p@h", "bare path/to/u:xxxxx@h"},
      // "sha1:9" and a short digest are no image digests: hosts.
      {"no scheme found in url: u:pw@sha1:9 - must include an http scheme (https://)",
       "no scheme found in url: u:xxxxx@sha1:9 - must include an http scheme (https://)"},
      {"u:pw@sha256:0123abcd", "u:xxxxx@sha256:0123abcd"},
      {"docker://u:pw@registry:5000/app@sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
       "docker://u:xxxxx@registry:5000/app@sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
      // Masked already: unchanged.
      {"http://bob:xxxxx@h/", "http://bob:xxxxx@h/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskURLPasswords(c.in), c.want) << c.in;
    EXPECT_EQ(MaskURLPasswords(MaskURLPasswords(c.in)), c.want) << c.in;
  }
}

TEST(MaskURLPasswords, TextWithoutPasswordsUnchanged) {
  const char* kept[] = {
      "",
      "plain text",
      "mail alice@example.com",
      "{\"email\":\"alice@example.com\"}",
      "email: alice@example.com",
      "git@git.example:org/repo.git",
      "ssh://git@git.example:22/org/repo.git",
      "https://user@host/path",
      "time 10:30 at home @ noon",
      "registry.example:5000/app@sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
      "app:1.25@sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef and more",
      "https://registry.example/@scope/pkg@1.0",
      "http://[::1]:8080/a@b",
      ("imageID: docker-pullable://registry.example:5000/app@sha256:"
       "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"),
      "http://u@[::1]:8080/a@b",
      "http://[fe80::1%25eth0]:8080/a@b",
      "see http://[::1] or mail a@b",
  };
  for (const char* text : kept) EXPECT_EQ(MaskURLPasswords(text), text) << text;
}

// A text known to be one URL is masked whole, whatever its password holds;
// the free-text rule would end the URL at a blank or a quote.
TEST(MaskOneURLPassword, ThePasswordWhateverItHolds) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"https://bob:ST PW1@h/p.git", "https://bob:xxxxx@h/p.git"},
      {"http://u:SE\tCRET@127.0.0.1:8080/r.git", "http://u:xxxxx@127.0.0.1:8080/r.git"},
      {"http://u:SE\nCRET@h/", "http://u:xxxxx@h/"},
      {"http://u:SE\"CRET@h/", "http://u:xxxxx@h/"},
      {"http://u:S E\"C\r\nR/?#T@h/", "http://u:xxxxx@h/"},
      {std::string("https://admin:s3\x01cr3t#x@host/"), "https://admin:xxxxx@host/"},
      {"https://myapp[bot]:ghs_TOKEN@host/", "https://myapp[bot]:xxxxx@host/"},
      {"https://[a]:pw@h/", "https://[a]:xxxxx@h/"},
      {"https://u:p@ss@host/x", "https://u:xxxxx@host/x"},
      {"http://bob:@h/", "http://bob:xxxxx@h/"},
      // No password: unchanged.
      {"https://bob@h/p.git", "https://bob@h/p.git"},
      {"http://[::1]:8080/a b@c", "http://[::1]:8080/a b@c"},
      {"https://h/x", "https://h/x"},
      {"git@git.example:org/r.git", "git@git.example:org/r.git"},
      {"", ""},
      // scp-like git remotes: git reads "root" as the host.
      {"root:Pw9Sec@127.0.0.1:/path", "root:xxxxx@127.0.0.1:/path"},
      {"root:Pw9Sec@127.0.0.1:org/r.git", "root:xxxxx@127.0.0.1:org/r.git"},
      {"root:P w\"9\n@[::1]:/p", "root:xxxxx@[::1]:/p"},
      {"root:a:b@c@host:/p", "root:xxxxx@host:/p"},
      {"me@corp:Pw9@host:/p", "me@corp:xxxxx@host:/p"},
      {"bot[1]:Pw9@host:r.git", "bot[1]:xxxxx@host:r.git"},
      {"root:@host:/p", "root:xxxxx@host:/p"},
      // An "@" in the path is taken for the host's: more is masked, never less.
      {"root:Pw9@host:/a@b", "root:xxxxx@b"},
      {"host:org/r.git", "host:org/r.git"},
      {"git@host:app@sha256:" + std::string(64, 'a'), "git@host:app@sha256:" + std::string(64, 'a')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskOneURLPassword(c.in), c.want) << c.in;
    EXPECT_EQ(MaskOneURLPassword(c.want), c.want) << c.in;
  }
  // The free-text rule reads the first two as a word ending at the blank.
  EXPECT_EQ(MaskURLPasswords("https://bob:ST PW1@h/p.git"), "https://bob:ST PW1@h/p.git");
}

TEST(MaskURLPasswords, ManyAtSignsStayLinear) {
  // A word made of "@" and ":" is read once, not once per "@".
  std::string text = "x:";
  text.append(1 << 20, '@');
  std::string masked = MaskURLPasswords(text);
  EXPECT_EQ(masked, "x:xxxxx@");
  // Many URLs in one word are read once, not once per URL.
  std::string urls;
  for (int i = 0; i < 100000; i++) urls += "h://u:p/";
  EXPECT_EQ(MaskURLPasswords(urls + "@h"), "h://u:xxxxx@h");
  EXPECT_EQ(MaskURLPasswords(urls + " @h"), urls + " @h");
}

}  // namespace
}  // namespace tarqo
