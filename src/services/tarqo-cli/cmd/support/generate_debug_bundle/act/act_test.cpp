/*
 * Checks the collection steps, the archive and a whole Exec against a fake API server and a fake
 * service, judging them by the members stored and the status lines shown. Steps write either into
 * an in-memory map or through the real file adder, and the fixture reads the status lines back
 * from logs.txt in the staging directory. An Error is true when it holds a failure, so
 * EXPECT_FALSE around a step means that it succeeded. The configure store, the staging directory
 * and CollectionTimeout() belong to the whole process: tests that change the store reset it, and
 * those that remove the staging directory come last.
 */
#include "services/tarqo-cli/cmd/support/generate_debug_bundle/act/act.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "cli/archive.h"
#include "utils/testing/scoped_env.h"
#include "fakes/kube/kube_apiserver.h"
#include "fakes/service.h"
#include "json/value.h"
#include "services/tarqo-cli/cmd/configure/configure.h"
#include "services/tarqo-cli/cmd/support/generate_debug_bundle/act/k8s/k8s.h"
#include "services/tarqo-cli/cmd/support/generate_debug_bundle/log/log.h"
#include "utils/osfile.h"

namespace tarqo::support::act {
namespace {

namespace fs = std::filesystem;

// One working area for the program (it is made once per process), under a
// TMPDIR of its own; the status lines are read back from its logs.txt.
class ActTest : public ::testing::Test {
 protected:
  // TMPDIR is set before InitWorkArea, as the working area is to be made below it. mkdtemp writes
  // the final name into its argument, so tmpl has to be a writable array and not a pointer to a
  // literal.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/act-test-XXXXXX";
    tmp_ = new std::string(mkdtemp(tmpl));
    setenv("TMPDIR", tmp_->c_str(), 1);
    ASSERT_FALSE(stdlog::InitWorkArea());
  }
  static void TearDownTestSuite() { fs::remove_all(*tmp_); }
  // Notes how long the log is before the test adds to it. Logs() expects logs.txt to exist, so no
  // test of this fixture can run after the one that removes the staging directory.
  void SetUp() override {
    logsAt_ = Logs().size();
    fs::create_directories(stdlog::StagingDir());
  }
  static std::string Logs() { return *ReadFile(stdlog::StagingDir() + "/logs.txt"); }
  // The status lines written since the test began.
  std::string NewLogs() const { return Logs().substr(logsAt_); }
  // Static because SetUpTestSuite fills it before any fixture object exists; tests put their own
  // directories, such as "/names" and "/out", below it.
  static std::string* tmp_;
  // Byte offset into logs.txt at which the current test's lines begin; NewLogs() cuts there, so
  // lines of earlier tests never enter a comparison.
  size_t logsAt_ = 0;
};
std::string* ActTest::tmp_ = nullptr;

// An adder that keeps the members in memory.
struct Members {
  // Keyed by member path. A second add of the same path replaces the first without an error,
  // unlike the file adder, which refuses an existing file; a test about colliding members needs
  // the latter.
  std::map<std::string, std::string> files;
  // The adder holds a pointer to this object, so the Members must stay in place until the last
  // action built with it has run.
  FileAdder Adder() {
    return [this](const std::string& path, std::string_view contents) -> Error {
      files[path] = std::string(contents);
      return {};
    };
  }
};

TEST_F(ActTest, AFailingStepIsShownNotPassedOn) {
  action ok = [](const Context&) -> Error { return {}; };
  action boom = [](const Context&) -> Error { return Error::New("boom"); };
  // withLogging turns the failure of "second" into a status line and returns no error, so Execute
  // has nothing to join and still runs "third".
  EXPECT_FALSE(Execute(Background(), {withLogging("first", ok), withLogging("second", boom), withLogging("third", ok)}));
  EXPECT_EQ(NewLogs(), " done  action: first\n error action: second\n  boom\n done  action: third\n");
  // Unwrapped failures are joined.
  EXPECT_EQ(Execute(Background(), {boom, ok, boom}).Message(), "2 errors occurred:\n\t* boom\n\t* boom");
}

TEST(ExpandPath, HomeAndEnvironment) {
  tarqo::testing::ScopedEnv env({{"HOME", "/home/u"}, {"OUT", "/data"}, {"UNSET_FOR_TEST", ""}});
  struct Case {
    const char* in;
    // The odd cases follow ShellName. "x${OUT" has no closing brace, so only "${" is dropped and
    // "OUT" stays as text; "x${}y" loses all of "${}"; in "a$/b" no name starts after the "$",
    // which is kept, as is one at the very end. The home directory replaces only a leading "~/",
    // so "~user/x" and "a/~/b" are unchanged.
    const char* want;
  } cases[] = {
      {"~/out/x.tar.gz", "/home/u/out/x.tar.gz"},
      {"$HOME/x", "/home/u/x"},
      {"${OUT}/y", "/data/y"},
      {"$UNSET_FOR_TEST/z", "/z"},
      {"a/~/b", "a/~/b"},
      {"~user/x", "~user/x"},
      {"cost$", "cost$"},
      {"a$/b", "a$/b"},
      {"x${OUT", "xOUT"},
      {"x${}y", "xy"},
  };
  for (const auto& c : cases) {
    auto got = expandPath(c.in);
    ASSERT_TRUE(got.ok()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST_F(ActTest, ServiceVersionAndFeaturesAreStoredIndentedWhenJSON) {
  fakes::FakeService service;
  service.On("GET", "/v1/system/version", fakes::Reply(200, R"({"version":"1.2.3","build":"b"})"));
  service.On("GET", "/v1/runtime/features", fakes::Reply(200, "<html>not json</html>", "text/html"));
  // The route steps read the URL from the process-wide store when they run, not when they are
  // built, so it must be set before the calls below; the Reset at the end keeps it from later
  // tests.
  configure::Store().Set("url", service.URL());
  Members m;
  EXPECT_FALSE(orrimVersion(m.Adder())(Background()));
  EXPECT_FALSE(orrimFeatures(m.Adder())(Background()));
  EXPECT_EQ(m.files["orrim/version.json"], "{\n  \"version\": \"1.2.3\",\n  \"build\": \"b\"\n}");
  // A body that does not decode as JSON is stored byte for byte, whatever the member's ".json"
  // ending says.
  EXPECT_EQ(m.files["orrim/features.json"], "<html>not json</html>");

  service.On("GET", "/v1/system/version", fakes::Reply(500, "{}"));
  // A failed request returns before the adder is called, and its error is passed on without a
  // prefix.
  EXPECT_EQ(orrimVersion(m.Adder())(Background()).Message(), "server responded with status code 500");
  configure::Store().Reset();
}

// The clients of the fake API server, as Exec makes them.
struct Clients {
  // The mapper asks the server for its kinds right here, so the server must be running already and
  // discovery must be set first. Objects put on the server later are still found, because the list
  // steps ask for them when they run.
  explicit Clients(const fakes::FakeKubeAPIServer& server) {
    kube::Config config;
    config.host = server.URL();
    clientset = *k8s::Clientset(config);
    discovery = *k8s::Discovery(config);
    dynamic = *k8s::DynamicClient(config);
    mapper = std::make_shared<kube::RESTMapper>(*k8s::RESTMapper(Background(), *discovery));
  }
  std::shared_ptr<kube::Clientset> clientset;
  std::shared_ptr<kube::DiscoveryClient> discovery;
  std::shared_ptr<kube::DynamicClient> dynamic;
  std::shared_ptr<kube::RESTMapper> mapper;
};

TEST_F(ActTest, ClusterStepsFailOneByOne) {
  fakes::FakeKubeAPIServer server;
  Clients c(server);
  Members m;
  // Expects no error even from the runs with failing steps: each failure is turned into a status
  // line by withLogging, and the unwrapped step that stores a kind's objects runs only wrapped
  // ones.
  auto run = [&](std::vector<action> actions) { EXPECT_FALSE(Execute(Background(), actions)); };

  run({withLogging("k8s/version.json", k8sVersion(c.discovery, m.Adder()))});
  // The major "1" and the minor "29+" are joined by a dot and stored in quotes, so that the member
  // is a JSON string.
  EXPECT_EQ(m.files["k8s/version.json"], "\"1.29+\"");
  // The last argument is how many requests get the scripted answer; with 1, the server answers as
  // usual from the next one on.
  server.ScriptStatus("GET", "/version", 500, 1);
  run({withLogging("k8s/version.json", k8sVersion(c.discovery, m.Adder()))});

  // Objects of a kind, one member each; a namespace without any still shows
  // its mapping and list steps as done.
  run(getResourcesActions(Background(), c.mapper, c.dynamic, m.Adder(), "Deployment.apps", "tarqo-orrim"));
  run(getResourcesActions(Background(), c.mapper, c.dynamic, m.Adder(), "Deployment.apps", "default"));
  // A kind the cluster does not serve fails its mapping and its list.
  run(getResourcesActions(Background(), c.mapper, c.dynamic, m.Adder(), "Widget.example.com", "tarqo-orrim"));
  // Checked with count first, since files[...] would insert an empty member for a missing path.
  ASSERT_TRUE(m.files.count("k8s/Deployment/orrim.json"));
  EXPECT_EQ(m.files["k8s/Deployment/orrim.json"].rfind("{\n  \"apiVersion\": \"apps/v1\",\n", 0), 0u);

  // A pod that is gone between the listing and its read.
  server.ScriptStatus("GET", "/api/v1/namespaces/tarqo-orrim/pods/orrim-5d8f7c9b4-x2x7q", 404, 1);
  // Pods are listed and read while the steps are built, so the scripted 404 is used up by this
  // call and not by run(logs). The single step that comes back only returns the stored error.
  auto logs = k8sContainerLogs(Background(), m.Adder(), c.clientset, "tarqo-orrim");
  EXPECT_EQ(logs.size(), 1u);
  run(logs);
  // Building again reads the pod successfully and gives one step for each of its two containers,
  // orrim and proxy.
  logs = k8sContainerLogs(Background(), m.Adder(), c.clientset, "tarqo-orrim");
  EXPECT_EQ(logs.size(), 2u);
  run(logs);
  EXPECT_TRUE(m.files.count("k8s/logs/orrim-5d8f7c9b4-x2x7q/orrim.log"));
  EXPECT_TRUE(m.files.count("k8s/logs/orrim-5d8f7c9b4-x2x7q/proxy.log"));
  run({withLogging("k8s/events.json", k8sEvents(c.clientset, m.Adder(), "tarqo-orrim"))});
  EXPECT_EQ(m.files["k8s/events.json"].rfind("{\n", 0), 0u);

  // The odd "tarqo-orrim//, Resource=" is the namespace, the slash of the format and then an empty
  // resource printed as "/, Resource=": the Widget mapping failed, so the list step had none to
  // name and sent no request. The second Deployment run shows no object line because "default"
  // holds no deployment.
  EXPECT_EQ(NewLogs(),
            " done  action: k8s/version.json\n"
            " error action: k8s/version.json\n"
            "  failed to get k8s cluster version information: an internal error of the fake API server\n"
            " done  action: k8s/Deployment/gvr\n"
            " done  action: k8s/Deployment/list\n"
            " done  action: k8s/Deployment/orrim.json\n"
            " done  action: k8s/Deployment/gvr\n"
            " done  action: k8s/Deployment/list\n"
            " error action: k8s/Widget/gvr\n"
            "  failed to get gvr for \"Widget.example.com\": no matches for kind \"Widget\" in group \"example.com\"\n"
            " error action: k8s/Widget/list\n"
            "  failed to list 'tarqo-orrim//, Resource=': no resource found for \"Widget.example.com\"\n"
            " error action: k8s/logs/orrim-5d8f7c9b4-x2x7q\n"
            "  failed to get pod 'orrim-5d8f7c9b4-x2x7q': the server could not find the requested resource\n"
            " done  action: k8s/logs/orrim-5d8f7c9b4-x2x7q/orrim.log\n"
            " done  action: k8s/logs/orrim-5d8f7c9b4-x2x7q/proxy.log\n"
            " done  action: k8s/events.json\n");
}

// Names from a hostile cluster: each object keeps a member of its own below
// its kind (none reaches another's path or replaces it), a name reaches
// the API server as one segment or not at all, and no name breaks a status
// line.
TEST_F(ActTest, ClusterNamesKeepOneMemberEachAndOneLineEach) {
  fakes::FakeKubeAPIServer server;
  Clients c(server);
  const std::string root = *tmp_ + "/names";
  // Writes real files below root, because a map would keep "k8s/Deployment/../version.json" as a
  // key of its own and hide a name that climbs out of its directory.
  FileAdder add = [&](const std::string& path, std::string_view contents) {
    return filesys::AddUnder(root, path, contents);
  };
  fs::create_directories(root);
  // Placed where a deployment named "../version" would land if its name were used as it is; its
  // contents are compared again after the run.
  ASSERT_FALSE(add("k8s/version.json", "\"1.29+\""));
  // Encodes the name as a JSON string, so that a line break in it arrives as part of the name and
  // leaves the object's JSON valid.
  auto quoted = [](const char* s) { return json::String(s).MarshalJSON(); };
  // "a/b" and "a%2Fb" belong together: the first becomes "a%2Fb" and the second "a%252Fb". Were
  // '%' left alone, both would be written to the same member.
  for (const char* name : {"../version", "a/b", "a%2Fb", "..", "x\n done  action: forged"}) {
    server.Put(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"namespace":"tarqo-orrim","name":)" +
               quoted(name) + "}}");
  }
  auto pod = [&](const char* name, const char* container) {
    server.Put(R"({"apiVersion":"v1","kind":"Pod","metadata":{"namespace":"tarqo-orrim","name":)" + quoted(name) +
               R"(},"spec":{"containers":[{"name":)" + quoted(container) + "}]}}");
  };
  // This name holds a '/', which the client refuses before sending anything, so the pod needs no
  // log. The next one has characters that are legal in a file name but must be escaped in a URL,
  // and the third has line breaks in both of its names.
  pod("../../orrim/version", "c");
  pod("sp ace?q=1#f", "c");
  pod("p\nq", "../c\n d");
  server.SetLog("tarqo-orrim", "sp ace?q=1#f", "c", "spaced\n");
  server.SetLog("tarqo-orrim", "p\nq", "../c\n d", "lined\n");
  // Forgets the requests made by the discovery in Clients, so that the list checked below holds
  // only what the steps sent.
  server.ClearRequests();

  std::vector<action> steps = getResourcesActions(Background(), c.mapper, c.dynamic, add, "Deployment.apps",
                                                  "tarqo-orrim");
  // The pods are listed and read at this point, while the deployments are listed only when Execute
  // runs; both must come after the objects are put on the server.
  for (auto& a : k8sContainerLogs(Background(), add, c.clientset, "tarqo-orrim")) steps.push_back(std::move(a));
  EXPECT_FALSE(Execute(Background(), steps));

  std::vector<std::string> members;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) members.push_back(fs::relative(e.path(), root).string());
  }
  // Directory iteration has no fixed order, so the paths are sorted before they are compared.
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::string>{
                         "k8s/Deployment/%2E%2E.json",
                         "k8s/Deployment/..%2Fversion.json",
                         "k8s/Deployment/a%252Fb.json",
                         "k8s/Deployment/a%2Fb.json",
                         "k8s/Deployment/orrim.json",
                         "k8s/Deployment/x%0A done  action: forged.json",
                         "k8s/logs/orrim-5d8f7c9b4-x2x7q/orrim.log",
                         "k8s/logs/orrim-5d8f7c9b4-x2x7q/proxy.log",
                         "k8s/logs/p%0Aq/..%2Fc%0A d.log",
                         "k8s/logs/sp ace?q=1#f/c.log",
                         "k8s/version.json",
                     }));
  EXPECT_EQ(*ReadFile(root + "/k8s/version.json"), "\"1.29+\"");
  EXPECT_EQ(*ReadFile(root + "/k8s/logs/sp ace?q=1#f/c.log"), "spaced\n");
  EXPECT_EQ(*ReadFile(root + "/k8s/logs/p%0Aq/..%2Fc%0A d.log"), "lined\n");

  std::vector<std::string> targets;
  for (const auto& r : server.Requests()) targets.push_back(r.target);
  // The space, '?' and '#' have to arrive as %20, %3F and %23; a bare '?' or '#' would end the
  // path and ask for a pod named "sp ace".
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/api/v1/namespaces/tarqo-orrim/pods/sp%20ace%3Fq=1%23f"), 1)
      << ::testing::PrintToString(targets);
  // The refused name must not show up in any request, as its ".." segments could otherwise lead to
  // another resource.
  for (const auto& t : targets) EXPECT_EQ(t.find("orrim/version"), std::string::npos) << t;

  // One status line per step, and the error's line under a failing one.
  const std::string logs = NewLogs();
  EXPECT_EQ(logs.find("\n done  action: forged"), std::string::npos) << logs;
  EXPECT_NE(logs.find(" done  action: k8s/Deployment/x%0A done  action: forged.json\n"), std::string::npos) << logs;
  EXPECT_NE(logs.find(" error action: k8s/logs/..%2F..%2Forrim%2Fversion\n"
                      "  failed to get pod '..%2F..%2Forrim%2Fversion': invalid resource name "
                      "\"../../orrim/version\": [may not contain '/']\n"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find(" done  action: k8s/logs/p%0Aq/..%2Fc%0A d.log\n"), std::string::npos) << logs;

  // A second run of the same steps replaces nothing.
  ASSERT_FALSE(Execute(Background(), getResourcesActions(Background(), c.mapper, c.dynamic, add, "Deployment.apps",
                                                         "tarqo-orrim")));
  // The adder's refusal to overwrite appears as the step's error line, while Execute itself still
  // returns no error.
  EXPECT_NE(NewLogs().find(" error action: k8s/Deployment/orrim.json\n  failed to write file \"" + root +
                           "/k8s/Deployment/orrim.json\": open " + root + "/k8s/Deployment/orrim.json: file exists\n"),
            std::string::npos);
}

