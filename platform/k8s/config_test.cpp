/*
 * Exercises configuration loading from real files in temporary folders, with environment variables
 * replaced for the length of a scope. Two YAML texts share an entry and differ in the rest, so
 * that one merged result can show precedence, path resolving, overrides and the refusal messages.
 * Further tests cover the home file, credential commands, the service account route and the choice
 * of URL scheme.
 */
#include "k8s/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "utils/ferrors/ferrors.h"
#include "utils/testing/scoped_env.h"

namespace kube {
namespace {

using tarqo::testing::ScopedEnv;

// mkdtemp writes the chosen name into its argument, so the template must be a local array and not
// a string literal. The returned string is a copy made before the array goes away.
std::string TempDir() {
  char tmpl[] = "/tmp/k8s_config_test.XXXXXX";
  return mkdtemp(tmpl);
}

// The temporary stream is closed at the end of the statement, so the text is in the file before
// the next load reads it.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// First in the merge order. It holds relative paths to resolve, a base64 member to decode, and a
// "shared" cluster that kSecond defines again with another server. User u2 has an auth-provider,
// which must load without error and fail when context "other" is used.
const char* kFirst = R"(
apiVersion: v1
kind: Config
current-context: one
clusters:
- name: c1
  cluster:
    server: https://one.example:6443
    certificate-authority: ca.pem
- name: shared
  cluster:
    server: https://first.example
contexts:
- name: one
  context: {cluster: c1, user: u1, namespace: team}
- name: other
  context: {cluster: shared, user: u2}
users:
- name: u1
  user:
    token: abc
    client-certificate-data: Y2VydA==
    client-key: keys/key.pem
- name: u2
  user:
    auth-provider: {name: oidc}
)";

// Its current-context and its "shared" server must lose to those of kFirst, while c2 exists here
// alone and must survive the merge. The context "two" names no user.
const char* kSecond = R"(
current-context: two
clusters:
- name: shared
  cluster: {server: https://second.example}
- name: c2
  cluster: {server: "http://127.0.0.1:1", insecure-skip-tls-verify: true}
contexts:
- name: two
  context: {cluster: c2}
)";

TEST(KubeConfig, MergesTheListFirstEntryWins) {
  std::string dir = TempDir();
  WriteFile(dir + "/a", kFirst);
  WriteFile(dir + "/b", kSecond);
  // The missing file in the middle shows that the load carries on to the files after it.
  std::string list = dir + "/a:" + dir + "/missing:" + dir + "/b";
  ScopedEnv kc("KUBECONFIG", list.c_str());
  auto cfg = LoadKubeConfig();
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->currentContext, "one");
  EXPECT_EQ(cfg->clusters.at("shared").server, "https://first.example");
  EXPECT_EQ(cfg->clusters.at("c2").server, "http://127.0.0.1:1");
  // Relative files are taken from the file's folder; data members are decoded.
  EXPECT_EQ(cfg->clusters.at("c1").certificateAuthority, dir + "/ca.pem");
  EXPECT_EQ(cfg->users.at("u1").clientKey, dir + "/keys/key.pem");
  EXPECT_EQ(cfg->users.at("u1").clientCertificateData, "cert");

  auto c = ClientConfigFor(*cfg);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->host, "https://one.example:6443");
  EXPECT_EQ(c->bearerToken, "abc");
  EXPECT_EQ(c->ns, "team");
  EXPECT_EQ(c->tls.caFile, dir + "/ca.pem");

  // The cluster named in place of the context's.
  c = ClientConfigFor(*cfg, {"", "c2"});
  // The empty context override keeps current-context "one", so just the cluster changes.
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->host, "http://127.0.0.1:1");
  EXPECT_TRUE(c->tls.insecure);
  EXPECT_EQ(c->bearerToken, "abc");  // the user stays the context's

  // Each row overrides one thing and expects the exact message: an unknown cluster, an unknown
  // context, and a context whose user has an auth-provider.
  struct Fail {
    ConfigOverrides o;
    const char* err;
  } fails[] = {
      {{"", "nope"}, "invalid configuration: cluster \"nope\" does not exist"},
      {{"ghost", ""}, "context \"ghost\" does not exist"},
      {{"other", ""}, "auth-provider \"oidc\" is not supported"},
  };
  for (const auto& f : fails) {
    auto r = ClientConfigFor(*cfg, f.o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), f.err);
  }
}

