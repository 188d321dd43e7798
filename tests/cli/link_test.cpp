// tarqo link against the fake service: project loading, init, configuration
// reading, bundles, git settings, tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "archive.h"
#include "fakes/service.h"
#include "rego/syntax/parser.h"
#include "run.h"

namespace tarqo::clitest {
namespace {

namespace fs = std::filesystem;
using fakes::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kSystemTypes = R"({"result":[
  {"name":"envoy","version":"2.0.0","title":"Envoy","type_name":"template.envoy:2.0"},
  {"name":"envoy","version":"2.1.0","title":"Envoy","type_name":"template.envoy:2.1"},
  {"name":"kubernetes","version":"1.0.0","title":"Kubernetes","type_name":"template.kubernetes:1.0"}]})";

std::string EnvoyBundle();

class LinkTest : public ::testing::Test {
 protected:
  // A project in home/proj with the given configuration.
  std::string Project(const std::string& config) {
    std::string dir = home.dir() + "/proj";
    fs::create_directories(dir + "/.tarqo");
    std::ofstream(dir + "/.tarqo/config") << config;
    return dir;
  }
  void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }
  RunResult Run(std::vector<std::string> args, const std::string& cwd, std::map<std::string, std::string> env = {},
                const std::string& input = "") {
    env.emplace("TARQO_URL", fake.URL());
    env.emplace("TARQO_TOKEN", "tok");
    return Tarqo(home, std::move(args), env, input, cwd);
  }
  // System S1 (an envoy system without git) and the routes by which
  // `link config git` gives it an HTTPS repository.
  void ScriptConfigGit() {
    fake.On("GET", "/v1/systems/S1", Reply{200, R"({"result":{"id":"S1","name":"demo","type":"template.envoy:2.1"}})"});
    fake.On("PUT", "/v1/secrets/systems/S1/git-temp", Reply{200, "{}"});
    fake.On("POST", "/v1/systems/source-control/verify-config", Reply{200, "{}"});
    fake.On("DELETE", "/v1/secrets/systems/S1/git-temp", Reply{404, ""});
    fake.On("PUT", "/v1/secrets/systems/S1/git", Reply{200, "{}"});
    fake.On("PUT", "/v1/systems/S1", Reply{200, "{}"});
  }
  // System alpha (a1), an envoy system whose bundle, version 7, is EnvoyBundle().
  void ServeAlpha() {
    fake.On("GET", "/v1/system-types", Reply{200, kSystemTypes});
    fake.On("GET", "/v1/systems",
            Reply{200, R"({"result":[{"id":"a1","name":"alpha","type":"template.envoy:2.1"}]})"});
    fake.On("GET", "/v1/systems/a1/bundles", Reply{200, R"({"result":[{"id":"policy","version":7}]})"});
    fake.On("GET", "/v1/systems/a1/bundles/policy/7/bundle", Reply{200, EnvoyBundle(), "application/gzip"});
  }
  // System kube (k1), a kubernetes system whose bundle, version 4, is `bundle`.
  void ServeKube(const std::string& bundle) {
    fake.On("GET", "/v1/systems",
            Reply{200, R"({"result":[{"id":"k1","name":"kube","type":"template.kubernetes:1.0"}]})"});
    fake.On("GET", "/v1/systems/k1/bundles", Reply{200, R"({"result":[{"id":"policy","version":4}]})"});
    fake.On("GET", "/v1/systems/k1/bundles/policy/4/bundle", Reply{200, bundle, "application/gzip"});
  }
  // Method and path of every request, in order.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    for (const auto& r : fake.Requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  Home home;
  fakes::FakeService fake;
};

TEST_F(LinkTest, ProjectIsFoundFromBelowAndEnvironmentWins) {
  std::string dir = Project("name: demo\nsystem: S1\npolicyPath: authorization\nprojectFormat: rego\n");
  fs::create_directories(dir + "/a/b");
  RunResult r = Run({"link", "config", "read", "-o", "json", "name"}, dir + "/a/b");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "demo\n");

  r = Run({"link", "config", "read", "-o", "json", "system"}, dir, {{"TARQO_SYSTEM", "S2"}});
  EXPECT_EQ(r.out, "S2\n");
  r = Run({"link", "config", "read", "missing"}, dir);
  EXPECT_EQ(r.err, "Error: filtering object for path \"missing\": missing is not found\n");

  fs::create_directories(home.dir() + "/elsewhere");
  r = Run({"link", "config", "read"}, home.dir() + "/elsewhere");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: failed to initialize Tarqo Link: could not find root project directory: if you have not "
            "initialized a project yet, run 'tarqo link init'\n");
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(LinkTest, NoProjectWithoutAConfigFileNorInTheHomeFolder) {
  const std::string notFound =
      "Error: failed to initialize Tarqo Link: could not find root project directory: if you have not initialized a "
      "project yet, run 'tarqo link init'\n";
  // A .tarqo/ without config under /x, and the user's own bundle/ in /x/a.
  const std::string x = home.dir() + "/x";
  fs::create_directories(x + "/.tarqo");
  Write(x + "/a/bundle/mine.rego", "package mine\n");
  // The user configuration in the home folder, which is no project either.
  home.WriteConfig("url: " + fake.URL() + "\ntoken: tok\n");
  const std::string userConfig = home.ReadConfig();
  const std::vector<std::string> commands[] = {
      {"link", "bundle", "update", "-r"},
      {"link", "config", "read"},
      {"link", "test"},
      {"link", "validate", "compliance"},
  };
  for (const std::string& cwd : {x + "/a", home.dir()}) {
    for (const auto& args : commands) {
      RunResult r = Run(args, cwd, {{"TARQO_SYSTEM", "s"}});
      EXPECT_EQ(r.status, 1) << cwd << " " << args[1];
      EXPECT_EQ(r.err, notFound) << cwd << " " << args[1];
      EXPECT_EQ(r.out, "") << cwd << " " << args[1];
    }
  }
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_EQ(ReadFile(x + "/a/bundle/mine.rego"), "package mine\n");
  EXPECT_FALSE(fs::exists(home.dir() + "/bundle"));
  EXPECT_EQ(home.ReadConfig(), userConfig);

  // Once /x has its config, the same command finds the project from below.
  Write(x + "/.tarqo/config", "name: demo\nsystem: S1\n");
  RunResult r = Run({"link", "config", "read", "-o", "json", "name"}, x + "/a");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "demo\n");

  // Nor does init make a project of the home folder.
  r = Run({"link", "init", "-c", "-n", "demo", "-t", "envoy", "-p", "authorization", "-g"}, home.dir());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: cannot initialize a project in the home directory: its .tarqo/config is the user configuration; "
            "run 'tarqo link init' in the project's own directory\n");
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_EQ(home.ReadConfig(), userConfig);
}

TEST_F(LinkTest, ConfigReadTable) {
  std::string dir = Project(
      "name: demo\nsystem: S1\nlogColumns: [\"TYPE=result.outcome.policy_type\"]\n"
      "targets:\n- {name: prod, systemId: P1}\n");
  RunResult r = Run({"link", "config", "read"}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "PATH                       VALUE\n"
            "logColumns[0]              TYPE=result.outcome.policy_type\n"
            "name                       demo\n"
            "system                     S1\n"
            "targets[0].defaultSource   \n"
            "targets[0].name            prod\n"
            "targets[0].systemId        P1\n"
            "version                    \n\n");
  r = Run({"link", "config", "read", "-o", "json", "logColumns"}, dir);
  EXPECT_EQ(r.out, "[\"TYPE=result.outcome.policy_type\"]\n");
  // The system's record from the service, through the link client.
  fake.On("GET", "/v1/systems/S1", Reply{200, R"({"result":{"id":"S1","type":"template.envoy:2.1","n":1000000}})"});
  r = Run({"link", "config", "read", "-s", "system", "-o", "jsonpath", "{.type}"}, dir);
  EXPECT_EQ(r.out, "template.envoy:2.1\n");
  r = Run({"link", "config", "read", "-s", "system", "n"}, dir);
  EXPECT_THAT(r.out, HasSubstr("1e+06"));
  EXPECT_THAT(fake.RequestsTo("GET", "/v1/systems/S1").at(0).Header("User-Agent"), StartsWith("tarqo-link/"));
}

TEST_F(LinkTest, GlobalConfigWorksOutsideAProject) {
  fake.On("GET", "/v1/system-types", Reply{200, kSystemTypes});
  RunResult r = Run({"link", "global-config", "read", "-o", "json", "systemTypes.#.name"}, home.dir());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[\"envoy\",\"kubernetes\",\"terraform\",\"entitlements\",\"custom\"]\n");
  EXPECT_EQ(fake.RequestsTo("GET", "/v1/system-types").at(0).query, "all=true");
  r = Run({"link", "global-config", "read", "-o", "json", "extendedSystemTypes.#.info.type_name"}, home.dir());
  EXPECT_EQ(r.out, "[\"template.envoy:2.0\",\"template.envoy:2.1\",\"template.kubernetes:1.0\"]\n");
}