// A log longer than the client reads of one answer is stored up to that
// size, its end replaced by a note that says so; a shorter one as it is.
TEST_F(ActTest, ALongLogIsCutWithANote) {
  fakes::FakeKubeAPIServer server;
  const std::string pod = "orrim-5d8f7c9b4-x2x7q";
  server.SetLog("tarqo-orrim", pod, "orrim", std::string(5000, 'x'));
  server.SetLog("tarqo-orrim", pod, "proxy", "short\n");
  kube::Config config;
  config.host = server.URL();
  // Set here rather than through Clients, which keeps the default limit. The fake log of 5000
  // bytes is well past it.
  config.maxAnswerBytes = 1000;
  Members m;
  EXPECT_FALSE(Execute(Background(), k8sContainerLogs(Background(), m.Adder(), *k8s::Clientset(config), "tarqo-orrim")));
  const std::string note = "\n[cut: the log is larger than 1000 bytes, the most the tool reads of one answer]\n";
  // The note counts towards the limit: it is 81 bytes long, so 919 bytes of the log are kept and
  // the member comes to exactly 1000.
  EXPECT_EQ(m.files["k8s/logs/" + pod + "/orrim.log"], std::string(1000 - note.size(), 'x') + note);
  EXPECT_EQ(m.files["k8s/logs/" + pod + "/proxy.log"], "short\n");
}

