// `support generate-debug-bundle` against the fake API server and the fake service.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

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

TEST_F(SupportTest, AMissingOutputDirectoryFailsTheCommandAndLeavesNothing) {
  for (const std::string& dir : {home.dir() + "/missing", std::string("~/missing")}) {
    RunResult r = Run({"sup", "gdb", "-d", dir});
    EXPECT_EQ(r.status, 1) << dir;
    const std::string target = home.dir() + "/missing/tarqo-support-";
    EXPECT_NE(r.err.find(" error action: tar.gz contents\n  failed to create filei \"" + target), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(" done  action: cleanup temp files " + home.dir() + "/tmp/tarqo-support-"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("\nError: failed to create filei \"" + target), std::string::npos) << r.err;
    EXPECT_TRUE(Leftovers().empty());
  }
}

TEST_F(SupportTest, ClustersThatCannotBeUsedFailBeforeCollectingAndLeaveNothing) {
  std::string out = home.dir() + "/out";
  fs::create_directories(out);
  // Unreachable, and reachable with a token the server refuses.
  kube.RequireToken("good");
  for (const std::string& config :
       {std::string("apiVersion: v1\nkind: Config\ncurrent-context: gone\n"
                    "clusters: [{name: gone, cluster: {server: \"http://127.0.0.1:1\"}}]\n"
                    "contexts: [{name: gone, context: {cluster: gone, user: u}}]\n"
                    "users: [{name: u, user: {}}]\n"),
        kube.KubeConfigYAML("wrong")}) {
    WriteKubeConfig(config);
    RunResult r = Run({"support", "bundle", "-d", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(" error building actions\n  "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("action:"), std::string::npos) << r.err;
    EXPECT_TRUE(Archives(out).empty());
    EXPECT_TRUE(Leftovers().empty());
  }
}

// A service that takes the connection and never answers holds the run in
// its service step, after the cluster's data has been collected.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(fd_, 16) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~SilentListener() { close(fd_); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The signals a process catches ("SigCgt:") or ignores ("SigIgn:"), as Linux shows them.
uint64_t SignalSet(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size()), nullptr, 16);
  }
  ADD_FAILURE() << "no " << field << " for " << pid;
  return 0;
}
uint64_t Bit(int sig) { return uint64_t{1} << (sig - 1); }