TEST_F(LinkTest, LoginFailures) {
  fake.On("POST", "/v1/session", Reply{401, ""});
  RunResult r = Tarqo(home, {"link", "global-config", "read"},
                      {{"TARQO_URL", fake.URL()}, {"TARQO_USERNAME", "u"}, {"TARQO_PASSWORD", "p"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: could not initialize Tarqo Orrim client: invalid username/password\n");
  r = Tarqo(home, {"link", "global-config", "read"}, {});
  EXPECT_EQ(r.err, "Error: no organization id found\n");
}

// A bundle as the service builds it for a new envoy system.
std::string EnvoyBundle() {
  return TarGz({{".manifest", File, "{}"},
                {"main/main.rego", File, "package main\n"},
                {"policy/ingress/rules.rego", File, "package policy.ingress\n"},
                {"policy/data.json", File, "{}"},
                {"/policy/egress/rules.rego", File, "package policy.egress\n"}});
}

TEST_F(LinkTest, InitCreatesAnEnvoyProject) {
  fake.On("GET", "/v1/system-types", Reply{200, kSystemTypes});
  fake.On("POST", "/v1/systems", Reply{200, R"({"result":{"id":"sys1","name":"demo"}})"});
  fake.On("GET", "/v1/systems/sys1", Reply{200, R"({"result":{"id":"sys1","status":"Ready"}})"});
  fake.On("GET", "/v1/systems/sys1/bundles",
          std::vector<Reply>{Reply{200, R"({"result":[{"id":"policy","version":1,"revision":"r1"}]})"},
                             Reply{200, R"({"result":[{"id":"policy","version":2,"revision":"r2"}]})"}});
  fake.On("PUT", "/v1/policies/systems/sys1/test", Reply{200, "{}"});
  fake.On("GET", "/v1/systems/sys1/bundles/policy/2/bundle", Reply{200, EnvoyBundle(), "application/gzip"});
  std::string dir = home.dir() + "/work";
  fs::create_directories(dir);
  RunResult r = Run({"link", "init", "-c", "-n", "demo", "-t", "envoy", "-p", "authorization", "-g"}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Welcome to Tarqo Link! Let's get you started...\n\nYou're all set, happy policy authoring!\n");
  EXPECT_EQ(ReadFile(dir + "/.tarqo/config"),
            "logColumns:\n"
            "- TYPE=result.outcome.policy_type\n"
            "- METHOD=input.attributes.request.http.method\n"
            "- PATH=input.attributes.request.http.path\n"
            "- HOST=input.attributes.request.http.host\n"
            "name: demo\npolicyPath: authorization\nprojectFormat: rego\nprojectType: envoy\nsystem: sys1\n"
            "version: \"1.0\"\n");
  EXPECT_EQ(ReadFile(dir + "/authorization/.gitignore"), "bundle\n");
  EXPECT_TRUE(fs::exists(dir + "/authorization/src/policy/ingress/rules.rego"));
  EXPECT_TRUE(fs::exists(dir + "/authorization/src/policy/egress/rules.rego"));
  EXPECT_FALSE(fs::exists(dir + "/authorization/src/main/main.rego"));
  EXPECT_FALSE(fs::exists(dir + "/authorization/src/.manifest"));
  EXPECT_FALSE(fs::exists(dir + "/authorization/src/policy/data.json"));
  EXPECT_TRUE(fs::exists(dir + "/authorization/bundle/main/main.rego"));

  auto create = fake.RequestsTo("POST", "/v1/systems");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_THAT(create[0].body, HasSubstr(R"("name":"demo")"));
  EXPECT_THAT(create[0].body, HasSubstr(R"("type":"template.envoy:2.1")"));
  auto put = fake.RequestsTo("PUT", "/v1/policies/systems/sys1/test");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_THAT(put[0].body, HasSubstr(R"("egress_test.rego":"package test\n\nimport data.policy.egress\n)"));
  EXPECT_THAT(put[0].body, HasSubstr(R"("ingress_test.rego":)"));

  r = Run({"link", "init", "-c", "-n", "demo", "-t", "envoy", "-p", "authorization", "-g"}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: a tarqo link config file was found. If you would like to start over, remove the .tarqo "
            "directory and run 'tarqo link init' again\n");
}

// The user's .gitignore and sources in the policy folder before init: the
// lines stay ("bundle" added where no line names it), a link to a file in
// the project is written through while one that leads out of it is
// refused, as is a file the user may not write, and a source file with
// other content than the bundle's is kept and named.
TEST_F(LinkTest, InitKeepsTheUsersFiles) {
  ServeAlpha();
  enum Linked { No, Inside, Outside };
  struct Case {
    std::string name;
    std::optional<std::string> gitignore;  // the user's, when there is one
    Linked linked;                         // .gitignore a link to a shared file in the project, or beside it
    std::string after;
    mode_t mode;
    std::string err;  // empty: the run succeeds
  };
  const Case cases[] = {
      {"none", std::nullopt, No, "bundle\n", 0644, ""},
      {"lines", "node_modules/\n", No, "node_modules/\nbundle\n", 0644, ""},
      {"no line end", "node_modules/", No, "node_modules/\nbundle\n", 0644, ""},
      {"already", "*.log\n/bundle/\n", No, "*.log\n/bundle/\n", 0644, ""},
      {"linked in the project", "node_modules/\n", Inside, "node_modules/\nbundle\n", 0644, ""},
      {"linked out of the project", "node_modules/\n", Outside, "node_modules/\n", 0644,
       "Error: unable to write gitignore file: refusing to write authorization/.gitignore: it leads to SHARED, "
       "outside the project PROJECT\n"},
      {"read-only", "node_modules/\n", No, "node_modules/\n", 0444,
       "Error: unable to write gitignore file: open authorization/.gitignore: permission denied\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = home.dir() + "/p-" + std::to_string(&c - cases);
    const std::string gitignore = dir + "/authorization/.gitignore";
    const std::string shared =
        c.linked == Inside ? dir + "/shared/gitignore" : home.dir() + "/shared-" + std::to_string(&c - cases);
    Write(dir + "/authorization/src/policy/ingress/rules.rego", "package policy.ingress\n\nallow := true\n");
    Write(dir + "/authorization/src/policy/egress/rules.rego", "package policy.egress\n");  // as in the bundle
    if (c.gitignore && c.linked != No) {
      Write(shared, *c.gitignore);
      fs::create_symlink(shared, gitignore);
    } else if (c.gitignore) {
      std::ofstream(gitignore) << *c.gitignore;
    }
    if (c.gitignore) fs::permissions(gitignore, fs::perms(c.mode));
    const std::vector<std::string> init{"link", "init", "-e", "-n", "alpha", "-t", "envoy", "-p", "authorization", "-g"};
    RunResult r = Spawn(home, BoundByPermissions(init), {{"TARQO_URL", fake.URL()}, {"TARQO_TOKEN", "tok"}}, "", dir);
    EXPECT_EQ(ReadFile(gitignore), c.after);
    EXPECT_EQ(fs::is_symlink(gitignore), c.linked != No);
    if (c.linked != No) {
      EXPECT_EQ(ReadFile(shared), c.after);
    }
    EXPECT_EQ(ReadFile(dir + "/authorization/src/policy/ingress/rules.rego"),
              "package policy.ingress\n\nallow := true\n");
    if (!c.err.empty()) {
      std::string want = c.err;
      if (c.linked == Outside) {
        want.replace(want.find("SHARED"), 6, fs::canonical(shared).string());
        want.replace(want.find("PROJECT"), 7, fs::canonical(dir).string());
      }
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, want);
      EXPECT_EQ(fs::status(gitignore).permissions(), fs::perms(c.mode));
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("You're all set"));
    EXPECT_EQ(r.err,
              "Warning: authorization/src/policy/ingress/rules.rego already exists with other content: your file is "
              "kept as it is\n");
    EXPECT_EQ(ReadFile(dir + "/authorization/src/policy/egress/rules.rego"), "package policy.egress\n");
    // The bundle stays the tool's own: the user's Rego is applied over the system's.
    EXPECT_EQ(ReadFile(dir + "/authorization/bundle/policy/ingress/rules.rego"),
              "package policy.ingress\n\nallow := true\n");
    EXPECT_TRUE(fs::exists(dir + "/authorization/bundle/main/main.rego"));
  }
}

// Texts from the service or from files reach the terminal escaped, on the
// standard error stream as on the standard output: a system's git reference,
// a file name in a warning and in an error, and a service's message inside
// an error, each with ESC, BEL and the C1 control U+009B.
TEST_F(LinkTest, TextsFromOutsideAreEscaped) {
  const std::string bad = "\x1b]0;t\x07\xc2\x9b";  // sets a window title; CSI in its C1 form
  const std::string shown = "\\x1b]0;t\\x07\\u009b";
  const std::string badJSON = R"(\u001b]0;t\u0007\u009b)";
  fake.On("GET", "/v1/system-types", Reply{200, kSystemTypes});
  fake.On("GET", "/v1/systems", Reply{200, R"({"result":[{"id":"a1","name":"alpha","type":"template.envoy:2.1"}]})"});
  fake.On("GET", "/v1/systems/a1",
          Reply{200, R"({"result":{"id":"a1","name":"alpha","type":"template.envoy:2.1","source_control":{"origin":)"
                     R"({"url":"https://git.example.com/p.git","reference":"main)" +
                         badJSON + R"("}}}})"});
  fake.On("GET", "/v1/systems/e1/bundles", Reply{418, "no such system " + bad});
  fake.On("GET", "/v1/systems/a1/bundles", Reply{200, R"({"result":[{"id":"policy","version":7}]})"});
  fake.On("GET", "/v1/systems/a1/bundles/policy/7/bundle",
          Reply{200,
                TarGz({{".manifest", File, "{}"},
                       {"main/main.rego", File, "package main\n"},
                       {"policy/r" + bad + ".rego", File, "package policy.r\n"}}),
                "application/gzip"});
  const std::string project = Project("name: demo\nsystem: a1\npolicyPath: authorization\nprojectFormat: rego\n");
  const std::string erring = home.dir() + "/erring";
  Write(erring + "/.tarqo/config", "name: demo\nsystem: e1\npolicyPath: authorization\nprojectFormat: rego\n");
  const std::string fresh = home.dir() + "/fresh";
  Write(fresh + "/authorization/src/policy/r" + bad + ".rego", "package policy.r\n\nmine := true\n");
  const std::string outside = home.dir() + "/out" + bad;
  fs::create_directories(outside);
  fs::create_symlink(outside, project + "/linkdir");

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string cwd;
    std::map<std::string, std::string> env;
    std::string errContains;  // in its escaped form
  };
  const Case cases[] = {
      {"a system's git reference", {"link", "config", "git", "-r", "https://git.example.com/p.git"}, project, {},
       "Git Reference: main" + shown + "\n"},
      {"a file name in a warning",
       {"link", "init", "-e", "-n", "alpha", "-t", "envoy", "-p", "authorization", "-g"},
       fresh,
       {},
       "Warning: authorization/src/policy/r" + shown + ".rego already exists with other content"},
      {"a file name in an error", {"link", "bundle", "update", "-r"}, project, {{"TARQO_POLICYPATH", "linkdir"}},
       "linkdir leads to " + fs::canonical(home.dir()).string() + "/out" + shown + ", outside the project"},
      {"a service's message in an error", {"link", "bundle", "update", "-r"}, erring, {}, "no such system " + shown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Run(c.args, c.cwd, c.env);
    EXPECT_THAT(r.err, HasSubstr(c.errContains));
    for (const std::string& stream : {r.out, r.err}) {
      EXPECT_EQ(stream.find('\x1b'), std::string::npos) << stream;
      EXPECT_EQ(stream.find('\x07'), std::string::npos) << stream;
      EXPECT_EQ(stream.find("\xc2\x9b"), std::string::npos) << stream;
    }
  }
}

// A FIFO where init writes is never waited on: a source file that is one is
// kept and named as the user's own; a .gitignore that is one is refused.
TEST_F(LinkTest, InitNeverWaitsOnAFifo) {
  ServeAlpha();
  struct Case {
    std::string fifo;  // below the project
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"authorization/src/policy/ingress/rules.rego", 0,
       "Warning: authorization/src/policy/ingress/rules.rego already exists with other content: your file is kept "
       "as it is\n"},
      {"authorization/.gitignore", 1,
       "Error: unable to write gitignore file: read authorization/.gitignore: not a regular file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fifo);
    const std::string dir = home.dir() + "/fifo-" + std::to_string(&c - cases);
    fs::create_directories(fs::path(dir + "/" + c.fifo).parent_path());
    ASSERT_EQ(mkfifo((dir + "/" + c.fifo).c_str(), 0600), 0);
    RunResult r = Run({"link", "init", "-e", "-n", "alpha", "-t", "envoy", "-p", "authorization", "-g"}, dir);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    struct stat st;
    ASSERT_EQ(lstat((dir + "/" + c.fifo).c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
}

// A policy folder, or its bundle or src folder, that a symbolic link takes
// out of the project is refused by every command that uses it, before
// anything is read or written; a link that stays inside is fine.
TEST_F(LinkTest, PolicyPathLinkedOutOfTheProjectIsRefused) {
  const std::string victim = home.dir() + "/victim";
  Write(victim + "/bundle/data.txt", "the user's\n");
  Write(victim + "/src/mine.rego", "package mine\n");
  const std::string dir = Project("system: S1\npolicyPath: authz\nprojectFormat: rego\n");
  const std::string root = fs::canonical(dir).string();
  const std::string outside = fs::canonical(victim).string();
  fs::create_symlink("../victim", dir + "/linkdir");
  Write(dir + "/authz/src/p.rego", "package p\n");
  Write(dir + "/authz/bundle/old.rego", "old\n");
  Write(dir + "/half/src/p.rego", "package p\n");
  fs::create_symlink("../../victim/bundle", dir + "/half/bundle");
  Write(dir + "/other/bundle/old.rego", "old\n");
  fs::create_symlink(victim + "/src", dir + "/other/src");
  fs::create_symlink("authz", dir + "/inside");
  fake.On("GET", "/v1/systems/S1/bundles", Reply{200, R"({"result":[{"id":"policy","version":5}]})"});
  fake.On("GET", "/v1/systems/S1/bundles/policy/5/bundle",
          Reply{200, TarGz({{"fresh.rego", File, "f"}}), "application/gzip"});
  struct Case {
    std::string policyPath, error;
  };
  const Case cases[] = {
      {"linkdir", "linkdir leads to " + outside},
      {"linkdir/", "linkdir leads to " + outside},
      {"half", "half/bundle leads to " + outside + "/bundle"},
      {"other", "other/src leads to " + outside + "/src"},
  };
  const std::vector<std::string> commands[] = {
      {"link", "bundle", "update", "-r"}, {"link", "test"}, {"link", "config", "read"}};
  for (const Case& c : cases) {
    for (const auto& args : commands) {
      SCOPED_TRACE(c.policyPath + " " + args[1]);
      RunResult r = Run(args, dir, {{"TARQO_POLICYPATH", c.policyPath}});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "Error: failed to initialize Tarqo Link: invalid policyPath \"" + c.policyPath + "\": " +
                           c.error + ", outside the project " + root + "\n");
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_EQ(ReadFile(victim + "/bundle/data.txt"), "the user's\n");
  EXPECT_EQ(ReadFile(victim + "/src/mine.rego"), "package mine\n");
  EXPECT_EQ(ReadFile(dir + "/other/bundle/old.rego"), "old\n");

  // init -p with such a folder stops before the service is asked anything.
  const std::string fresh = home.dir() + "/fresh";
  fs::create_directories(fresh);
  fs::create_symlink(victim, fresh + "/linkdir");
  RunResult r = Run({"link", "init", "-c", "-n", "demo", "-t", "envoy", "-p", "linkdir", "-g"}, fresh);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: invalid policyPath \"linkdir\": linkdir leads to " + outside + ", outside the project " +
                       fs::canonical(fresh).string() + "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_FALSE(fs::exists(fresh + "/.tarqo"));

  // A link that stays in the project works as the folder it names.
  r = Run({"link", "bundle", "update", "-r"}, dir, {{"TARQO_POLICYPATH", "inside"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir + "/authz/bundle/fresh.rego"), "f");
  EXPECT_EQ(ReadFile(dir + "/authz/bundle/p.rego"), "package p\n");
  EXPECT_TRUE(fs::is_symlink(dir + "/inside"));
}

// Links below the checked folders, as a cloned project can carry them: in
// the tool's own bundle folder they are replaced as a whole, below src they
// are refused naming them; nothing outside the project is written.
TEST_F(LinkTest, LinksBelowTheProjectAreNeverWrittenThrough) {
  ServeAlpha();
  const std::string victim = home.dir() + "/victim.txt";
  const std::string outside = home.dir() + "/outside";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string link, to;  // below the project, and where it leads
    std::string err;       // empty: the run succeeds
  };
  const std::vector<std::string> init{"link", "init", "-e", "-n", "alpha", "-t", "envoy", "-p", "authorization", "-g"};
  const Case cases[] = {
      {"a file link in the bundle", {"link", "bundle", "update"}, "authorization/bundle/policy/ingress/rules.rego",
       victim, ""},
      {"a folder link in the bundle", {"link", "bundle", "update"}, "authorization/bundle/policy/ingress",
       "../../../../outside", ""},
      {"a folder link in the bundle, refreshed", {"link", "bundle", "update", "-r"},
       "authorization/bundle/policy/ingress", outside, ""},
      {"a folder link in the sources", init, "authorization/src/policy", outside,
       "Error: could not copy files: could not write file: unable to create directories "
       "authorization/src/policy/egress: refusing to write through the symbolic link authorization/src/policy\n"},
      {"a file link in the sources", init, "authorization/src/policy/ingress/rules.rego", victim,
       "Warning: authorization/src/policy/ingress/rules.rego already exists with other content: your file is kept "
       "as it is\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = home.dir() + "/p-" + std::to_string(&c - cases);
    fs::remove_all(outside);
    fs::create_directories(outside);
    Write(victim, "the user's\n");
    Write(dir + "/authorization/src/policy/ingress/rules.rego", "package policy.ingress\n\nallow := true\n");
    if (c.args[1] == "bundle") {
      Write(dir + "/.tarqo/config", "system: a1\npolicyPath: authorization\nprojectFormat: rego\n");
      Write(dir + "/authorization/bundle/main/main.rego", "package main\n");
      fs::remove_all(dir + "/authorization/src/policy/ingress");
      Write(dir + "/authorization/src/policy/ingress/rules.rego", "package policy.ingress\n\nallow := true\n");
    } else {
      fs::remove_all(dir + "/authorization/src");
    }
    fs::create_directories(fs::path(dir + "/" + c.link).parent_path());
    fs::create_symlink(c.to, dir + "/" + c.link);
    RunResult r = Run(c.args, dir);
    EXPECT_EQ(ReadFile(victim), "the user's\n");
    EXPECT_TRUE(fs::is_empty(outside));
    if (c.args[1] == "bundle") {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_FALSE(fs::is_symlink(dir + "/" + c.link));
      EXPECT_EQ(ReadFile(dir + "/authorization/bundle/policy/ingress/rules.rego"),
                "package policy.ingress\n\nallow := true\n");
      EXPECT_TRUE(fs::exists(dir + "/authorization/bundle/main/main.rego"));
    } else {
      const bool failed = c.err.rfind("Error: ", 0) == 0;
      EXPECT_EQ(r.status, failed ? 1 : 0);
      EXPECT_EQ(r.out.find("You're all set") == std::string::npos, failed);
      EXPECT_EQ(r.err, c.err);
      EXPECT_TRUE(fs::is_symlink(dir + "/" + c.link));
    }
  }
}

// A format that seeds nothing is refused before anything is asked, created
// or written; a YAML project used without the experimental support names
// the variable, whether or not an old build is there.
TEST_F(LinkTest, FormatsWithoutTheirBuild) {
  fake.On("GET", "/v1/system-types", Reply{200, kSystemTypes});
  const std::string fresh = home.dir() + "/fresh";
  fs::create_directories(fresh);
  RunResult r = Run({"link", "init", "-c", "-n", "demo", "-t", "envoy", "-p", "authz", "-g", "-f", "bogus"}, fresh,
                    {{"TARQO_LINK_EXPERIMENTAL_YAML", "enable"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: invalid format \"bogus\": must be \"rego\" or \"yaml\"\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fs::is_empty(fresh));
  EXPECT_TRUE(fake.Requests().empty());

  const std::string dir = Project("system: S1\npolicyPath: authz\nprojectFormat: yaml\n");
  Write(dir + "/authz/src/policy/rules.yaml", "package: policy\n");
  Write(dir + "/authz/bundle/old.rego", "old\n");
  const std::string error =
      "the project's format \"yaml\" is built by the experimental YAML support, which is off: set "
      "TARQO_LINK_EXPERIMENTAL_YAML=enable (or use projectFormat \"rego\" for Rego sources)\n";
  for (bool stale : {false, true}) {
    if (stale) Write(dir + "/.tarqo/rego/policy/stale.rego", "package policy\n\nallow := true\n");
    struct Case {
      std::vector<std::string> args;
      std::string error;
    };
    const Case cases[] = {
        {{"link", "bundle", "update"}, "Error: could not run build: " + error},
        {{"link", "bundle", "update", "-r"}, "Error: could not run build: " + error},
        {{"link", "test"}, "Error: could not run build: " + error},
        {{"link", "validate", "compliance"}, "Error: could not run build: " + error},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.args[1] + (stale ? " with an old build" : ""));
      r = Run(c.args, dir, {{"TARQO_LINK_EXPERIMENTAL_YAML", "Enable"}});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, c.error);
    }
  }
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_EQ(ReadFile(dir + "/authz/bundle/old.rego"), "old\n");
  EXPECT_FALSE(fs::exists(dir + "/authz/bundle/policy/stale.rego"));
}

TEST_F(LinkTest, InitRefusesAPathOutsideTheProject) {
  fake.On("GET", "/v1/system-types", Reply{200, kSystemTypes});
  fs::create_directories(home.dir() + "/work");
  RunResult r = Run({"link", "init", "-c", "-n", "demo", "-t", "envoy", "-p", "../out", "-g"}, home.dir() + "/work");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: invalid policyPath \"../out\": must be a relative path inside the project\n");
  EXPECT_TRUE(fake.RequestsTo("POST", "/v1/systems").empty());
}

// The wizard on a terminal: every question asked, a path outside refused.
TEST_F(LinkTest, InitAsksOnATerminal) {
  fake.On("GET", "/v1/system-types", Reply{200, kSystemTypes});
  ServeKube(TarGz({{"admission_control/data.json", File, "{}"}, {"policy/other.rego", File, "x"}}));
  std::string dir = home.dir() + "/kube";
  fs::create_directories(dir);
  RunResult r = TarqoOnPty(home, {"link", "init"},
                           {{"connect with an existing one?", "j\r"},
                            {"(this must match your existing system name)", "kube\r"},
                            {"What kind of project is this?", "j\r"},
                            {"Where should policies be stored in your project?", "/abs\r"},
                            {"must be a relative path inside the project", "\x7f\x7f\x7f\x7fpol\r"},
                            {"set up git integration now or later?", "j\r"}},
                           {{"TARQO_URL", fake.URL()}, {"TARQO_TOKEN", "tok"}}, dir);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("No problem. FYI -- you'll need to set up git with 'tarqo link config git'"));
  EXPECT_THAT(ReadFile(dir + "/.tarqo/config"), HasSubstr("policyPath: pol\n"));
  EXPECT_TRUE(fs::exists(dir + "/pol/src/admission_control/data.json"));
  EXPECT_FALSE(fs::exists(dir + "/pol/src/policy/other.rego"));
  EXPECT_EQ(fake.RequestsTo("GET", "/v1/systems").at(0).query,
            "datasources=false&migration_history=false&migrations=false&name=%5Ekube%24&policies=false");
}

// System-type titles from the service are drawn escaped by the prompts, on
// the list and on the chosen line.
TEST_F(LinkTest, InitPromptsShowTitlesEscaped) {
  fake.On("GET", "/v1/system-types", Reply{200, R"({"result":[
    {"name":"envoy","version":"2.1.0","title":"Envoy\u001b[2J","type_name":"template.envoy:2.1"},
    {"name":"kubernetes","version":"1.0.0","title":"Kube\u001b]0;t\u0007\u009b\u202ernetes",
     "type_name":"template.kubernetes:1.0"}]})"});
  ServeKube(TarGz({{"admission_control/data.json", File, "{}"}}));
  std::string dir = home.dir() + "/kube";
  fs::create_directories(dir);
  RunResult r = TarqoOnPty(home, {"link", "init", "-e", "-n", "kube", "-p", "pol", "-g"},
                           {{"What kind of project is this?", "j\r"}}, {{"TARQO_URL", fake.URL()}, {"TARQO_TOKEN", "tok"}},
                           dir);
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string shown = "Kube\\x1b]0;t\\x07\\u009b\\u202ernetes";
  const size_t listed = r.out.find(shown);
  ASSERT_NE(listed, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\u2714"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(shown, r.out.find("\u2714")), std::string::npos) << r.out;  // the chosen line
  EXPECT_NE(r.out.find("Envoy\\x1b[2J"), std::string::npos) << r.out;
  for (const char* raw : {"\x1b[2J", "\x1b]", "\x07", "\xc2\x9b", "\xe2\x80\xae"}) {
    EXPECT_EQ(r.out.find(raw), std::string::npos) << raw;
  }
}

// A closed standard input: every question the run would reach is refused
// at once by the flag that answers it, before anything is printed or made.
TEST_F(LinkTest, InitWithoutATerminalNamesTheMissingFlags) {
  fake.On("GET", "/v1/system-types", Reply{200, kSystemTypes});
  std::string dir = home.dir() + "/work";
  fs::create_directories(dir);
  struct Case {
    std::vector<std::string> args;
    std::string missing;
  };
  const std::vector<Case> cases = {
      {{}, "--create or --existing, --name, --type, --path, --skip-git"},
      {{"-e", "-n", "demo"}, "--type, --path, --skip-git"},
      {{"-c", "-n", "demo", "--system-type", "template.envoy:2.1", "-p", "authorization"}, "--skip-git"},
      {{"-c", "-t", "envoy", "-p", "authorization", "-g"}, "--name"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"link", "init"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Run(args, dir);
    EXPECT_EQ(r.status, 1) << c.missing;
    EXPECT_EQ(r.err, "Error: the standard input is not a terminal to ask for values: set " + c.missing + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_TRUE(fake.Requests().empty());
}

// The system's bundle has nothing under the project's kind of files: the
// sources start empty and a second init is refused only for the project.
TEST_F(LinkTest, InitFromABundleWithoutSources) {
  fake.On("GET", "/v1/system-types", Reply{200, kSystemTypes});
  ServeKube(TarGz({{"policy/other.rego", File, "x"}}));
  std::string dir = home.dir() + "/kube";
  fs::create_directories(dir);
  RunResult r = Run({"link", "init", "-e", "-n", "kube", "-t", "kubernetes", "-p", "pol", "-g"}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_directory(dir + "/pol/src"));
  EXPECT_TRUE(fs::is_empty(dir + "/pol/src"));
}

// A rule for a role is left for the author to complete: until then it
// allows nothing, while a rule for any role allows as written. A
// byte-order mark before the source or the project's configuration is no
// content.
TEST_F(LinkTest, BuildLeavesRoleRulesClosed) {
  for (const std::string mark : {"", "\xef\xbb\xbf"}) {
    std::string dir = Project(mark + "name: demo\nsystem: S1\npolicyPath: authz\nprojectFormat: yaml\n");
    Write(dir + "/authz/src/api/rules.yaml", mark + "package: api\nrules:\n  /items:\n    GET: admin\n    HEAD: '*'\n");
    RunResult r = Run({"link", "build"}, dir, {{"TARQO_LINK_EXPERIMENTAL_YAML", "enable"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir + "/.tarqo/rego/api/rules.rego"),
              "package api\n\ndefault allow = false \n"
              "\nallow {\n\tinput.attributes.request.http.method == \"GET\"\n\tinput.parsed_path = [\"items\"]\n"
              "\t# parse subject from request\n\t# map subject to roles from data provider\n"
              "\t# make sure one of subject's assigned roles matches \"admin\"\n"
              "\t# replace the next line with the role check; until then this rule allows nothing\n"
              "\tfalse\n}\n"
              "\nallow {\n\tinput.attributes.request.http.method == \"HEAD\"\n\tinput.parsed_path = [\"items\"]\n}\n\n")
        << mark.size();
  }
}

// Texts of the YAML source reach the module as Rego string literals: a
// byte-order mark in a test input, a method, a path segment, an object key
// or a role is written escaped, and the module parses.
TEST_F(LinkTest, BuildWritesTextsAsRegoStrings) {
  const std::string bom = "\xef\xbb\xbf";
  std::string dir = Project("name: demo\nsystem: S1\npolicyPath: authz\nprojectFormat: yaml\n");
  Write(dir + "/authz/src/api/rules.yaml", "package: api\nrules:\n  /a" + bom + "b: {G" + bom + "ET: ro" + bom +
                                               "le}\ntests:\n  t:\n    subject: api.allow\n    input: {k" + bom +
                                               "ey: [\"x" + bom + "y\", 1.5, true, null]}\n");
  RunResult r = Run({"link", "build"}, dir, {{"TARQO_LINK_EXPERIMENTAL_YAML", "enable"}});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string rego = ReadFile(dir + "/.tarqo/rego/api/rules.rego");
  EXPECT_EQ(rego,
            "package api\n\ndefault allow = false \n"
            "\nallow {\n\tinput.attributes.request.http.method == \"G\\ufeffET\"\n"
            "\tinput.parsed_path = [\"a\\ufeffb\"]\n"
            "\t# parse subject from request\n\t# map subject to roles from data provider\n"
            "\t# make sure one of subject's assigned roles matches \"ro\\ufeffle\"\n"
            "\t# replace the next line with the role check; until then this rule allows nothing\n"
            "\tfalse\n}\n"
            "\ntest_t {\n\tapi.allow with input as {\"k\\ufeffey\":[\"x\\ufeffy\",1.5,true,null]}\n}\n\n");
  rego::ParserOptions v0;
  v0.version = rego::RegoVersion::V0;
  auto module = rego::ParseModule("rules.rego", rego, v0);
  EXPECT_TRUE(module.ok()) << module.error().Message();
}

// A hand-written Rego file and a YAML file that turns into the same module
// fail the build naming both, whichever way the build ends up used: the
// earlier build stays as it was.
TEST_F(LinkTest, BuildRefusesTwoSourcesOfOneModule) {
  std::string dir = Project("name: demo\nsystem: S1\npolicyPath: authz\nprojectFormat: yaml\n");
  Write(dir + "/authz/src/policy/x.yaml", "package: policy\n");
  Write(dir + "/authz/src/policy/y.yaml", "package: policy.y\n");
  RunResult r = Run({"link", "build"}, dir, {{"TARQO_LINK_EXPERIMENTAL_YAML", "enable"}});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string built = ReadFile(dir + "/.tarqo/rego/policy/x.rego");

  Write(dir + "/authz/src/policy/x.rego", "package policy\n\nhandwritten := true\n");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"link", "build"},
                                               std::vector<std::string>{"link", "bundle", "update"}}) {
    r = Run(args, dir, {{"TARQO_LINK_EXPERIMENTAL_YAML", "enable"}});
    EXPECT_EQ(r.status, 1) << args.back();
    EXPECT_THAT(r.err, HasSubstr("could not build files: could not write file: " + dir +
                                 "/authz/src/policy/x.rego and " + dir +
                                 "/authz/src/policy/x.yaml both give policy/x.rego\n"))
        << r.err;
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("successfully")));
    EXPECT_EQ(ReadFile(dir + "/.tarqo/rego/policy/x.rego"), built);
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir + "/.tarqo")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config", "rego"}));
}

constexpr const char* kBundles = R"({"result":[
  {"id":"policy","version":3,"revision":"r3","digest":"abcdef0123456789","created_at":"2024-01-05T10:20:30.123+02:00",
   "last_deployed_at":"2024-01-06T08:00:00Z","system_data":false},
  {"id":"policy","version":2,"revision":"r2","digest":"abcd1111","created_at":"2024-01-04T09:00:00Z"},
  {"id":"context","version":1,"revision":"c1","digest":"cccccccc99","created_at":"2024-01-03T09:00:00Z","system_data":false}]})";

TEST_F(LinkTest, BundleList) {
  std::string dir = Project("system: S1\n");
  fake.On("GET", "/v1/systems/S1/bundles", Reply{200, kBundles});
  fake.On("GET", "/v1/systems/S1/bundle-deploy", Reply{200, R"({"result":{"primary":{"id":"policy","version":3,"revision":"r3"}}})"});
  RunResult r = Run({"link", "bundle", "list"}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "    BUILT                 TYPE      DIGEST     VERSION   LAST DEPLOYED         PROMOTABLE\n"
            "*   Jan  5 10:20:30.123   policy    abcdef01   3         Jan  6 08:00:00.000   true\n"
            "    Jan  4 09:00:00.000   policy    abcd1111   2         -                     false\n"
            "    Jan  3 09:00:00.000   context   cccccccc   1         -                     false\n\n");
  r = Run({"link", "bundle", "list", "-o", "json", "-n", "2", "-k", "policy"}, dir);
  EXPECT_THAT(r.out, HasSubstr(R"("digest":"abcd1111","builtAt":"2024-01-04T09:00:00Z","lastDeployedAt":"0001-01-01T00:00:00Z")"));
  r = Run({"link", "bundle", "list", "-i", "-f", "-p"}, dir);
  EXPECT_EQ(r.out, "abcdef0123456789\n");

  fake.On("GET", "/v1/systems/S1/bundle-deploy", Reply{200, R"({"result":{}})"});
  r = Run({"link", "bundle", "list"}, dir);
  EXPECT_EQ(r.err, "Error: could not get bundles: could not get active bundles: no primary bundle is available\n");
}

// The YAML of the link commands writes numbers as YAML 1.1 readers read
// them back, as every YAML the tool prints does.
TEST_F(LinkTest, YamlNumbersReadBackAsNumbers) {
  std::string dir = Project("system: S1\n");
  fake.On("GET", "/v1/systems/S1",
          Reply{200, R"({"result":{"id":"S1","t":0.0000001,"h":1.5e6,"g":2000000000,"k":12345678901234567890123}})"});
  fake.On("GET", "/v1/systems/S1/bundles",
          Reply{200, R"({"result":[{"id":"policy","version":2000000000,"digest":"d","created_at":"2024-01-04T09:00:00Z"}]})"});
  fake.On("GET", "/v1/systems/S1/bundle-deploy",
          Reply{200, R"({"result":{"primary":{"id":"policy","version":2000000000}}})"});
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{"link", "config", "read", "-s", "system", "-o", "yaml"},
       {"t: 1.0e-07\n", "h: 1.5e+06\n", "g: 2000000000\n", "k: 12345678901234567890123\n"}},
      {{"link", "bundle", "list", "-o", "yaml"}, {"  version: 2000000000\n"}},
  };
  for (const Case& c : cases) {
    RunResult r = Run(c.args, dir);
    ASSERT_EQ(r.status, 0) << c.args[1] << ": " << r.err;
    for (const std::string& line : c.lines) EXPECT_THAT(r.out, HasSubstr(line)) << c.args[1];
  }
}

