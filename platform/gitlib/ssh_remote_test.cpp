/*
 * Checks the parser against tables of accepted and refused remotes, and the command builder
 * against both fixed strings and a real shell. The accepted cases compare all four parts of the
 * result, the refused ones the exact error text. The shell test hands the quoted path to printf
 * and expects the same bytes back.
 */
#include "gitlib/ssh_remote.h"

#include <gtest/gtest.h>

#include "fakes/git/git_servers.h"

namespace gitlib {
namespace {

// Both forms, as git reads them: users, ports, IPv6 hosts, home paths,
// escapes, and what is no SSH remote at all.
TEST(SSHRemote, PartsOfBothForms) {
  // "%2541" must give "%41": decoding runs once, not again on its own result. "host:2222/repo" has
  // no scheme, so 2222 begins the path and the port stays 22.
  struct Case {
    std::string url;
    SSHRemote want;
  } cases[] = {
      {"ssh://git@example.com/org/repo.git", {"git", "example.com", 22, "/org/repo.git"}},
      {"ssh://example.com:2222/repo", {"", "example.com", 2222, "/repo"}},
      {"SSH://bob:secret@[::1]:22/~/x.git", {"bob", "::1", 22, "~/x.git"}},
      {"ssh://host/~bob/x", {"", "host", 22, "~bob/x"}},
      {"ssh://b%40b@host/a%20b/%2541", {"b@b", "host", 22, "/a b/%41"}},
      {"ssh://a@b@host:/x", {"a@b", "host", 22, "/x"}},
      {"git@github.com:org/repo.git", {"git", "github.com", 22, "org/repo.git"}},
      {"host:2222/repo", {"", "host", 22, "2222/repo"}},
      {"me@[fe80::1]:/srv/a%20b:c", {"me", "fe80::1", 22, "/srv/a%20b:c"}},
  };
  for (const Case& c : cases) {
    auto r = ParseSSHRemote(c.url);
    ASSERT_TRUE(r.ok()) << c.url << ": " << r.error().Message();
    EXPECT_EQ(r->user, c.want.user) << c.url;
    EXPECT_EQ(r->host, c.want.host) << c.url;
    EXPECT_EQ(r->port, c.want.port) << c.url;
    EXPECT_EQ(r->path, c.want.path) << c.url;
  }
  // 99999 gets through the digit loop and fails the range check after it, while "22a" fails inside
  // the loop. ":path" has a path, so it is the host check that refuses it.
  const std::pair<std::string, std::string> refused[] = {
      {"ssh://host", "malformed SSH URL: no path"},
      {"ssh://host:99999/x", "malformed SSH URL: invalid port"},
      {"ssh://host:0/x", "malformed SSH URL: invalid port"},
      {"ssh://host:22a/x", "malformed SSH URL: invalid port"},
      {"ssh://git@/x", "malformed SSH URL: no host"},
      {"ssh://ho st/x", "malformed SSH URL: invalid host"},
      {"ssh://host/x%00y", "malformed SSH URL: invalid path"},
      {"ssh://host/x%zz", "malformed SSH URL: invalid URL escape \"%zz\""},
      {"ssh://a%00b@host/x", "malformed SSH URL: invalid user"},
      {"host", "malformed SSH URL: no path"},
      {"host:", "malformed SSH URL: no path"},
      {":path", "malformed SSH URL: no host"},
  };
  for (const auto& [url, want] : refused) {
    auto r = ParseSSHRemote(url);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().Message(), want) << url;
  }
}

// The server's shell gets the path back byte for byte, whatever it holds.
TEST(SSHRemote, CommandsQuoteThePathForTheShell) {
  EXPECT_EQ(SSHCommand("upload-pack", "/srv/x.git"), "git-upload-pack '/srv/x.git'");
  // Without the C++ escapes the argument reads 'it'\''s'\!'': the last two quotes are the empty
  // string left after the "!".
  EXPECT_EQ(SSHCommand("receive-pack", "it's!"), "git-receive-pack 'it'\\''s'\\!''");
  for (const std::string path :
       {"/srv/a b.git", "a'b", "'; rm -rf x; '", "$(id) `id` \\ \"q\" !x", "~/x\ty"}) {
    const std::string command = SSHCommand("upload-pack", path);
    ASSERT_EQ(command.rfind("git-upload-pack ", 0), 0u);
    // The 16 characters dropped are "git-upload-pack ", leaving the quoted path as printf's
    // argument. printf repeats its format for each argument, so a path that the shell split in two
    // would show a second "|".
    EXPECT_EQ(tarqo::fakes::Sh("printf '%s|' " + command.substr(16)), path + "|") << command;
  }
}

}  // namespace
}  // namespace gitlib