// The debug bundle run as from a shell: every signal at its default, the
// standard output and error streams both to outFd (/dev/null when -1).
pid_t Start(const Home& home, std::vector<std::string> argv, const std::string& url, int outFd) {
  std::vector<std::string> envs = Environment(
      home, {{"TARQO_URL", url}, {"TARQO_TOKEN", "T0K"}, {"KUBECONFIG", home.dir() + "/kubeconfig"}});
  auto cargv = CStrings(argv);
  auto cenv = CStrings(envs);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  for (int fd : {1, 2}) {
    if (outFd < 0) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_WRONLY, 0);
    else posix_spawn_file_actions_adddup2(&fa, outFd, fd);
  }
  posix_spawnattr_t attr;
  SignalsAtDefault(&attr);
  pid_t pid = -1;
  if (posix_spawn(&pid, cargv[0], &fa, &attr, cargv.data(), cenv.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

TEST_F(SupportTest, ASignalRemovesTheCollectedDataAndEndsTheRunByThatSignal) {
  SilentListener silent;
  std::string out = home.dir() + "/out";
  fs::create_directories(out);
  struct Case {
    int sig;
    // SIGHUP ignored from the start, as under nohup: it stays ignored, and
    // the run goes on until a SIGTERM ends it.
    bool hupIgnored;
  } cases[] = {{SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGHUP, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sig) + (c.hupIgnored ? " with SIGHUP ignored" : ""));
    std::vector<std::string> argv{Binary(), "support", "generate-debug-bundle", "-d", out};
    if (c.hupIgnored) argv.insert(argv.begin(), {"/bin/sh", "-c", "trap '' HUP; exec \"$0\" \"$@\""});
    pid_t pid = Start(home, argv, silent.URL(), -1);
    ASSERT_GT(pid, 0);

    // Wait until the cluster's logs are in the staging folder.
    std::string staging;
    for (int i = 0; i < 1000 && staging.empty(); i++) {
      for (const std::string& name : Leftovers()) {
        std::string dir = home.dir() + "/tmp/" + name;
        if (fs::exists(dir + "/k8s/logs/orrim-5d8f7c9b4-x2x7q/proxy.log")) staging = dir;
      }
      if (staging.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(staging.empty()) << "no collected data seen";
    // The signal is handled, or left ignored; an ignored SIGHUP is dropped
    // at once, and the SIGTERM after it ends the run.
    EXPECT_EQ(SignalSet(pid, "SigCgt:") & Bit(c.sig), c.hupIgnored ? 0u : Bit(c.sig));
    EXPECT_EQ(SignalSet(pid, "SigIgn:") & Bit(c.sig), c.hupIgnored ? Bit(c.sig) : 0u);
    kill(pid, c.sig);
    int want = c.sig;
    if (c.hupIgnored) {
      kill(pid, SIGTERM);
      want = SIGTERM;
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(st)) << st;
    EXPECT_EQ(WTERMSIG(st), want);
    EXPECT_TRUE(Leftovers().empty());
    EXPECT_TRUE(Archives(out).empty());
  }
}

// Output to a pipe whose reader has gone (as with "2>&1 | head -1" once
// head has its line; here gone before the first one, so that the run is
// sure to write after it): the run ends by SIGPIPE (141 in a shell) and
// takes its collected data with it.
TEST_F(SupportTest, AClosedPipeRemovesTheCollectedData) {
  std::string out = home.dir() + "/out";
  fs::create_directories(out);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  pid_t pid = Start(home, {Binary(), "support", "generate-debug-bundle", "-d", out}, service.URL(), fds[1]);
  close(fds[1]);
  ASSERT_GT(pid, 0);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(st)) << st;
  EXPECT_EQ(WTERMSIG(st), SIGPIPE);
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_TRUE(Archives(out).empty());
}

// The archive is written beside its name and renamed there only when
// whole: a run that dies while writing it (SIGKILL, as any crash) never
// leaves a cut archive under the name of a whole one.
TEST_F(SupportTest, ACutArchiveNeverTakesTheArchivesName) {
  std::string log;
  uint64_t x = 42;
  while (log.size() < (24u << 20)) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    log += "0123456789abcdef"[x >> 60];
  }
  kube.SetLog("tarqo-orrim", "orrim-5d8f7c9b4-x2x7q", "orrim", log);
  std::string out = home.dir() + "/out";
  fs::create_directories(out);
  pid_t pid = Start(home, {Binary(), "support", "generate-debug-bundle", "-d", out}, service.URL(), -1);
  ASSERT_GT(pid, 0);
  bool writing = false;
  for (int i = 0; i < 60000 && !writing; i++) {
    for (const auto& e : fs::directory_iterator(out)) {
      if (e.path().filename().string().rfind(".tarqo-support-", 0) == 0) writing = true;
    }
    if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(writing);
  kill(pid, SIGKILL);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
  EXPECT_TRUE(Archives(out).empty());
}

// The members of the one archive in dir.
std::map<std::string, std::string> Members(const std::vector<std::string>& archives) {
  std::map<std::string, std::string> members;
  if (archives.size() == 1) {
    for (const auto& e : ListTarGz(ReadFile(archives[0]))) members[e.name] = e.data;
  }
  return members;
}

// A working folder on a full disk (a small tmpfs of the run's own, in a
// mount namespace of its own): the members whose write failed are left out,
// those that fit are whole, and the command still ends in success.
TEST_F(SupportTest, AFullDiskLeavesOutTheMembersItCut) {
  const std::string out = home.dir() + "/out";
  fs::create_directories(out);
  kube.SetLog("tarqo-orrim", "orrim-5d8f7c9b4-x2x7q", "orrim", std::string(1536 * 1024, 'l') + "\n");
  // 1 MiB left free: the small members fit, the long log does not.
  const std::string script =
      "mount -t tmpfs -o size=2m tmpfs \"$TMPDIR\" || exit 77; "
      "head -c 4m /dev/zero >\"$TMPDIR/filler\" 2>/dev/null; truncate -s -1m \"$TMPDIR/filler\" || exit 77; "
      "exec \"$0\" \"$@\"";
  RunResult r = Spawn(home, {"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, Binary(), "support",
                             "generate-debug-bundle", "-d", out},
                      {{"TARQO_URL", service.URL()}, {"TARQO_TOKEN", "T0K"}, {"KUBECONFIG", home.dir() + "/kubeconfig"}});
  if (r.status == 77 || (r.status == 1 && r.err.find("unshare") != std::string::npos)) {
    GTEST_SKIP() << "no tmpfs of the test's own (unshare -m and mount need root): " << r.err;
  }
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string log = "k8s/logs/orrim-5d8f7c9b4-x2x7q/orrim.log";
  EXPECT_NE(r.err.find(" error action: " + log + "\n  failed to write file \""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("orrim.log: no space left on device\n"), std::string::npos) << r.err;
  auto members = Members(Archives(out));
  EXPECT_EQ(members.count(log), 0u);
  EXPECT_EQ(members["k8s/version.json"], "\"1.29+\"");
  EXPECT_EQ(members["k8s/logs/orrim-5d8f7c9b4-x2x7q/proxy.log"], "proxy started\n");
  EXPECT_EQ(members["orrim/version.json"], "{\n  \"version\": \"1.40.0\"\n}");
  for (const char* name : {"k8s/Deployment/orrim.json", "k8s/Service/orrim.json", "k8s/ConfigMap/orrim-config.json",
                           "k8s/events.json"}) {
    ASSERT_TRUE(members.count(name)) << name;
    EXPECT_EQ(members[name].substr(members[name].size() - 2), "\n}") << name;
  }
  EXPECT_NE(members["logs.txt"].find(" error action: " + log + "\n"), std::string::npos) << members["logs.txt"];
}

// Names from a hostile cluster: no request reaches another path, each
// object keeps its own member (none replaces another), and no name adds a
// status line.
TEST_F(SupportTest, ClusterNamesAddressOneObjectAndOneMember) {
  const std::string out = home.dir() + "/out";
  fs::create_directories(out);
  kube.Put(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"../version","namespace":"tarqo-orrim"}})");
  kube.Put(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"x\n done  action: forged","namespace":"tarqo-orrim"}})");
  for (const char* pod : {"../../orrim/version", "sp ace?q=1#f"}) {
    kube.Put(std::string(R"({"apiVersion":"v1","kind":"Pod","metadata":{"namespace":"tarqo-orrim","name":")") + pod +
             R"("},"spec":{"containers":[{"name":"c"}]}})");
  }
  kube.SetLog("tarqo-orrim", "sp ace?q=1#f", "c", "spaced\n");
  RunResult r = Run({"support", "generate-debug-bundle", "-d", out});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& req : kube.Requests()) EXPECT_EQ(req.target.find("orrim/version"), std::string::npos) << req.target;
  EXPECT_EQ(kube.RequestsTo("GET", "/api/v1/namespaces/tarqo-orrim/pods/sp ace?q=1#f/log").size(), 1u);
  EXPECT_EQ(r.err.find("\n done  action: forged"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" error action: k8s/logs/..%2F..%2Forrim%2Fversion\n"), std::string::npos) << r.err;
  auto members = Members(Archives(out));
  EXPECT_EQ(members["k8s/version.json"], "\"1.29+\"");
  EXPECT_EQ(members["k8s/logs/sp ace?q=1#f/c.log"], "spaced\n");
  EXPECT_TRUE(members.count("k8s/Deployment/..%2Fversion.json"));
  EXPECT_TRUE(members.count("k8s/ConfigMap/x%0A done  action: forged.json"));
  EXPECT_EQ(members["logs.txt"].find("\n done  action: forged"), std::string::npos) << members["logs.txt"];
}

