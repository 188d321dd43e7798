#include "git/url/url.h"

#include <gtest/gtest.h>

namespace tarqo::git::url {
void PrintTo(const ScpLikeComponents& c, std::ostream* os) {
  *os << "{" << c.user << "|" << c.host << "|" << c.port << "|" << c.path << "}";
}

namespace {

TEST(GitUrl, IsSSH) {
  struct Case {
    const char* url;
    bool ssh;
  };
  const Case cases[] = {
      {"git@github.com:owner/repo.git", true},
      {"github.com:owner/repo", true},
      {"git@host:22/owner/repo", true},
      {"user@host:repository", false},  // a path needs a "/"
      {"ssh://git@github.com/owner/repo", false},
      {"https://github.com/owner/repo", false},
      {"x://git@host:owner/repo", false},  // a scheme head is never scp-like
      {"git@host:\\owner/repo", false},    // the path may not start with a backslash
      {"git@host:o/\\repo", false},
      {"git@ho st:owner/repo", false},
      {"git@host:owner/repo\nmore", false},
      {"", false},
      {"/local/path", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSSH(c.url), c.ssh) << c.url;
}

TEST(GitUrl, FindScpLikeComponents) {
  struct Case {
    const char* url;
    ScpLikeComponents want;
  };
  const Case cases[] = {
      {"git@github.com:owner/repo.git", {"git", "github.com", "", "owner/repo.git"}},
      {"host:22/owner/repo", {"", "host", "22", "owner/repo"}},
      {"git@host:2222:owner/repo", {"git", "host", "2222", "owner/repo"}},
      // Six digits are no port: they start the path.
      {"git@host:123456/owner/repo", {"git", "host", "", "123456/owner/repo"}},
      {"a@b@host:o/r", {"a", "b@host", "", "o/r"}},  // the user takes no "@"
      {"user@host:repository", {"", "", "", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(FindScpLikeComponents(c.url), c.want) << c.url;
}

TEST(GitUrl, IsHTTP) {
  struct Case {
    const char* url;
    bool http;
  };
  const Case cases[] = {
      {"https://github.com/owner/repo", true},
      {"http://host:8080/r", true},
      {"https://host/", false},
      {"https://host", false},
      {"https://host:/r", false},
      {"https://user@host/r", true},  // "@" is allowed in the host part of this form
      {"ftp://host/r", false},
      {"git@github.com:owner/repo", false},
      {"HTTPS://host/r", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsHTTP(c.url), c.http) << c.url;
}

}  // namespace
}  // namespace tarqo::git::url