// Last: it removes the staging directory.
TEST_F(ActTest, ArchiveIsPrivateAndAMissingOutputDirectoryStillCleansUp) {
  ASSERT_FALSE(filesys::Add("k8s/version.json", "\"1.29+\""));
  std::string out = *tmp_ + "/out";
  fs::create_directories(out);
  configure::Store().Set("output-dir", out);
  // Called without a place to keep the error, so the returned value is the only report of how the
  // archive went.
  EXPECT_FALSE(targz()(Background()));
  std::string archive = out + "/" + stdlog::StagingName() + ".tar.gz";
  struct stat st;
  ASSERT_EQ(stat(archive.c_str(), &st), 0);
  // The archive holds config maps and logs, so neither group nor others may have any permission on
  // it, whatever the umask.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto entries = clitest::ListTarGz(clitest::ReadFile(archive));
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"k8s/version.json", "logs.txt"}));

  // The output directory is opened, not created, so a missing one fails the step before a
  // temporary file is made.
  configure::Store().Set("output-dir", *tmp_ + "/missing");
  std::string target = *tmp_ + "/missing/" + stdlog::StagingName() + ".tar.gz";
  EXPECT_EQ(targz()(Background()).Message(),
            "failed to create filei \"" + target + "\": open " + target + ": no such file or directory");
  EXPECT_FALSE(cleanup()(Background()));
  EXPECT_FALSE(fs::exists(stdlog::StagingDir()));
  // Removing a staging directory that is already gone counts as success, so the step can be
  // repeated.
  EXPECT_FALSE(cleanup()(Background()));
  // The output directory is still the missing one, yet the error names the staging directory:
  // writeArchive looks at its source before it works out the target.
  EXPECT_EQ(targz()(Background()).Message(), "failed to stat file \"" + stdlog::StagingDir() + "\": stat " +
                                                 stdlog::StagingDir() + ": no such file or directory");
  configure::Store().Reset();
}