// An answer of the wrong shape is told in words: which answer, which
// member, what was expected; never the decoder's own terms.
TEST_F(LinkTest, AnswersOfTheWrongShapeAreToldInWords) {
  std::string dir = Project("system: S1\n");
  fake.On("GET", "/v1/systems/S1/bundle-deploy", Reply{200, R"({"result":{"primary":{"id":"policy","version":3}}})"});
  struct Case {
    std::string bundles;
    std::string said;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"result":[{"id":"policy","version":3,"created_at":5}]})",
            "\"result[0].created_at\" is the number 5, expected an RFC 3339 time"},
           {R"({"result":[{"id":"policy","version":3,"created_at":"yesterday"}]})",
            "\"result[0].created_at\" is a string \"yesterday\", expected an RFC 3339 time"},
           {R"({"result":[{"id":"policy","version":"3"}]})", "\"result[0].version\" is a string, expected an integer"},
       }) {
    fake.On("GET", "/v1/systems/S1/bundles", Reply{200, c.bundles});
    RunResult r = Run({"link", "bundle", "list"}, dir);
    EXPECT_EQ(r.status, 1) << c.bundles;
    EXPECT_THAT(r.err, HasSubstr("could not decode bundles list: " + c.said + "\n")) << r.err;
    for (const char* words : {"Go ", "UnmarshalJSON", "parsing time"}) {
      EXPECT_THAT(r.err, ::testing::Not(HasSubstr(words))) << r.err;
    }
  }

  // A new system without an id is no system to link to.
  fake.ClearRequests();
  fake.On("GET", "/v1/system-types", Reply{200, kSystemTypes});
  fake.On("POST", "/v1/systems", Reply{200, R"({"result":{"name":"demo"}})"});
  std::string work = home.dir() + "/work";
  fs::create_directories(work);
  RunResult r = Run({"link", "init", "-c", "-n", "demo", "-t", "envoy", "-p", "authorization", "-g"}, work);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: the service sent no id for the new system \"demo\"\n");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"GET /v1/system-types", "POST /v1/systems"}));
}

