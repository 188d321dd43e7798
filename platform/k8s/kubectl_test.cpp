// kubectl, a real client, against the fake API server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "fakes/kube/kube_apiserver.h"
#include "k8s/clientset.h"
#include "k8s/discovery.h"
#include "nethttp/testing/loopback.h"
#include "utils/context.h"

namespace {

using tarqo::fakes::FakeKubeAPIServer;
using tarqo::fakes::WatchStep;

// What one shell command left behind: status stays -1 unless the command exited by itself.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Each test gets its own fake API server and a temporary directory, which holds the kubeconfig for
// that server and the captured output of the last command.
class Kubectl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v kubectl >/dev/null 2>&1") != 0) {
      // FAIL and GTEST_SKIP both return from SetUp at once, so dir_ stays empty; in CI a missing
      // kubectl must not pass unnoticed as a skip.
      if (std::getenv("CI")) FAIL() << "kubectl is not on PATH (package kubernetes-client)";
      GTEST_SKIP() << "kubectl is not on PATH (package kubernetes-client): the check against a real client is skipped";
    }
    // mkdtemp writes the chosen name into this buffer, so it has to be a writable array.
    char tmpl[] = "/tmp/kubectl_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ + "/config") << fake_.KubeConfigYAML();
  }
  void TearDown() override {
    // TearDown runs after a skipped SetUp as well, when there is no directory to remove.
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // Runs a shell command line with HOME and KUBECONFIG of the test.
  Outcome Sh(const std::string& cmd) {
    // The assignments in front and the redirections at the end bind to one simple command, so cmd
    // should not be a pipeline or a list of commands. Each call overwrites the output files of the
    // one before.
    std::string line = "HOME='" + dir_ + "' KUBECONFIG='" + dir_ + "/config' " + cmd + " >'" + dir_ + "/out' 2>'" +
                       dir_ + "/err'";
    Outcome r;
    int st = std::system(line.c_str());
    // std::system gives a wait status, not an exit code, so it is unpacked here.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = Read(dir_ + "/out");
    r.err = Read(dir_ + "/err");
    return r;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  FakeKubeAPIServer fake_;
  std::string dir_;
};

TEST_F(Kubectl, VersionPodsLogsAndResources) {
  Outcome v = Sh("kubectl version -o json");
  ASSERT_EQ(v.status, 0) << v.err;
  EXPECT_NE(v.out.find("\"minor\": \"29+\""), std::string::npos) << v.out;

  Outcome pods = Sh("kubectl get pods -A");
  ASSERT_EQ(pods.status, 0) << pods.err;
  EXPECT_NE(pods.out.find("NAMESPACE"), std::string::npos) << pods.out;
  EXPECT_NE(pods.out.find("READY"), std::string::npos);
  EXPECT_NE(pods.out.find("web-1"), std::string::npos);
  EXPECT_NE(pods.out.find("orrim-5d8f7c9b4-x2x7q   2/2     Running"), std::string::npos) << pods.out;

  Outcome logs = Sh("kubectl logs web-1 -c app");
  ASSERT_EQ(logs.status, 0) << logs.err;
  EXPECT_EQ(logs.out, "web-1 started\nlistening on :8080\n");
  // kubectl reads the pod itself before its log, and the fake has to have seen that read.
  EXPECT_FALSE(fake_.RequestsTo("GET", "/api/v1/namespaces/default/pods/web-1").empty());

  Outcome res = Sh("kubectl api-resources");
  ASSERT_EQ(res.status, 0) << res.err;
  for (const char* want : {"deployments", "apps/v1", "events.k8s.io/v1", "metrics.k8s.io/v1beta1", "configmaps"}) {
    EXPECT_NE(res.out.find(want), std::string::npos) << want << "\n" << res.out;
  }
}

// kubectl and the client send the same request for a name, or refuse it
// with the same words.
TEST_F(Kubectl, NamesAreSentOrRefusedAsKubectlDoes) {
  auto cs = kube::Clientset::New([&] {
    kube::Config c;
    c.host = fake_.URL();
    return c;
  }());
  ASSERT_TRUE(cs.ok());
  // What the server saw of a pod read, or the error (the request refused).
  auto seen = [&](const std::string& err) {
    // Gives the first recorded request for a pod, or the refusal when none was sent, so both
    // outcomes compare as plain text.
    for (const auto& r : fake_.Requests()) {
      if (r.target.find("/pods/") != std::string::npos) return "GET " + r.target;
    }
    return "refused: " + err;
  };
  // (kubectl's own argument forms take names with '/' and the empty name
  // before its client sees them: the client's test has those.)
  for (std::string name : {"sp ace?q=1#f", "new\nline", "...", "a:b@c", "..", ".", "a%2Fb", "50%"}) {
    // The record is emptied before each side runs, so seen() cannot pick up the other side's
    // request.
    fake_.ClearRequests();
    // The name goes through a file and a quoted substitution, so the shell does not interpret its
    // spaces, "?", "#" or line break.
    std::ofstream(dir_ + "/name", std::ios::binary) << name;
    Outcome k = Sh("kubectl get -n tarqo-orrim \"pod/$(cat '" + dir_ + "/name')\"");
    std::string err = k.err;
    // kubectl puts "error: " (7 characters) before its message and a line break after it; without
    // them the text can equal the client's own.
    if (err.rfind("error: ", 0) == 0) err = err.substr(7);
    while (!err.empty() && err.back() == '\n') err.pop_back();
    std::string kubectl = seen(err);
    fake_.ClearRequests();
    auto pod = (*cs)->GetPod(tarqo::Background(), "tarqo-orrim", name);
    std::string ours = seen(pod.ok() ? "" : pod.error().Message());
    EXPECT_EQ(ours, kubectl) << name;
  }
}

TEST_F(Kubectl, WatchShowsThePodThenTheExpiredStatus) {
  fake_.ScriptWatch("/api/v1/pods",
                    {WatchStep::Ev("MODIFIED", R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"web-1","namespace":"default","resourceVersion":"900","creationTimestamp":"2024-01-01T00:00:00Z"},"spec":{"containers":[{"name":"app"}]},"status":{"phase":"Succeeded"}})"),
                     WatchStep::Gone(), WatchStep::Close()});
  Outcome w = Sh("timeout 5 kubectl get pods -A -w");
  EXPECT_NE(w.out.find("web-1"), std::string::npos) << w.out;
  // kubectl prints the Status of the "ERROR" event as a row of its own.
  size_t pod = w.out.find("Succeeded");
  size_t expired = w.out.find("too old resource version");
  EXPECT_NE(expired, std::string::npos) << "out:\n" << w.out << "\nerr:\n" << w.err;
  // find gives npos, the largest size_t, when the row is missing, so this also fails if
  // "Succeeded" was never printed.
  EXPECT_LT(pod, expired);
  EXPECT_NE(w.out.find("Expired"), std::string::npos);
  // timeout exits with 124 when it had to stop the command, so another status means that kubectl
  // ended by itself within 5 seconds.
  EXPECT_NE(w.status, 124) << "kubectl waited for the time-out";
}

