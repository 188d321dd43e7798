// `support generate-debug-bundle` against the fake API server and the fake service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cli/archive.h"
#include "cli/run.h"
#include "fakes/kube/kube_apiserver.h"
#include "fakes/service.h"

namespace tarqo::clitest {
namespace {

namespace fs = std::filesystem;

class SupportTest : public ::testing::Test {
 protected:
  SupportTest() {
    service.On("GET", "/v1/system/version", fakes::Reply(200, R"({"version":"1.40.0"})"));
    service.On("GET", "/v1/runtime/features", fakes::Reply(200, R"({"result":{"features":["a"]}})"));
    WriteKubeConfig(kube.KubeConfigYAML());
  }
  void WriteKubeConfig(const std::string& yaml) { std::ofstream(home.dir() + "/kubeconfig") << yaml; }
  RunResult Run(std::vector<std::string> args) {
    return Tarqo(home, std::move(args),
                 {{"TARQO_URL", service.URL()}, {"TARQO_TOKEN", "T0K"}, {"KUBECONFIG", home.dir() + "/kubeconfig"}});
  }
  // The staging directories left in TMPDIR.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(home.dir() + "/tmp")) out.push_back(e.path().filename());
    return out;
  }
  // The archives in a directory.
  static std::vector<std::string> Archives(const std::string& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::string name = e.path().filename();
      if (name.rfind("tarqo-support-", 0) == 0 && name.size() > 7 && name.substr(name.size() - 7) == ".tar.gz") {
        out.push_back(e.path());
      }
    }
    return out;
  }
  fakes::FakeService service;
  fakes::FakeKubeAPIServer kube;
  Home home;
};

TEST_F(SupportTest, BundleOfTheNamespaceWithTheServiceVersionAndFeatures) {
  std::string out = home.dir() + "/out";
  fs::create_directories(out);
  RunResult r = Run({"support", "generate-debug-bundle", "-d", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.rfind("namespace:  tarqo-orrim\ntarqo orrim:  " + service.URL() + "\n done  building actions\n", 0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find(" done  action: k8s/version.json\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(" error "), std::string::npos) << r.err;

  auto archives = Archives(out);
  ASSERT_EQ(archives.size(), 1u);
  struct stat st;
  ASSERT_EQ(stat(archives[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The listing of the system's tar.
  std::string cmd = "tar tzf " + archives[0];
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string names;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) names.append(buf, n);
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(names,
            "k8s/ConfigMap/orrim-config.json\n"
            "k8s/Deployment/orrim.json\n"
            "k8s/Service/orrim.json\n"
            "k8s/events.json\n"
            "k8s/logs/orrim-5d8f7c9b4-x2x7q/orrim.log\n"
            "k8s/logs/orrim-5d8f7c9b4-x2x7q/proxy.log\n"
            "k8s/version.json\n"
            "logs.txt\n"
            "orrim/features.json\n"
            "orrim/version.json\n");
  std::map<std::string, std::string> members;
  for (const auto& e : ListTarGz(ReadFile(archives[0]))) members[e.name] = e.data;
  EXPECT_EQ(members["k8s/version.json"], "\"1.29+\"");
  EXPECT_EQ(members["orrim/version.json"], "{\n  \"version\": \"1.40.0\"\n}");
  // The log holds the lines written before the archive step.
  EXPECT_EQ(members["logs.txt"].rfind("namespace:  tarqo-orrim\n", 0), 0u);
  EXPECT_NE(members["logs.txt"].find(" done  action: orrim/features.json\n"), std::string::npos);
  EXPECT_EQ(members["logs.txt"].find("tar.gz contents"), std::string::npos);

  auto reqs = service.RequestsTo("GET", "/v1/runtime/features");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer T0K");
  // The staging directory is gone.
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(SupportTest, AMissingOutputDirectoryFailsOnlyTheArchiveStep) {
  RunResult r = Run({"sup", "gdb", "-d", home.dir() + "/missing"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(" error action: tar.gz contents\n  failed to create filei \"" + home.dir() + "/missing/tarqo-support-"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(" done  action: cleanup temp files " + home.dir() + "/tmp/tarqo-support-"), std::string::npos)
      << r.err;
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(SupportTest, AnUnreachableClusterFailsBeforeCollecting) {
  WriteKubeConfig(
      "apiVersion: v1\nkind: Config\ncurrent-context: gone\n"
      "clusters: [{name: gone, cluster: {server: \"http://127.0.0.1:1\"}}]\n"
      "contexts: [{name: gone, context: {cluster: gone, user: u}}]\n"
      "users: [{name: u, user: {}}]\n");
  std::string out = home.dir() + "/out";
  fs::create_directories(out);
  RunResult r = Run({"support", "bundle", "-d", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(" error building actions\n  "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("action:"), std::string::npos) << r.err;
  EXPECT_TRUE(Archives(out).empty());
}

TEST_F(SupportTest, OtherCommandsLeaveNoWorkingArea) {
  for (std::vector<std::string> args : {std::vector<std::string>{"version"}, {"env"}, {"support", "--help"}}) {
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_TRUE(Leftovers().empty());
}

}  // namespace
}  // namespace tarqo::clitest
