/*
 * Checks the validation of git settings and the building of login methods without a real git
 * server. Validation cases start from one valid HTTPS config and change a single aspect, while a
 * fake status store supplies the settings already in use. The login tests swap in lambdas as
 * secret getters, and their steps share one config, so each step depends on what the earlier ones
 * left in it. The encrypted key is made by ssh-keygen, which must be installed along with a shell.
 */
#include "apis/git/v1/checks.h"

#include <gtest/gtest.h>

#include "fakes/git/git_servers.h"
#include "features/flag.h"
#include "json/value.h"

namespace tarqo::apis::git::v1 {
namespace {

using tarqo::git::status::GitStatus;
using tarqo::git::status::GitStatuses;

// Serves whatever the test puts into statuses. Writes succeed without effect and Get always fails,
// since the checks need nothing but List.
class FakeStatuses final : public tarqo::git::status::GitSyncStatusAccess {
 public:
  GitStatuses statuses;
  // Counts the List calls, so a test can show that the store was not read at all.
  int lists = 0;
  Error Batch(const Context&, const std::function<Error(GitSyncStatusAccess&)>& fn) override { return fn(*this); }
  Error Delete(const Context&, const std::string&, const std::string&, const std::string&) override { return {}; }
  Result<GitStatus> Get(const Context&, const std::string&, const std::string&, const std::string&) override {
    return Error::New("not found");
  }
  Result<GitStatuses> List(const Context&) override {
    lists++;
    return statuses;
  }
  Error Set(const Context&, const GitStatus&) override { return {}; }
  std::string StatusId(const std::string& a, const std::string& b, const std::string& c) override {
    return a + "/" + b + "/" + c;
  }
};

// Ends in ".git" while the stored status in the uniqueness test does not, so the two match only
// through sameRepo.
const char* kHTTPS = "https://git.example.com/org/repo.git";
const char* kSSH = "git@git.example.com:org/repo.git";

// Host names are not resolved here: the outbound filter is off.
Context Ctx() { return features::WithOverride(Context(), "DISABLE_NET_EGRESS_CHECK", json::Bool(true)); }

// A config that passes as it stands, so an error in a case comes from that case's edit.
GitRepoConfig HTTP() {
  GitRepoConfig c;
  c.URL = kHTTPS;
  c.Credentials = "creds";
  return c;
}

TEST(Validate, CasesInOrder) {
  // Forty upper-case digits. substr(1) leaves 39, and adding "g" to those gives 40 again, so that
  // case fails on the character and not on the length.
  std::string hex40(40, 'A');
  struct Case {
    const char* name;
    std::function<void(GitRepoConfig&)> edit;
    std::string want;  // "" passes
  } cases[] = {
      {"https passes", [](GitRepoConfig&) {}, ""},
      {"ssh with http credentials", [](GitRepoConfig& c) { c.URL = kSSH; }, "missing ssh credentials"},
      {"https with ssh credentials",
       [](GitRepoConfig& c) {
         // Cleared so that the check against two kinds of credentials does not fire first.
         c.Credentials.clear();
         c.SSHCredentials = SSHCredentials{"key", ""};
       },
       "missing http credentials"},
      {"both kinds", [](GitRepoConfig& c) { c.SSHCredentials = SSHCredentials{"key", ""}; },
       "only one auth method can be configured at one time"},
      {"no path after host", [](GitRepoConfig& c) { c.URL = "https://git.example.com"; },
       "invalid source control url for repository"},
      {"upper-case commit", [&](GitRepoConfig& c) { c.Commit = hex40; }, ""},
      {"39 digits", [&](GitRepoConfig& c) { c.Commit = hex40.substr(1); }, "invalid commit hash"},
      {"41 digits", [&](GitRepoConfig& c) { c.Commit = hex40 + "a"; }, "invalid commit hash"},
      {"not hexadecimal", [&](GitRepoConfig& c) { c.Commit = hex40.substr(1) + "g"; }, "invalid commit hash"},
      {"commit and reference",
       [&](GitRepoConfig& c) {
         // The hash is valid, so the case gets past the hash check to the one for commit and
         // reference together.
         c.Commit = hex40;
         c.Reference = "refs/heads/x";
       },
       "invalid reference, reference and commit cannot be set simultaneously"},
      {"another system's credentials", [](GitRepoConfig& c) { c.Credentials = "systems/other/creds"; },
       "Invalid parameters: Conflicting git HTTP credentials detecting for system sys1: systems/other/creds"},
      {"another stack's key",
       [](GitRepoConfig& c) {
         c.URL = kSSH;
         // Without this the leftover HTTP credentials would end the case before the key's owner is
         // looked at.
         c.Credentials.clear();
         c.SSHCredentials = SSHCredentials{"stacks/st9/key", ""};
       },
       "Invalid parameters: Conflicting git SSH credentials detecting for system sys1: stacks/st9/key"},
      {"own credentials", [](GitRepoConfig& c) { c.Credentials = "systems/sys1/creds"; }, ""},
  };
  for (const auto& c : cases) {
    GitRepoConfig cfg = HTTP();
    c.edit(cfg);
    // A null store is fine here, because duplicates are allowed by default and the uniqueness
    // check returns before using it.
    Error err = Validate(&cfg, Ctx(), nullptr, "sys1");
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.name;
  }
  EXPECT_EQ(Validate(nullptr, Ctx(), nullptr, "sys1").Message(), "source control configuration can't be nil");
}

TEST(Validate, NormalisesReferenceAndPath) {
  GitRepoConfig c = HTTP();
  c.Path = "/a/b/";
  ASSERT_FALSE(Validate(&c, Ctx(), nullptr, "s"));
  EXPECT_EQ(c.Reference, "refs/heads/main");
  EXPECT_EQ(c.Path, "a/b");
  // Validates the same config a second time: the given reference is trimmed and not replaced by
  // the default, and the trimmed path passes again.
  c.Reference = "/refs/heads/dev/";
  ASSERT_FALSE(Validate(&c, Ctx(), nullptr, "s"));
  EXPECT_EQ(c.Reference, "refs/heads/dev");
}

TEST(Validate, UniqueAcrossSystemsWhenDuplicatesAreOff) {
  FakeStatuses st;
  // Stores settings that equal those under test except for the missing ".git" and the slash after
  // "policies", so only the owner decides whether they clash.
  auto add = [&](const std::string& type, const std::string& id) {
    GitStatus s;
    s.RepoURL = "https://git.example.com/org/repo";
    s.Consumer = {type, id, "refs/heads/main", "", "policies/"};
    st.statuses[s.Id()] = s;
  };
  GitRepoConfig c = HTTP();
  c.Path = "policies";
  // The default allows duplicates and lists nothing.
  ASSERT_FALSE(Validate(&c, Ctx(), &st, "me"));
  EXPECT_EQ(st.lists, 0);
  // Built on Ctx(), so the outbound filter stays off as well.
  Context strict = features::WithOverride(Ctx(), "ALLOW_DUPLICATE_GIT_CONFIG", json::Bool(false));
  // Neither a stack nor the system's own entry may count as a duplicate, though both match in
  // everything else.
  add("stacks", "st1");
  add("systems", "me");
  EXPECT_FALSE(Validate(&c, strict, &st, "me"));
  // The same settings under another system are what finally makes the check fail.
  add("systems", "other");
  Error err = Validate(&c, strict, &st, "me");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("This configuration is already in use by system/other"), std::string::npos);
}

TEST(GetAuthMethod, BuildsTheMethodFromSecrets) {
  // Records each request as tenant and identifier, to show what the getter was asked for.
  std::vector<std::string> asked;
  NonNilSecretGetter getter = [&](const Context&, const std::string& tenant, const std::string& id) -> Result<Secret> {
    asked.push_back(tenant + ":" + id);
    if (id == "bad") return Error::New("no such secret");
    return Secret{"bob", "s3cret"};
  };
  GitRepoConfig c;
  c.URL = kHTTPS;
  auto m = GetAuthMethod(c, Context(), "acme", getter);
  ASSERT_TRUE(m.ok());
  // The text names tenant and user but masks the secret.
  EXPECT_EQ((*m)->String(), "http-tenant-basic-auth [acme] - bob:*******");
  // No credentials name was set, so the getter is asked for the empty identifier, after "acme:".
  EXPECT_EQ(asked, std::vector<std::string>{"acme:"});

  EXPECT_EQ(GetAuthMethod(c, Context(), "acme", nullptr).error().Message(), "invalid secret access");
  c.Credentials = "bad";
  EXPECT_EQ(GetAuthMethod(c, Context(), "acme", getter).error().Message(), "no such secret");
  // Credentials is still "bad", yet the URL error comes back: the URL is judged before any secret
  // is fetched.
  c.URL = "ftp://x/y";
  EXPECT_EQ(GetAuthMethod(c, Context(), "acme", getter).error().Message(), "invalid source control url for repository");
  c.URL = kSSH;
  EXPECT_EQ(GetAuthMethod(c, Context(), "acme", getter).error().Message(), "missing ssh credentials");
  // A secret that is no key gives the SSH client's own error.
  c.SSHCredentials = SSHCredentials{"key", ""};
  EXPECT_EQ(GetAuthMethod(c, Context(), "acme", getter).error().Message(), "ssh: no key found");

  std::string dir = fakes::Sh("mktemp -d");
  fakes::Sh("ssh-keygen -q -t ed25519 -N pw -f " + dir + "/k");
  std::string key = fakes::Sh("cat " + dir + "/k");
  // Answers "pw" for the identifier "pass" and the private key for any other, so one lambda serves
  // both lookups.
  getter = [&](const Context&, const std::string&, const std::string& id) -> Result<Secret> {
    return Secret{"", id == "pass" ? "pw" : key};
  };
  c.SSHCredentials = SSHCredentials{"key", "pass"};
  auto ssh = GetAuthMethod(c, Context(), "acme", getter);
  ASSERT_TRUE(ssh.ok()) << ssh.error().Message();
  EXPECT_EQ((*ssh)->String(), "user: git, name: ssh-public-keys");
  // With no passphrase name the getter is not asked for one, and the encrypted key cannot be
  // opened.
  c.SSHCredentials = SSHCredentials{"key", ""};
  EXPECT_EQ(GetAuthMethod(c, Context(), "acme", getter).error().Message(),
            "ssh: this private key is passphrase protected");
  fakes::Sh("rm -rf " + dir);
}

}  // namespace
}  // namespace tarqo::apis::git::v1