// A key given twice in the project's file is named; the later value holds.
TEST_F(LinkTest, RepeatedProjectKeysAreNamed) {
  std::string dir = Project("name: demo\nsystem: S1\nname: other\n");
  RunResult r = Run({"link", "config", "read", "-o", "json", "name"}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "other\n");
  EXPECT_EQ(r.err, "Warning: " + dir + "/.tarqo/config: key \"name\" is given more than once (lines 1 and 3); the "
                   "value of line 3 is used\n");
}

TEST_F(LinkTest, BundleActivateAndPromote) {
  std::string dir = Project(
      "system: S1\ntargets:\n- {name: staging, systemId: STG, defaultSource: prod}\n- {name: prod, systemId: PRD}\n");
  RunResult r = Run({"link", "bundle", "activate", "1234567"}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: at least 8 characters are needed to identify a digest - \"1234567\" is only 7 characters\n");
  EXPECT_TRUE(fake.Requests().empty());

  fake.On("GET", "/v1/systems/STG/bundles", Reply{200, kBundles});
  fake.On("POST", "/v1/systems/PRD/bundles",
          Reply{200, R"({"result":{"id":"policy","version":7,"revision":"p7","digest":"ffff0000aaaa","created_at":"2024-02-01T00:00:00Z"}})"});
  r = Run({"link", "bundle", "promote", "--source", "staging", "abcd1111"}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fake.RequestsTo("POST", "/v1/systems/PRD/bundles").at(0).body,
            "{\"source_system_id\":\"STG\",\"version\":2}\n");
  EXPECT_EQ(r.out,
            "Built        2024-02-01 00:00:00 +0000 UTC\nType         policy\nDigest       ffff0000aaaa\n"
            "Version      7\nPromotable   true\nActive       false\n\n");

  r = Run({"link", "bundle", "promote", "abcd1111"}, dir);
  EXPECT_EQ(r.err, "Error: no target found: no default target defined for the base system\n");
  fake.On("GET", "/v1/systems/S1/bundles", Reply{200, kBundles});
  r = Run({"link", "bundle", "promote", "-t", "qa", "abcd1111"}, dir);
  EXPECT_EQ(r.err,
            "Error: promoting bundle: unknown target \"qa\" - add \"qa\" to your project configuration as a target "
            "before trying again\n");

  fake.On("PUT", "/v1/systems/S1/bundle-deploy", Reply{200, "{}"});
  r = Run({"link", "bundle", "activate", "abcd1111"}, dir);
  EXPECT_EQ(r.out, "Bundle \"abcd1111\" activated successfully!\n");
  EXPECT_EQ(fake.RequestsTo("PUT", "/v1/systems/S1/bundle-deploy").at(0).body,
            "{\"primary\":{\"id\":\"policy\",\"revision\":\"r2\",\"version\":2}}\n");
}