// kubectl and the client read a cluster's TLS settings alike: the server's
// certificate verified against tls-server-name, and roots with
// insecure-skip-tls-verify refused in the same words.
TEST(KubectlTLS, ServerNameAndRootsWithInsecure) {
  if (std::system("command -v kubectl >/dev/null 2>&1") != 0) {
    if (std::getenv("CI")) FAIL() << "kubectl is not on PATH (package kubernetes-client)";
    GTEST_SKIP() << "kubectl is not on PATH (package kubernetes-client): the check against a real client is skipped";
  }
  // The certificate is made for this DNS name, which the server's URL does not use, so
  // verification depends on tls-server-name.
  nethttp::testing::TestCA ca("DNS:kube.internal.example");
  nethttp::testing::LoopbackServer server(ca);
  server.server().Get("/version", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"major":"1","minor":"29","gitVersion":"v1.29.2"})", "application/json");
  });
  server.Start();
  char tmpl[] = "/tmp/kubectl_tls_test.XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  std::ofstream(dir + "/ca.pem") << ca.CAPEM();
  struct Case {
    std::string cluster;
    std::string err;  // empty: both reach the server
  } cases[] = {
      {"    certificate-authority: ca.pem\n    tls-server-name: kube.internal.example\n", ""},
      {"    certificate-authority: ca.pem\n    insecure-skip-tls-verify: true\n",
       "specifying a root certificates file with the insecure flag is not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cluster);
    std::ofstream(dir + "/config") << "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n"
                                   << "    server: " << server.URL() << "\n" << c.cluster
                                   << "users:\n- name: u\n  user: {token: t}\n"
                                   << "contexts:\n- name: x\n  context: {cluster: c, user: u}\ncurrent-context: x\n";
    std::string line = "HOME='" + dir + "' KUBECONFIG='" + dir + "/config' kubectl get --raw /version >'" + dir +
                       "/out' 2>'" + dir + "/err'";
    int st = std::system(line.c_str());
    std::ifstream err(dir + "/err");
    std::stringstream kubectlErr;
    kubectlErr << err.rdbuf();
    // A case without an error text must succeed and one with it must fail, for kubectl here and
    // for the client below.
    EXPECT_EQ(WIFEXITED(st) && WEXITSTATUS(st) == 0, c.err.empty()) << kubectlErr.str();
    if (!c.err.empty()) {
      EXPECT_EQ(kubectlErr.str(), "error: " + c.err + "\n");
    }

    // The client's configuration is read from the same file through KUBECONFIG, which is unset
    // again right after so that it does not reach other tests.
    setenv("KUBECONFIG", (dir + "/config").c_str(), 1);
    auto cfg = kube::DefaultClientConfig();
    unsetenv("KUBECONFIG");
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    auto dc = kube::DiscoveryClient::New(*cfg);
    if (!c.err.empty()) {
      // The contradiction is refused when the client is built, before any request.
      ASSERT_FALSE(dc.ok());
      EXPECT_EQ(dc.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(dc.ok()) << dc.error().Message();
    auto v = (*dc)->ServerVersion(tarqo::Background());
    EXPECT_TRUE(v.ok()) << v.error().Message();
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