TEST(KubeConfig, HomeFileAndEmptyConfiguration) {
  std::string home = TempDir();
  ScopedEnv h("HOME", home.c_str());
  // With no KUBECONFIG in effect, the loader turns to the home folder set above, which has no
  // .kube folder yet.
  ScopedEnv kc("KUBECONFIG", nullptr);
  auto cfg = LoadKubeConfig();
  ASSERT_TRUE(cfg.ok());
  EXPECT_TRUE(cfg->Empty());
  auto c = ClientConfigFor(*cfg);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "invalid configuration: no configuration has been provided");

  mkdir((home + "/.kube").c_str(), 0700);
  WriteFile(home + "/.kube/config", kSecond);
  cfg = LoadKubeConfig();
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->currentContext, "two");

  // Valid YAML whose "clusters" is a number. It must fail as a load error, not pass for an empty
  // configuration.
  WriteFile(home + "/.kube/config", "clusters: 5\n");
  cfg = LoadKubeConfig();
  ASSERT_FALSE(cfg.ok());
  EXPECT_NE(cfg.error().Message().find("error loading config file"), std::string::npos);
}

TEST(KubeConfig, ExecAndBadData) {
  // User "e" is well formed and comes first, yet the bad base64 of the second user fails the whole
  // parse.
  auto cfg = ParseKubeConfig(R"(
users:
- name: e
  user:
    exec:
      apiVersion: client.authentication.k8s.io/v1
      command: get-token
      args: [--cluster, x]
      env: [{name: A, value: b}]
- name: bad
  user: {client-key-data: "%%%"}
)");
  ASSERT_FALSE(cfg.ok());
  // The message is built in two layers: the decoder names the member and the user loop puts the
  // user in front.
  EXPECT_EQ(cfg.error().Message(), "user \"bad\": client-key-data: illegal base64 data");
  cfg = ParseKubeConfig(R"(
users:
- name: e
  user:
    exec:
      apiVersion: client.authentication.k8s.io/v1
      command: get-token
      args: [--cluster, x]
      env: [{name: A, value: b}]
)");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  const auto& e = *cfg->users.at("e").exec;
  // No slash in the command, so it stays a bare name for the PATH lookup.
  EXPECT_EQ(e.command, "get-token");
  EXPECT_EQ(e.args, (std::vector<std::string>{"--cluster", "x"}));
  EXPECT_EQ(e.env.at(0), (std::pair<std::string, std::string>{"A", "b"}));
}

TEST(KubeConfig, InCluster) {
  std::string dir = TempDir();
  WriteFile(dir + "/token", "tok\n");
  WriteFile(dir + "/ca.crt", "PEM");
  // The folder is shared by the whole process, so the old value is kept and put back at the end
  // for the tests that follow.
  std::string old = ServiceAccountDir();
  SetServiceAccountDir(dir);
  {
    // The inner block limits the two variables, so the failure case below starts from the outer
    // environment.
    ScopedEnv host("KUBERNETES_SERVICE_HOST", "10.0.0.1");
    ScopedEnv port("KUBERNETES_SERVICE_PORT", "443");
    auto c = InClusterConfig();
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ(c->host, "https://10.0.0.1:443");
    EXPECT_EQ(c->bearerTokenFile, dir + "/token");
    EXPECT_EQ(c->tls.caData, "PEM");
  }
  {
    ScopedEnv host("KUBERNETES_SERVICE_HOST", nullptr);
    auto c = InClusterConfig();
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Message(),
              "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be "
              "defined");
  }
  SetServiceAccountDir(old);
}

TEST(KubeConfig, DefaultServerURL) {
  Config c;
  EXPECT_EQ(DefaultServerURL(c), "http://localhost");
  c.host = "10.0.0.1:6443";
  EXPECT_EQ(DefaultServerURL(c), "http://10.0.0.1:6443");
  c.tls.caData = "x";
  EXPECT_EQ(DefaultServerURL(c), "https://10.0.0.1:6443");
  // caData is still set from the step before, which shows that a scheme given in the host wins
  // over the TLS settings.
  c.host = "http://h";
  EXPECT_EQ(DefaultServerURL(c), "http://h");
}

}  // namespace
}  // namespace kube