TEST_F(LinkTest, BundleUpdateKeepsThePreviousBundleOnFailure) {
  std::string dir = Project("system: S1\npolicyPath: authz\nprojectFormat: rego\n");
  Write(dir + "/authz/bundle/old.rego", "old");
  Write(dir + "/authz/src/mine.rego", "mine");
  fake.On("GET", "/v1/systems/S1/bundles", Reply{200, R"({"result":[{"id":"policy","version":5}]})"});
  fake.On("GET", "/v1/systems/S1/bundles/policy/5/bundle",
          Reply{200, TarGz({{"fine.rego", File, "f"}, {"../x", File, "evil"}}), "application/gzip"});
  RunResult r = Run({"link", "bundle", "update", "-r"}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: unable to refresh bundle from Tarqo Orrim: downloading bundle contents: unable to sanitize archive "
            "path: content filepath is tainted: ../x\n");
  EXPECT_EQ(ReadFile(dir + "/authz/bundle/old.rego"), "old");
  EXPECT_FALSE(fs::exists(dir + "/authz/x"));

  // A member under a name of the tool's working folders refuses the bundle.
  fake.On("GET", "/v1/systems/S1/bundles/policy/5/bundle",
          Reply{200, TarGz({{"fine.rego", File, "f"}, {"p/.bundle.tarqo-staging-aaaaaaaa/x.rego", File, "x"}}),
                "application/gzip"});
  r = Run({"link", "bundle", "update", "-r"}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: unable to refresh bundle from Tarqo Orrim: downloading bundle contents: unable to write "
                   "file \"" + dir + "/authz/bundle/p/.bundle.tarqo-staging-aaaaaaaa/x.rego\" from archive: "
                   ".bundle.tarqo-staging-aaaaaaaa is a name kept for the tool's working folders\n");
  EXPECT_EQ(ReadFile(dir + "/authz/bundle/old.rego"), "old");
  EXPECT_FALSE(fs::exists(dir + "/authz/bundle/fine.rego"));

  fake.On("GET", "/v1/systems/S1/bundles/policy/5/bundle", Reply::Dropped(200, TarGz({{"big.rego", File, std::string(100000, 'x')}})));
  r = Run({"link", "bundle", "update", "-r"}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: unable to refresh bundle from Tarqo Orrim: downloading bundle contents: unable to download latest bundle: "));
  EXPECT_EQ(ReadFile(dir + "/authz/bundle/old.rego"), "old");

  fake.On("GET", "/v1/systems/S1/bundles/policy/5/bundle", Reply{200, TarGz({{"new.rego", File, "n"}}), "application/gzip"});
  r = Run({"link", "bundle", "update", "-r"}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Updating your local bundle...\n\nRefreshing your local bundle from Tarqo Orrim\nCleaning previous bundle\n"
            "New bundle synchronized from Tarqo Orrim\nApplying local policies to bundle\n"
            "Your local bundle has been updated!\n");
  EXPECT_FALSE(fs::exists(dir + "/authz/bundle/old.rego"));
  EXPECT_EQ(ReadFile(dir + "/authz/bundle/mine.rego"), "mine");
}

// Only the tool's own working folders beside the bundle are ever removed,
// told by their mark: folders of the user's that look like the working
// folders of this or of earlier versions stay, with what they hold.
TEST_F(LinkTest, BundleUpdateLeavesTheUsersFoldersBesideTheBundle) {
  std::string dir = Project("system: S1\npolicyPath: authz\nprojectFormat: rego\n");
  Write(dir + "/authz/bundle/old.rego", "old");
  Write(dir + "/authz/src/mine.rego", "package mine\n");
  const std::vector<std::string> users = {".bundle-20240101",           ".bundle.old-snapshot",
                                          ".bundle-abcd1234",           ".bundle.old-0a1b2c3d",
                                          ".bundle.tarqo-staging-Mine1234", ".bundle.tarqo-staging-mine1234",
                                          ".bundle.tarqo-old-0a1b2c3d"};
  for (const std::string& name : users) Write(dir + "/authz/" + name + "/keep.rego", "mine");
  fake.On("GET", "/v1/systems/S1/bundles", Reply{200, R"({"result":[{"id":"policy","version":5}]})"});
  fake.On("GET", "/v1/systems/S1/bundles/policy/5/bundle",
          Reply{200, TarGz({{"new.rego", File, "n"}}), "application/gzip"});
  for (const char* flag : {"-r", ""}) {
    std::vector<std::string> args{"link", "bundle", "update"};
    if (*flag) args.push_back(flag);
    RunResult r = Run(args, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir + "/authz/bundle/new.rego"), "n");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir + "/authz")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::vector<std::string> want = users;
    want.insert(want.end(), {"bundle", "src"});
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want) << flag;
    for (const std::string& name : users) EXPECT_EQ(ReadFile(dir + "/authz/" + name + "/keep.rego"), "mine") << name;
  }
}

