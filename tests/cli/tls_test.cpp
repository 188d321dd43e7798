// HTTPS services signed by a private certificate authority made here: the
// clients trust it through SSL_CERT_FILE or SSL_CERT_DIR, and not otherwise.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/run.h"
#include "fakes/kube/kube_apiserver.h"
#include "fakes/service.h"
#include "nethttp/testing/loopback.h"

namespace tarqo::clitest {
namespace {

namespace fs = std::filesystem;
using nethttp::testing::LoopbackServer;
using nethttp::testing::TestCA;

// Builds a private authority and runs the command under different trust settings to see which TLS
// connections it accepts. The fixture writes root files into folders below the home directory, and
// Cases pairs each environment with the outcome it must give. One test takes the service client
// through that table; the other runs the Kubernetes client twice, without and then with the
// authority of its own fake API server.
class PrivateCATest : public ::testing::Test {
 protected:
  PrivateCATest() {
    fs::create_directories(home.dir() + "/ca");
    fs::create_directories(home.dir() + "/other");
    // This folder stays without certificates; a directory list that passes through it must still
    // reach the one after it.
    fs::create_directories(home.dir() + "/empty");
    std::ofstream(home.dir() + "/ca/root.pem") << ca.CAPEM();
    // A bundle with an unrelated authority only.
    std::ofstream(home.dir() + "/other/root.pem") << other.CAPEM();
  }
  // The environments under which the private authority is trusted or not.
  struct Case {
    std::map<std::string, std::string> env;
    bool trusted;
  };
  // SSL_CERT_DIR is a colon-separated list, and the missing and the empty folder in it must not
  // stop the search. In the last case the file holds only the unrelated authority, yet the
  // connection is trusted: the directory adds to the file and is not hidden by it.
  std::vector<Case> Cases() const {
    const std::string d = home.dir();
    return {
        {{}, false},
        {{{"SSL_CERT_FILE", d + "/ca/root.pem"}}, true},
        {{{"SSL_CERT_DIR", d + "/missing:" + d + "/empty:" + d + "/ca"}}, true},
        {{{"SSL_CERT_FILE", d + "/other/root.pem"}}, false},
        {{{"SSL_CERT_DIR", d + "/other"}}, false},
        {{{"SSL_CERT_FILE", d + "/other/root.pem"}, {"SSL_CERT_DIR", d + "/ca"}}, true},
    };
  }
  TestCA ca, other;
  Home home;
};

TEST_F(PrivateCATest, ServiceClient) {
  // The server's certificate is signed by ca, so the unrelated authority cannot vouch for it.
  LoopbackServer srv(ca);
  srv.server().Get("/v1/systems", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"result":[{"id":"s1","name":"alpha","type":"envoy","description":"d"}]})", "application/json");
  });
  srv.Start();
  home.WriteConfig("token: T0K\n");
  for (const Case& c : Cases()) {
    std::map<std::string, std::string> env = c.env;
    env["TARQO_URL"] = srv.URL();
    RunResult r = Tarqo(home, {"get", "systems"}, env);
    // A label for failure messages. The map is sorted by name, so when both variables are set the
    // label shows the SSL_CERT_DIR value.
    std::string where = c.env.empty() ? "system roots" : c.env.begin()->second;
    if (c.trusted) {
      EXPECT_EQ(r.status, 0) << where << ": " << r.err;
      EXPECT_EQ(r.out, "ID   NAME    TYPE    DESCRIPTION\ns1   alpha   envoy   d\n");
    } else {
      EXPECT_EQ(r.status, 1) << where;
      // The error has to mention the certificate, so that a failure for another reason, such as a
      // refused connection, does not pass as distrust.
      EXPECT_NE(r.err.find("certificate"), std::string::npos) << where << ": " << r.err;
    }
  }
}

// A kube configuration without an authority of its own trusts the roots
// the environment names.
TEST_F(PrivateCATest, KubernetesClientWithoutACAInTheConfiguration) {
  fakes::FakeKubeAPIServer kube(fakes::FakeKubeAPIServer::Options{true, true});
  // The API server has an authority different from the fixture's, so its root is saved separately
  // for the second run.
  std::ofstream(home.dir() + "/kube-ca.pem") << kube.CAPEM();
  std::ofstream(home.dir() + "/kubeconfig")
      << "apiVersion: v1\nkind: Config\nclusters:\n- name: fake\n  cluster:\n    server: " << kube.URL()
      << "\ncontexts:\n- name: fake\n  context:\n    cluster: fake\n    user: fake\ncurrent-context: fake\n"
         "users:\n- name: fake\n  user: {}\n";
  fakes::FakeService service;
  service.On("GET", "/v1/system/version", fakes::Reply(200, R"({"version":"1.40.0"})"));
  service.On("GET", "/v1/runtime/features", fakes::Reply(200, R"({"result":{}})"));
  fs::create_directories(home.dir() + "/out");
  std::map<std::string, std::string> env{
      {"TARQO_URL", service.URL()}, {"TARQO_TOKEN", "T0K"}, {"KUBECONFIG", home.dir() + "/kubeconfig"}};

  // SSL_CERT_FILE is not set yet, so the API server is not trusted and the bundle fails while its
  // actions are being built.
  RunResult refused = Tarqo(home, {"support", "bundle", "-d", home.dir() + "/out"}, env);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(" error building actions\n"), std::string::npos) << refused.err;

  // This variable is the one change between the two runs, so the different outcome comes from it
  // alone.
  env["SSL_CERT_FILE"] = home.dir() + "/kube-ca.pem";
  RunResult trusted = Tarqo(home, {"support", "bundle", "-d", home.dir() + "/out"}, env);
  EXPECT_EQ(trusted.status, 0) << trusted.err;
  EXPECT_NE(trusted.err.find(" done  action: k8s/version.json\n"), std::string::npos) << trusted.err;
}

}  // namespace
}  // namespace tarqo::clitest