TEST_F(SupportTest, OtherCommandsLeaveNoWorkingArea) {
  for (std::vector<std::string> args : {std::vector<std::string>{"version"}, {"env"}, {"support", "--help"}}) {
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_TRUE(Leftovers().empty());
}

// A password in the service's URL is shown and archived masked, as env
// shows it; it appears nowhere in what the run writes.
TEST_F(SupportTest, APasswordInTheServiceURLIsMasked) {
  const std::string out = home.dir() + "/out";
  fs::create_directories(out);
  const std::string url = "http://user:S3CRETPW@" + service.URL().substr(std::string("http://").size());
  RunResult r = Tarqo(home, {"support", "generate-debug-bundle", "-d", out},
                      {{"TARQO_URL", url}, {"TARQO_TOKEN", "T0K"}, {"KUBECONFIG", home.dir() + "/kubeconfig"}});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string masked = "tarqo orrim:  http://user:xxxxx@" + url.substr(url.find('@') + 1) + "\n";
  EXPECT_NE(r.err.find(masked), std::string::npos) << r.err;
  auto archives = Archives(out);
  ASSERT_EQ(archives.size(), 1u);
  std::map<std::string, std::string> members;
  for (const auto& e : ListTarGz(ReadFile(archives[0]))) members[e.name] = e.data;
  EXPECT_NE(members["logs.txt"].find(masked), std::string::npos) << members["logs.txt"];
  for (const auto& [name, data] : members) EXPECT_EQ(data.find("S3CRETPW"), std::string::npos) << name;
  EXPECT_EQ(r.err.find("S3CRETPW"), std::string::npos);
  EXPECT_EQ(r.out.find("S3CRETPW"), std::string::npos);
  // env masks it the same way.
  r = Tarqo(home, {"env"}, {{"TARQO_URL", url}, {"TARQO_TOKEN", "T0K"}});
  EXPECT_NE(r.out.find("http://user:xxxxx@"), std::string::npos) << r.out;
}

// A kube configuration whose server URL holds a password, and texts from
// the cluster with controls in them: the error and the step lines show the
// password masked and the controls escaped; logs.txt keeps the lines as
// they were, the password masked.
TEST_F(SupportTest, ClusterPasswordsAndTextsAreShownSafely) {
  const std::string out = home.dir() + "/out";
  fs::create_directories(out);
  auto withPassword = [](std::string config, const std::string& server) {
    const size_t at = config.find(server);
    if (at != std::string::npos) config.replace(at, server.size(), "http://kuser:KPASSW0RD@" + server.substr(7));
    return config;
  };
  // A cluster that cannot be reached.
  WriteKubeConfig("apiVersion: v1\nkind: Config\ncurrent-context: gone\n"
                  "clusters: [{name: gone, cluster: {server: \"http://kuser:KPASSW0RD@127.0.0.1:1\"}}]\n"
                  "contexts: [{name: gone, context: {cluster: gone, user: u}}]\n"
                  "users: [{name: u, user: {}}]\n");
  RunResult r = Run({"support", "generate-debug-bundle", "-d", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("http://kuser:xxxxx@127.0.0.1:1"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("KPASSW0RD"), std::string::npos) << r.err;

  // A cluster that answers, with a pod whose name drives the terminal and a
  // read that fails with a message naming a URL.
  WriteKubeConfig(withPassword(kube.KubeConfigYAML(), kube.URL()));
  kube.Put(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"evil\u001b]0;t\u0007\u202e","namespace":"tarqo-orrim"},)"
           R"("spec":{"containers":[{"name":"c"}]}})");
  kube.ScriptStatus("GET", "/api/v1/namespaces/tarqo-orrim/pods/orrim-5d8f7c9b4-x2x7q", 500, -1, std::nullopt,
                    "see http://admin:KPASSW0RD@registry.example \x1b[2J");
  r = Run({"support", "generate-debug-bundle", "-d", out});
  EXPECT_EQ(r.status, 0) << r.err;
  // The name's controls are escaped in its member's name, the override at the terminal's stream.
  EXPECT_NE(r.err.find("k8s/logs/evil%1B]0;t%07\\u202e/c.log"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("see http://admin:xxxxx@registry.example \\x1b[2J"), std::string::npos) << r.err;
  for (const char* raw : {"KPASSW0RD", "\x1b", "\x07", "\xe2\x80\xae"}) {
    EXPECT_EQ(r.err.find(raw), std::string::npos) << raw;
  }
  auto archives = Archives(out);
  ASSERT_EQ(archives.size(), 1u);
  std::map<std::string, std::string> members;
  for (const auto& e : ListTarGz(ReadFile(archives[0]))) members[e.name] = e.data;
  const std::string& logs = members["logs.txt"];
  EXPECT_NE(logs.find("see http://admin:xxxxx@registry.example \x1b[2J"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("KPASSW0RD"), std::string::npos) << logs;
}

}  // namespace
}  // namespace tarqo::clitest