// Runs tarqo with its standard output into a pipe whose reader goes once
// text has come through it, as "tarqo ... | head -c1" would; returns how the
// run ended, as Background::Wait tells it.
int RunUntilThePipeCloses(const Home& home, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env, const std::string& cwd,
                          const std::string& text) {
  int fds[2];
  if (pipe(fds) != 0) return -1000;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  const pid_t pid = StartTarqo(home, args, env, cwd, &fa);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string seen;
  char buf[256];
  for (ssize_t n; seen.find(text) == std::string::npos && (n = read(fds[0], buf, sizeof buf)) > 0;) {
    seen.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid) return -1000;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
}

// Whatever ends a run while it fills a staging folder (many files, so that
// it is still at it: unpacking the service's bundle, copying the local
// policies with or without a refresh, building) removes that folder and
// ends the run by that signal; the previous bundle and build stay as they
// were. A closed pipe does the same. What a SIGKILL leaves, the next run
// removes.
TEST_F(LinkTest, InterruptedRunsLeaveNoStagingFolders) {
  const std::string rego = Project("system: S1\npolicyPath: authz\nprojectFormat: rego\n");
  for (int i = 0; i < 10000; i++) {
    Write(rego + "/authz/src/m" + std::to_string(i % 50) + "/r" + std::to_string(i) + ".rego", "package mine\n");
  }
  Write(rego + "/authz/bundle/old.rego", "old\n");
  std::vector<TarEntry> entries;
  for (int i = 0; i < 20000; i++) {
    entries.push_back({"p" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".rego", File, "package p\n"});
  }
  fake.On("GET", "/v1/systems/S1/bundles", Reply{200, R"({"result":[{"id":"policy","version":5}]})"});
  fake.On("GET", "/v1/systems/S1/bundles/policy/5/bundle", Reply{200, TarGz(entries), "application/gzip"});

  const std::string yaml = home.dir() + "/yproj";
  Write(yaml + "/.tarqo/config", "system: S1\npolicyPath: authz\nprojectFormat: yaml\n");
  Write(yaml + "/.tarqo/rego/old.rego", "old\n");
  for (int i = 0; i < 10000; i++) {
    Write(yaml + "/authz/src/y" + std::to_string(i % 50) + "/r" + std::to_string(i) + ".yaml", "package: y\n");
  }
  const std::map<std::string, std::string> env{
      {"TARQO_URL", fake.URL()}, {"TARQO_TOKEN", "tok"}, {"TARQO_LINK_EXPERIMENTAL_YAML", "enable"}};

  struct Case {
    std::vector<std::string> args;
    std::string cwd, parent, staging;  // the staging trees: parent/<staging>XXXXXXXX/<tree>
    std::string after;                 // the line printed before the stage interrupted
    std::vector<std::string> names;    // what parent holds afterwards
    bool writesAgain;                  // the run prints again before the swap: a closed pipe ends it there
  };
  const std::vector<std::string> bundleNames{"bundle", "src"}, buildNames{"config", "rego"};
  const Case cases[] = {
      {{"link", "bundle", "update", "-r"}, rego, rego + "/authz", ".bundle.tarqo-staging-",
       "Cleaning previous bundle", bundleNames, true},
      {{"link", "bundle", "update", "-r"}, rego, rego + "/authz", ".bundle.tarqo-staging-",
       "Applying local policies", bundleNames, false},
      {{"link", "bundle", "update"}, rego, rego + "/authz", ".bundle.tarqo-staging-", "Applying local policies",
       bundleNames, false},
      {{"link", "build"}, yaml, yaml + "/.tarqo", ".rego.tarqo-staging-", "Building your project", buildNames, false},
  };
  auto names = [](const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  // Waits until the run has printed the line and fills its staging folder.
  auto filling = [&](Background& run, const Case& c) {
    for (int i = 0; i < 60000; i++) {
      if (run.Out().find(c.after) != std::string::npos) {
        // The tree is named after what it replaces (".bundle.tarqo-staging-" holds "bundle").
        const std::string tree = c.staging.substr(1, c.staging.find(".tarqo-") - 1);
        for (const std::string& name : names(c.parent)) {
          std::error_code ec;
          if (name.rfind(c.staging, 0) == 0 && !fs::is_empty(c.parent + "/" + name + "/" + tree, ec)) return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  for (const Case& c : cases) {
    // Every signal at the first stage; the others each with one.
    std::vector<int> sigs{SIGINT, SIGTERM, SIGHUP, SIGPIPE};
    if (&c != cases) sigs = {sigs[static_cast<size_t>(&c - cases) % sigs.size()]};
    for (int sig : sigs) {
      SCOPED_TRACE(c.args[1] + " " + c.after + " " + std::to_string(sig));
      Background run(home, c.args, env, c.cwd);
      ASSERT_TRUE(filling(run, c)) << run.Out() << run.Err();
      run.Signal(sig);
      EXPECT_EQ(run.Wait(), -sig) << run.Err();
      EXPECT_EQ(names(c.parent), c.names);
    }
    // The reader of the output gone while the stage is filled.
    if (c.writesAgain) {
      SCOPED_TRACE(c.args[1] + " " + c.after + " to a closed pipe");
      EXPECT_EQ(RunUntilThePipeCloses(home, c.args, env, c.cwd, c.after), -SIGPIPE);
      EXPECT_EQ(names(c.parent), c.names);
    }

    // A SIGKILL leaves its staging folder; the next run removes it.
    {
      Background killed(home, c.args, env, c.cwd);
      ASSERT_TRUE(filling(killed, c)) << killed.Out() << killed.Err();
      killed.Signal(SIGKILL);
      EXPECT_EQ(killed.Wait(), -SIGKILL);
    }
    EXPECT_NE(names(c.parent), c.names);
  }
  EXPECT_EQ(names(rego + "/authz/bundle"), std::vector<std::string>{"old.rego"});
  EXPECT_EQ(names(yaml + "/.tarqo/rego"), std::vector<std::string>{"old.rego"});
  // Runs that do not stage what a killed run left do not touch it; runs that
  // stage the same folder remove it.
  fake.On("GET", "/v1/systems/S1/bundles/policy/5/bundle", Reply{200, TarGz({{"new.rego", File, "n"}}), "application/gzip"});
  RunResult r = Run({"link", "bundle", "update", "-r"}, rego);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(names(rego + "/authz"), bundleNames);
  EXPECT_TRUE(fs::exists(rego + "/authz/bundle/m49/r9999.rego"));
  fs::remove_all(yaml + "/authz/src");
  Write(yaml + "/authz/src/y.yaml", "package: y\n");
  r = Run({"link", "build"}, yaml, {{"TARQO_LINK_EXPERIMENTAL_YAML", "enable"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(names(yaml + "/.tarqo"), buildNames);
}

// A library that cannot be loaded fails the command in words with status 1,
// never an abort, and leaves no working folder beside the bundle.
TEST_F(LinkTest, AnUnloadableLibraryIsAnError) {
  const std::string dir = Project("system: S1\npolicyPath: authz\nprojectFormat: rego\n");
  Write(dir + "/authz/bundle/old.rego", "old");
  Write(dir + "/authz/src/mine.rego", "package mine\n");
  fake.On("GET", "/v1/systems/S1/bundles", Reply{200, R"({"result":[{"id":"policy","version":5}]})"});
  fake.On("GET", "/v1/systems/S1/bundles/policy/5/bundle", Reply{200, TarGz({{"new.rego", File, "n"}}), "application/gzip"});
  struct Case {
    std::string library;
    std::string err;  // before the library's path
  };
  const Case cases[] = {
      {"libarchive.so.13",
       "Error: unable to refresh bundle from Tarqo Orrim: downloading bundle contents: there was a problem expanding "
       "the bundle tar ball: cannot load libarchive: "},
      {"libcurl.so.4",
       "Error: unable to refresh bundle from Tarqo Orrim: finding bundle to sync: could not request bundles list: http "
       "GET bundles request failed: Get \"" + fake.URL() + "/v1/systems/S1/bundles\": cannot load libcurl: "},
  };
  for (const Case& c : cases) {
    const std::string libs = home.dir() + "/libs-" + c.library;
    Write(libs + "/" + c.library, "not a library\n");
    RunResult r = Run({"link", "bundle", "update", "-r"}, dir, {{"LD_LIBRARY_PATH", libs}});
    EXPECT_EQ(r.status, 1) << c.library;
    EXPECT_EQ(r.err, c.err + libs + "/" + c.library + ": file too short\n");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir + "/authz")) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"bundle", "src"})) << c.library;
    EXPECT_EQ(ReadFile(dir + "/authz/bundle/old.rego"), "old") << c.library;
  }
}

// Link commands that write take the project's lock first: three inits
// started together in one folder make one system, the second and third
// waiting for the first and then finding its project.
TEST_F(LinkTest, ConcurrentInitsInOneFolderMakeOneSystem) {
  fake.On("GET", "/v1/system-types", Reply{200, kSystemTypes});
  fake.On("POST", "/v1/systems", Reply{200, R"({"result":{"id":"sys1","name":"demo"}})"});
  fake.On("GET", "/v1/systems/sys1", Reply{200, R"({"result":{"id":"sys1","status":"Ready"}})"});
  fake.On("GET", "/v1/systems/sys1/bundles", Reply{200, R"({"result":[{"id":"policy","version":1}]})"});
  fake.On("GET", "/v1/systems/sys1/bundles/policy/1/bundle", Reply{200, EnvoyBundle(), "application/gzip"});
  const std::string dir = home.dir() + "/work";
  fs::create_directories(dir);
  std::vector<std::unique_ptr<Background>> runs;
  for (int i = 0; i < 3; i++) {
    runs.push_back(std::make_unique<Background>(
        home, std::vector<std::string>{"link", "init", "-c", "-n", "demo", "-t", "kubernetes", "-p", "authz", "-g"},
        std::map<std::string, std::string>{{"TARQO_URL", fake.URL()}, {"TARQO_TOKEN", "tok"}}, dir));
  }
  int made = 0, refused = 0;
  for (auto& run : runs) {
    int status = run->Wait();
    if (status == 0) made++;
    if (status == 1 && run->Err().find("Error: a tarqo link config file was found.") != std::string::npos) refused++;
  }
  EXPECT_EQ(made, 1);
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(fake.RequestsTo("POST", "/v1/systems").size(), 1u);
  EXPECT_THAT(ReadFile(dir + "/.tarqo/config"), HasSubstr("system: sys1\n"));
}

TEST_F(LinkTest, ConfigGitWritesSecretsInOrder) {
  std::string dir = Project("system: S1\npolicyPath: authorization\nprojectFormat: rego\n");
  ScriptConfigGit();
  RunResult r = Run({"link", "config", "git", "--repository", "https://h/r", "--username", "u", "--password-stdin",
                     "--branch", "main"},
                    dir, {}, "s3cret\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // a secret already gone is no warning
  EXPECT_EQ(r.out, "Your system has been successfully configured for git deployment with https://h/r\n");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"GET /v1/systems/S1", "PUT /v1/secrets/systems/S1/git-temp",
                                               "POST /v1/systems/source-control/verify-config",
                                               "DELETE /v1/secrets/systems/S1/git-temp",
                                               "PUT /v1/secrets/systems/S1/git", "PUT /v1/systems/S1"}));
  EXPECT_EQ(fake.RequestsTo("PUT", "/v1/secrets/systems/S1/git").at(0).body,
            "{\"name\":\"u\",\"description\":\"\",\"secret\":\"s3cret\"}\n");
  std::string update = fake.RequestsTo("PUT", "/v1/systems/S1").at(0).body;
  EXPECT_THAT(update, HasSubstr(R"("source_control":{"origin":{"url":"https://h/r","reference":"/refs/heads/main","commit":"","credentials":"systems/S1/git","path":"authorization/src"}})"));

  // Secret ids are paths, each part sent as a segment of its own, as a
  // service routing by path expects them: for the password as for an SSH key.
  auto secretTargets = [&] {
    std::vector<std::string> out;
    for (const auto& req : fake.Requests()) {
      if (req.path.rfind("/v1/secrets/", 0) == 0) out.push_back(req.method + " " + req.target);
    }
    return out;
  };
  EXPECT_EQ(secretTargets(), (std::vector<std::string>{"PUT /v1/secrets/systems/S1/git-temp",
                                                       "DELETE /v1/secrets/systems/S1/git-temp",
                                                       "PUT /v1/secrets/systems/S1/git"}));
  fake.ClearRequests();
  fake.On("PUT", "/v1/secrets/systems/S1/git/ssh/key-temp", Reply{200, "{}"});
  fake.On("PUT", "/v1/secrets/systems/S1/git/ssh/key", Reply{200, "{}"});
  Write(home.dir() + "/id_key", "KEY-TEXT\n");
  r = Run({"link", "config", "git", "-r", "git@h:r.git", "-k", home.dir() + "/id_key", "-s", "-b", "main"}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(secretTargets(), (std::vector<std::string>{"PUT /v1/secrets/systems/S1/git/ssh/key-temp",
                                                       "DELETE /v1/secrets/systems/S1/git/ssh/key-temp",
                                                       "PUT /v1/secrets/systems/S1/git/ssh/key"}));
  EXPECT_EQ(fake.RequestsTo("PUT", "/v1/secrets/systems/S1/git/ssh/key").at(0).body,
            "{\"name\":\"\",\"description\":\"\",\"secret\":\"KEY-TEXT\\n\"}\n");

  // A failed verification still removes the temporary secret.
  fake.ClearRequests();
  fake.On("POST", "/v1/systems/source-control/verify-config", Reply{400, R"({"message":"cannot clone"})"});
  fake.On("DELETE", "/v1/secrets/systems/S1/git-temp", Reply{200, "{}"});
  r = Run({"link", "config", "git", "-r", "https://h/r", "-u", "u", "-p", "-b", "main"}, dir, {}, "s\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: invalid git config: "));
  EXPECT_EQ(fake.RequestsTo("DELETE", "/v1/secrets/systems/S1/git-temp").size(), 1u);
  EXPECT_TRUE(fake.RequestsTo("PUT", "/v1/systems/S1").empty());

  r = Run({"link", "config", "git", "-r", "http://h/r", "-p"}, dir, {}, "s\n");
  EXPECT_EQ(r.err, "Error: [repository-url] must be a valid git remote address starting with git@ or https://\n");
  r = Run({"link", "config", "git", "-r", "https://h/r", "-p"}, dir, {}, "no line end");
  EXPECT_EQ(r.err, "Error: could not read password from stdin: EOF\n");
}

TEST_F(LinkTest, ConfigGitKeepsAnExistingSetupWithoutATerminal) {
  std::string dir = Project("system: S1\npolicyPath: authorization\nprojectFormat: rego\n");
  fake.On("GET", "/v1/systems/S1",
          Reply{200, R"({"result":{"id":"S1","source_control":{"origin":{"url":"https://h/r","reference":"refs/heads/dev","path":"other"}}}})"});
  RunResult r = Run({"link", "config", "git", "-r", "https://h/r", "-p"}, dir, {}, "s\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, StartsWith("This system appears to already be configured for git integration\n"
                                "Remote Repository: https://h/r\nGit Reference: refs/heads/dev\n\n"));
  EXPECT_THAT(r.err, HasSubstr("--force (-f)"));
  EXPECT_EQ(fake.Requests().size(), 1u);

  r = Run({"link", "config", "git", "--update-ref", "-b", "main"}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: path mismatch\n\nconfigured path: other\nactual path:     authorization/src\n\n"
            "Correct your path or reconfigure git before updating your git reference\n\n"
            "Maybe try running 'tarqo link config git' without the '--update-ref' flag\n");
}

// A password inside the repository URL is refused before anything is sent;
// a URL with only a user name works; a stored one is shown masked.
TEST_F(LinkTest, ConfigGitKeepsPasswordsOutOfTheRepositoryURL) {
  std::string dir = Project("system: S1\npolicyPath: authorization\nprojectFormat: rego\n");
  ScriptConfigGit();
  const std::string refused =
      "Error: the repository URL holds a password, which would be stored and shown in the clear: give HTTPS "
      "credentials with --username (-u) and --password-stdin (-p), or an SSH key with --key-file (-k)\n";
  struct Case {
    std::string url;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {"https://bob:ghp_TOKEN@git.example.com/acme/pol.git", refused},
           {"https://bob:@git.example.com/acme/pol.git", refused},
           // Passwords holding "/", "?" or "#", and a URL that does not parse:
           // where its user part ends cannot be told.
           {"https://bob:ghp_TOKEN?PW1@git.example.com/a.git", refused},
           {"https://bob:ghp_TOKEN/PW1@git.example.com/a.git", refused},
           {"https://bob:ghp_TOKEN#PW1@git.example.com/a.git", refused},
           {"https://git.exa mple.com/a.git", refused},
           {"https://bob@git.example.com/acme/pol.git", ""},
           {"https://git.example.com/@scope/pol.git", ""},
       }) {
    fake.ClearRequests();
    RunResult r = Run({"link", "config", "git", "-r", c.url, "-u", "bob", "-p", "-b", "main", "--debug"}, dir, {},
                      "s3cret\n");
    EXPECT_EQ(r.err, c.err) << c.url;
    for (const std::string& stream : {r.out, r.err}) EXPECT_EQ(stream.find("ghp_TOKEN"), std::string::npos) << stream;
    if (!c.err.empty()) {
      EXPECT_EQ(r.status, 1) << c.url;
      EXPECT_TRUE(fake.Requests().empty()) << c.url;
      continue;
    }
    EXPECT_EQ(r.status, 0) << c.url;
    EXPECT_THAT(fake.RequestsTo("PUT", "/v1/systems/S1").at(0).body, HasSubstr("\"url\":\"" + c.url + "\""));
  }

  // A configuration stored earlier, with a token in its URL.
  fake.On("GET", "/v1/systems/S1",
          Reply{200, R"({"result":{"id":"S1","source_control":{"origin":{"url":"https://bob:ghp_TOKEN@h/r","commit":"c1"}}}})"});
  RunResult r = Run({"link", "config", "git", "-r", "https://h/r", "-p"}, dir, {}, "s\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, StartsWith("This system appears to already be configured for git integration\n"
                                "Remote Repository: https://bob:xxxxx@h/r\nGit Commit Hash: c1\n\n"));
}

// A repository URL with a password that the service stores is shown masked
// in the configuration table and in the traced request bodies; a document
// asked for keeps it when piped, for a script to use. The stored URL is one
// value: its password is masked whole, whatever it holds.
TEST_F(LinkTest, AStoredRepositoryPasswordIsMaskedWhereverShown) {
  std::string dir = Project("system: S1\npolicyPath: authorization\nprojectFormat: rego\n");
  const std::map<std::string, std::string> env = {{"TARQO_URL", fake.URL()}, {"TARQO_TOKEN", "tok"}};
  const std::vector<std::string> read = {"link", "config", "read", "-s", "system"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = read;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // The stored URL, as JSON writes it, and as it is shown.
  const std::string repo = "@git.example.com/r.git";
  const std::string masked = "https://bob:xxxxx" + repo;
  const struct {
    std::string url, json, masked;
  } urls[] = {
      {"https://bob:ghp_TOKEN" + repo, "", masked},
      // "?", "/" and "#" (stored unencoded).
      {"https://bob:ghp_TOKEN?x/y#z" + repo, "", masked},
      // Blanks, quotes, tabs and line ends.
      {"https://bob:ghp_TOKEN PW1" + repo, "", masked},
      {"https://bob:ghp_TOKEN\"PW1" + repo, R"(https://bob:ghp_TOKEN\"PW1)" + repo, masked},
      {"https://bob:ghp_TOKEN\tP W\n1" + repo, R"(https://bob:ghp_TOKEN\tP W\n1)" + repo, masked},
      // A "[" in the user name.
      {"https://myapp[bot]:ghp_TOKEN" + repo, "", "https://myapp[bot]:xxxxx" + repo},
  };
  for (const auto& u : urls) {
    const std::string& url = u.url;
    const std::string json = u.json.empty() ? url : u.json;
    SCOPED_TRACE(json);
    fake.ClearRequests();
    ScriptConfigGit();
    fake.On("GET", "/v1/systems/S1",
            Reply{200, R"({"result":{"id":"S1","name":"demo","source_control":{"origin":{)"
                       R"("url":")" + json + R"(","reference":"refs/heads/dev",)"
                       R"("path":"authorization/src"}}}})"});
    RunResult table = Run(read, dir);
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_THAT(table.out, HasSubstr("source_control.origin.url "));
    EXPECT_THAT(table.out, HasSubstr(" " + u.masked + "\n"));
    RunResult piped = Run(with({"-o", "json", "source_control.origin.url"}), dir);
    EXPECT_EQ(piped.out, url + "\n");
    const std::vector<std::string> shownForms[] = {
        with({"-o", "jsonpath", "{.source_control.origin.url}"}),
        with({"-o", "json", "source_control.origin.url"}),
    };
    std::vector<RunResult> onTerminal;
    for (const auto& args : shownForms) {
      onTerminal.push_back(TarqoOnPty(home, args, {}, env, dir));
      EXPECT_EQ(onTerminal.back().out, u.masked + "\r\n") << args[5];
    }
    for (const char* format : {"yaml", "table"}) {
      onTerminal.push_back(TarqoOnPty(home, with({"-o", format}), {}, env, dir));
      EXPECT_THAT(onTerminal.back().out, HasSubstr(u.masked + "\r\n")) << format;
    }
    for (const char* format : {"yaml", "json"}) {
      onTerminal.push_back(TarqoOnPty(home, {"get", "system", "S1", "-o", format}, {}, env, dir));
      EXPECT_EQ(onTerminal.back().status, 0) << onTerminal.back().out;
      EXPECT_THAT(onTerminal.back().out, HasSubstr(u.masked)) << format;
    }

    RunResult r = Run({"link", "config", "git", "--update-ref", "-b", "main", "--debug"}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("POST " + fake.URL() + "/v1/systems/source-control/verify-config {"));
    EXPECT_THAT(r.out, HasSubstr("PUT " + fake.URL() + "/v1/systems/S1 {"));
    size_t masked = 0;
    for (size_t at = 0; (at = r.out.find(u.masked, at)) != std::string::npos; at++) masked++;
    EXPECT_EQ(masked, 2u) << r.out;
    std::vector<std::string> streams{table.out, table.err, r.out, r.err};
    for (const RunResult& t : onTerminal) streams.push_back(t.out);
    for (const std::string& stream : streams) {
      EXPECT_EQ(stream.find("ghp_TOKEN"), std::string::npos) << stream;
    }
    // The service still gets its own URL back.
    EXPECT_THAT(fake.RequestsTo("PUT", "/v1/systems/S1").at(0).body, HasSubstr(json));
  }
}

TEST_F(LinkTest, TestRunsTheProjectsRegoAsDrafts) {
  std::string dir = Project("system: S1\npolicyPath: authz\nprojectFormat: rego\n");
  Write(dir + "/authz/src/policy/p.rego", "package policy\n");
  Write(dir + "/authz/src/test/ingress_test.rego", "package test\n");
  Write(dir + "/authz/src/notes.md", "x");
  // The service counts the failing test it lists: it fails once.
  fake.On("POST", "/v1/systems/S1/validate/tests", Reply{200, R"({"result":{"test":{"all":[
    {"name":"test_ingress_allow","fail":true,"duration":1000,"location":{"file":"test/ingress_test.rego","row":3,"col":1}}],
    "all_count":1,"all_failed_count":1}}})"});
  RunResult r = Run({"link", "test"}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: failed: 1 failures, 0 errors\n");
  EXPECT_THAT(r.out, HasSubstr("\nTotal 1: 0 pass, 1 failed, 0 errors\n"));
  std::string body = fake.RequestsTo("POST", "/v1/systems/S1/validate/tests").at(0).body;
  EXPECT_THAT(body, HasSubstr(R"("mode":"all")"));
  EXPECT_THAT(body, HasSubstr(R"("systems/S1/test/ingress_test.rego":"package test\n")"));
  EXPECT_THAT(body, HasSubstr(R"("systems/S1/policy/p.rego":)"));
  EXPECT_THAT(body, ::testing::Not(HasSubstr("notes.md")));
}


TEST_F(LinkTest, TestAndComplianceCountEachResultOnce) {
  std::string dir = Project("system: S1\npolicyPath: authz\nprojectFormat: rego\n");
  Write(dir + "/authz/src/policy/p.rego", "package policy\n");
  const std::vector<std::string> compliance{"link", "validate", "compliance"}, test{"link", "test"};
  struct Case {
    std::vector<std::string> args;
    std::string route, answer, totals, error;
  };
  for (const Case& c : std::vector<Case>{
           {compliance, "compliance", R"({"result":{"v":{"all":[[{"metadata":{"name":"a"}},"m"]],"all_count":1}}})",
            "Total: 1", "1 violations"},
           {compliance, "compliance", R"({"result":{"v":{"all":[1,2,3,4,5],"all_count":5}}})", "Total: 5",
            "5 violations"},
           // A list cut short: the total is the count, as in the closing line.
           {compliance, "compliance", R"({"result":{"v":{"all":[[{"metadata":{"name":"a"}},"m"]],"all_count":4}}})",
            "Total: 4", "4 violations"},
           // Failed and errored: an error only, in the table and the result alike.
           {test, "tests",
            R"({"result":{"t":{"all":[{"name":"t","fail":true,"error":"x","location":{"file":"f","row":1,"col":1}}],)"
            R"("all_count":1,"all_errors_count":1}}})",
            "Total 1: 0 pass, 0 failed, 1 errors", "failed: 0 failures, 1 errors"},
           // Counts past 64 bits never wrap round to a pass.
           {compliance, "compliance", R"({"result":{"v":{"all_count":9223372036854775807},"w":{"all_count":1}}})",
            "Total: 9223372036854775807",
            R"(unexpected compliance answer: the total of violations does not fit in 64 bits at "result.w.all_count")"},
           {test, "tests", R"({"result":{"t":{"all_failed_count":9223372036854775807,"new_errors_count":1}}})",
            "Total 9223372036854775807: 0 pass, 9223372036854775807 failed, 0 errors",
            "failed: 9223372036854775807 failures, 1 errors"},
       }) {
    fake.On("POST", "/v1/systems/S1/validate/" + c.route, Reply{200, c.answer});
    RunResult r = Run(c.args, dir);
    EXPECT_EQ(r.status, 1) << c.answer;
    EXPECT_THAT(r.out, HasSubstr("\n" + c.totals + "\n")) << c.answer;
    EXPECT_EQ(r.err, "Error: " + c.error + "\n") << c.answer;
  }
}

TEST_F(LinkTest, ValidateDecisionsShowsTheProjectsColumns) {
  std::string dir = Project(
      "system: S1\npolicyPath: authz\nprojectFormat: rego\nlogColumns:\n- TYPE=result.outcome.policy_type\n"
      "- METHOD=input.attributes.request.http.method\n");
  Write(dir + "/authz/src/policy/p.rego", "package policy\n");
  fake.On("POST", "/v1/logreplay", Reply{200, R"({"result":{"started":"2024-03-04T09:05:07Z","duration":1000,
    "stats":{"entries_evaluated":1,"entries_observed":1},
    "samples":[{"timestamp":"2024-03-04T10:00:00Z","decision_id":"d1","new_result":{"outcome":{"decision_type":"DENIED"}},
                "result":{"outcome":{"policy_type":"ingress"}},"input":{"attributes":{"request":{"http":{"method":"GET"}}}}}]}})"});
  RunResult r = Run({"link", "validate", "decisions"}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("TIMESTAMP             ID   DECISION   TYPE      METHOD\n"
                               "Mar  4 10:00:00.000   d1   DENIED     ingress   GET\n"));
  std::string body = fake.RequestsTo("POST", "/v1/logreplay").at(0).body;
  EXPECT_THAT(body, HasSubstr(R"("systems/S1/policy/p.rego":"package policy\n")"));
  EXPECT_THAT(body, HasSubstr(R"("compare_full_results":true)"));

  // A YAML project whose build fails never reaches the service.
  fake.ClearRequests();
  std::string yamlDir = home.dir() + "/yamlproj";
  fs::create_directories(yamlDir + "/.tarqo");
  std::ofstream(yamlDir + "/.tarqo/config") << "system: S1\npolicyPath: p\nprojectFormat: yaml\n";
  Write(yamlDir + "/p/src/bad.yaml", "package: [\n");
  r = Run({"link", "validate", "compliance"}, yamlDir, {{"TARQO_LINK_EXPERIMENTAL_YAML", "enable"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: could not run build: could not build files: could not filter file bad.yaml: "));
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(LinkTest, RulesSearchByContext) {
  std::string dir = Project("system: K1\nprojectType: kubernetes\n");
  fake.On("GET", "/v1/systems/K1", Reply{200, R"({"result":{"id":"K1","type":"kubernetes"}})"});
  fake.On("GET", "/v1/system-types/kubernetes",
          Reply{200, R"({"result":{"name":"kubernetes","libraries":{
            "policy/com.tarqo.kubernetes.validating/rules/rules":[{"namespace":"library/v1/kubernetes/admission/storage"}]}}})"});
  fake.On("GET", "/v1/system-types", Reply{200, R"({"result":[{"name":"kubernetes","version":"1.0.0"}]})"});
  fake.On("GET", "/v1/policies", Reply{200, R"({"result":{
    "library/v1/kubernetes/admission/storage":{"enforce_encrypt":{"library-snippet":{"title":"Storage: Encrypt"}}},
    "library/v1/kubernetes/admission/network":{"ingress_hosts":{"library-snippet":{"title":"Ingresses: Restrict hosts"}}}}})"});
  RunResult r = Run({"link", "rules", "search", "--context", "validating"}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("enforce_encrypt"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("ingress_hosts")));

  r = Run({"link", "rules", "search", "--context", "nowhere"}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "WARNING: unknown context \"nowhere\" -- no context filter applied\n");
  EXPECT_THAT(r.out, HasSubstr("ingress_hosts"));

  r = Run({"link", "rules", "use", "  "}, dir);
  EXPECT_EQ(r.err, "Error: must supply a valid rule ID argument or use interactive mode\n");
}

TEST_F(LinkTest, InstallInstructions) {
  std::string dir = Project("system: S1\n");
  fake.On("GET", "/v1/systems/S1/instructions", Reply{200, R"({"result":{"install":[
    {"category":"opa and envoy","commands":[{"title":"Install","action":"kubectl apply -f x"}]},
    {"category":"Helm","commands":[{"title":"Add","action":"helm repo add"},{"title":"Go","action":"helm install"}]}],
    "uninstall":[]}})"});
  RunResult r = Run({"link", "config", "install", "-c", "HELM", "-i"}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "HELM\n\n    # Add\n    helm repo add\n\n    # Go\n    helm install\n\n\n");
  r = Run({"link", "config", "install", "-o", "jsonpath", "{range [0].commands[*]}{.action}{\"\\n\"}{end}"}, dir);
  EXPECT_EQ(r.out, "kubectl apply -f x\n\n");
  r = Run({"link", "config", "install", "-c", "none"}, dir);
  EXPECT_EQ(r.err,
            "Error: filtering instructions: category \"none\" not found: available include {opa and envoy,Helm}\n");
  r = Run({"link", "config", "uninstall"}, dir);
  EXPECT_EQ(r.out, "Nothing special required to uninstall, just stop OPA\n");
  fake.On("GET", "/v1/systems/S1/instructions", Reply{200, R"({"result":null})"});
  r = Run({"link", "config", "install"}, dir);
  EXPECT_EQ(r.err, "Error: gathering instructions: system instructions are empty for \"S1\"\n");
}

}  // namespace
}  // namespace tarqo::clitest