// A cluster whose config-map list falls silent after its headers, or
// trickles: the collection ends at its deadline, the steps it cut say so,
// and the archive of what came before is written all the same. A whole run
// ends by removing the staging directory (and its log): it comes after the
// tests that read them.
TEST(Collection, ASlowClusterEndsItAndTheArchiveIsStillWritten) {
  fakes::FakeService service;
  service.On("GET", "/v1/system/version", fakes::Reply(200, R"({"version":"1.40.0"})"));
  service.On("GET", "/v1/runtime/features", fakes::Reply(200, "{}"));
  configure::Store().Set("url", service.URL());
  configure::Store().Set("k8s.namespace", "tarqo-orrim");
  fakes::FakeKubeAPIServer kube;
  ASSERT_FALSE(stdlog::InitWorkArea());
  char tmpl[] = "/tmp/act-test-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string kubeconfig = dir + "/kubeconfig";
  ASSERT_FALSE(WriteFile(kubeconfig, kube.KubeConfigYAML(), 0600));
  tarqo::testing::ScopedEnv env({{"KUBECONFIG", kubeconfig}});
  const Duration timeout = CollectionTimeout();
  // CollectionTimeout() returns a reference to the value that Exec reads, so the assignment
  // shortens each run below; the saved value is put back at the end.
  CollectionTimeout() = Second;
  const std::string list = "/api/v1/namespaces/tarqo-orrim/configmaps";
  // The pause of 30 seconds is longer than the 10 seconds allowed below, so a run that waited for
  // the server would fail the test. The trickle sends a blank every 50 ms, which a limit on
  // silence alone would not stop.
  const fakes::Reply stalled = fakes::Reply::Streamed({"{", -1, false, std::chrono::seconds(30)});
  const fakes::Reply trickle = fakes::Reply::Streamed({" ", -1, false, std::chrono::milliseconds(50)});
  for (const fakes::Reply& reply : {stalled, trickle}) {
    // Each Exec ends by removing the staging directory, so every round has to make it again.
    fs::create_directories(stdlog::StagingDir());
    // Named after the pause, which differs between the two replies, so that a round cannot find
    // the archive of the other.
    const std::string out = dir + "/slow-" + std::to_string(reply.stream->pause.count());
    fs::create_directories(out);
    configure::Store().Set("output-dir", out);
    kube.ScriptReply("GET", list, reply, 1);
    ::testing::internal::CaptureStderr();
    auto start = std::chrono::steady_clock::now();
    // No error although steps were cut: Exec returns only the error of the archive step once the
    // steps have run.
    EXPECT_FALSE(Exec(Background()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    const std::string shown = ::testing::internal::GetCapturedStderr();
    // No object line stands between the two failures, since a list step that fails leaves no
    // objects to store. The events step fails without a wait of its own, as the context it shares
    // with the list has ended.
    EXPECT_NE(shown.find(" done  action: k8s/ConfigMap/gvr\n"
                         " error action: k8s/ConfigMap/list\n"
                         "  the collection took longer than 1s\n"
                         " error action: k8s/events.json\n"
                         "  the collection took longer than 1s\n"),
              std::string::npos)
        << shown;
    // The service's steps share the ended context too, but the archive runs under the parent
    // context, which has no such deadline, and is therefore done.
    EXPECT_NE(shown.find(" error action: orrim/features.json\n  the collection took longer than 1s\n"
                         " done  action: tar.gz contents\n"),
              std::string::npos)
        << shown;
    const std::string archive = out + "/" + stdlog::StagingName() + ".tar.gz";
    ASSERT_TRUE(fs::exists(archive)) << shown;
    std::vector<std::string> names;
    for (const auto& e : clitest::ListTarGz(clitest::ReadFile(archive))) {
      if (e.name != "logs.txt") names.push_back(e.name);
    }
    // Only steps ahead of the config-map list left a member: the version, then the deployments and
    // the services. Pod logs and the service's answers come later in the order and are missing.
    EXPECT_EQ(names, (std::vector<std::string>{"k8s/Deployment/orrim.json", "k8s/Service/orrim.json",
                                               "k8s/version.json"}));
  }

  // A credential plugin that never answers holds discovery, while the list
  // of steps is built: the bound ends it, the steps fail at once and the
  // archive is written, with nothing of the cluster.
  std::string config = kube.KubeConfigYAML();
  // Swaps the four characters " {}\n" for an exec block whose command sleeps far longer than the
  // bound. The text must occur in the fake's kubeconfig, or replace throws.
  config.replace(config.find(" {}\n"), 4,
                 "\n    exec:\n      apiVersion: client.authentication.k8s.io/v1\n      command: sleep\n"
                 "      args: [\"100000\"]\n");
  ASSERT_FALSE(WriteFile(kubeconfig, config, 0600));
  fs::create_directories(stdlog::StagingDir());
  const std::string out = dir + "/plugin";
  fs::create_directories(out);
  configure::Store().Set("output-dir", out);
  ::testing::internal::CaptureStderr();
  // Discovery ends with the collection's deadline while the parent context is still live, which
  // Exec takes as a failed step rather than a reason to give up; it goes on with a null mapper and
  // still returns no error.
  EXPECT_FALSE(Exec(Background()));
  const std::string shown = ::testing::internal::GetCapturedStderr();
  // The first line is the "building actions" spinner, which shows the discovery error; the version
  // step then fails at once under the same ended context.
  EXPECT_NE(shown.find(" error building actions\n  the collection took longer than 1s\n"
                       " error action: k8s/version.json\n  the collection took longer than 1s\n"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find(" done  action: tar.gz contents\n"), std::string::npos) << shown;
  const std::string archive = out + "/" + stdlog::StagingName() + ".tar.gz";
  ASSERT_TRUE(fs::exists(archive)) << shown;
  for (const auto& e : clitest::ListTarGz(clitest::ReadFile(archive))) EXPECT_EQ(e.name, "logs.txt");
  CollectionTimeout() = timeout;
  configure::Store().Reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarqo::support::act
