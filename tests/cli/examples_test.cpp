// Every example of the help texts and of the README runs as written: in a
// shell, with tarqo first on the PATH, in a folder holding the files it
// names, against fakes that answer what it asks, and exits with 0. The help
// examples are collected from the command tree, hidden commands included, so
// that new ones run too. The organization URLs of the examples stand for the
// fake service (no test leaves the machine).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>

#include "cli/archive.h"
#include "cli/run.h"
#include "fakes/agent/agent_service.h"
#include "fakes/kube/kube_apiserver.h"
#include "fakes/service.h"
#include "services/tarqo-cli/cmd/root.h"

namespace tarqo::clitest {
namespace {

namespace fs = std::filesystem;
using fakes::Reply;

// Collect and ReadmeExamples fill this. RunsAsWritten hands the command to the shell and Matches
// compares it with the table of extras, while the source serves failure messages and the check for
// hidden commands.
struct Example {
  std::string source;   // the command path, or "README.md"
  std::string command;  // as written, without the "> " prompt sign
};

// A blank line comes out empty: the first search finds nothing and erases the whole text, and the
// second then yields npos, which plus 1 is 0. The carriage return is stripped at the end only,
// where a file with CRLF line ends leaves it.
std::string Trimmed(std::string s) {
  s.erase(0, s.find_first_not_of(" \t"));
  s.erase(s.find_last_not_of(" \t\r") + 1);
  return s;
}

// Walks the tree depth first, a command's own examples before those of its children, so the source
// names the command whose help holds the line.
void Collect(const cmdline::Command& c, std::vector<Example>& out) {
  std::istringstream in(c.Example);
  for (std::string line; std::getline(in, line);) {
    line = Trimmed(line);
    if (line.rfind("> ", 0) == 0) line = line.substr(2);
    // Lines that do not start with "tarqo " are passed over, such as explanations between the
    // examples. The trailing space is part of the test, so a bare "tarqo" is not collected either.
    if (line.rfind("tarqo ", 0) == 0) out.push_back({c.CommandPath(), line});
  }
  for (const auto& child : c.Commands()) Collect(*child, out);
}

std::vector<Example> HelpExamples() {
  // Kept for the process's life, as Execute keeps its roots.
  static cmdline::Command* root = cli::cmdTarqo().release();
  // The tree is kept between calls, so this runs again on the same root each time HelpExamples is
  // called in one process, which two of the tests do.
  root->BuildAll();
  std::vector<Example> out;
  Collect(*root, out);
  return out;
}

// The command lines of the README's indented blocks.
std::vector<Example> ReadmeExamples() {
  // A README that cannot be opened gives no lines and so an empty list; EveryReadmeExampleRuns
  // asserts that the list is not empty, so this does not pass unnoticed.
  std::ifstream in(std::string(TARQO_SOURCE_DIR) + "/README.md");
  std::vector<Example> out;
  for (std::string line; std::getline(in, line);) {
    // Exactly four spaces must precede the command: a mention inside a sentence or a line indented
    // deeper is not taken. Trimmed then removes the indent, so the text has the same form as a
    // help example.
    if (line.rfind("    tarqo ", 0) == 0) out.push_back({"README.md", Trimmed(line)});
  }
  return out;
}

// What one example runs against, made afresh for each.
struct Bench {
  // The working folder lies inside the temporary home. Its path is computed from home, which
  // therefore has to be declared before dir, as members are initialised in the order of their
  // declaration.
  Bench() : dir(home.dir() + "/work") {
    fs::create_directories(dir);
    home.WriteConfig("token: T0K\n");
    // The build folder comes first on the PATH so that "tarqo" in an example means the binary
    // under test; the system folders after it serve the shell and the other tools an example
    // calls. A setup may add variables or replace them before the run.
    env = {{"TARQO_URL", fake.URL()},
           {"TZ", "UTC"},
           {"PATH", std::string(TARQO_BINARY_DIR) + ":/usr/bin:/bin"}};
  }
  // The name is relative to the working folder and may hold folders, which are made as needed.
  // Writing the same name again replaces the text.
  void Write(const std::string& name, const std::string& text) const {
    fs::path p = fs::path(dir) / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  void Mkdir(const std::string& name) const { fs::create_directories(fs::path(dir) / name); }
  // A git repository at the folder, with one commit and the remote kRemote.
  void Repository(const std::string& name) const {
    // This file gives the commit something to hold, as git refuses an empty one, and writing it
    // also creates the folder the next command changes into.
    Write(name + "/policies/p.rego", "package p\n");
    // The identity is passed on the command line because the machine running the tests may have
    // none configured, and git would then refuse to commit.
    std::string git = "git -c user.name=t -c user.email=t@example.com ";
    // The branch is named explicitly so that it does not depend on git's configured default; the
    // examples that discover a repository without naming a branch rely on it being main.
    std::string cmd = "cd '" + dir + "/" + name + "' && git init -q -b main && git remote add origin " + kRemote +
                      " && " + git + "add -A && " + git + "commit -q -m init";
    // A failed assertion leaves only this method: the setup that called it carries on, but the
    // test is already marked as failed and shows the command.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // Started on first use, since few examples need it. Later calls return the same service, so
  // scripts set in several places add up on one URL.
  fakes::AgentService& Agent() {
    if (!agent) agent = std::make_unique<fakes::AgentService>();
    return *agent;
  }
  // Repository sets this as the origin and Tracked reports it as the URL a system follows, so the
  // checkout and the service name the same remote. The example that configures git types it at the
  // prompt.
  static constexpr const char* kRemote = "https://git.example.com/acme/policies.git";

  Home home;
  fakes::FakeService fake;
  std::unique_ptr<fakes::AgentService> agent;
  // Null unless an example's setup starts it. It belongs to the bench so that it outlives the
  // setup function and is still answering while the command runs.
  std::unique_ptr<fakes::FakeKubeAPIServer> kube;
  std::string dir;
  std::map<std::string, std::string> env;
};

// ---- what the service answers for every example ----

constexpr const char* kRules = R"({"result": {
  "library/v1/kubernetes/admission/storage": {
    "repository_unsafe_exact": {"library-snippet": {
      "title": "Images: Prohibit unsafe repositories",
      "description": "Require container images to come from allowed registries.",
      "schema": {"parameters": [
        {"name": "whitelist", "type": "object", "label": "Allowed registries by host", "required": true,
         "value": {"type": "set_of_strings"}}]}}}},
  "library/v1/kubernetes/admission/workload": {
    "privileged": {"library-snippet": {"title": "Pod: Prohibit privileged containers"}}},
  "global/systemtypes/terraform:2.0/library/policy/s3": {
    "bucket_public": {"library-snippet": {"title": "S3: Prohibit public buckets", "schema": {}}}}}})";

constexpr const char* kSystemTypes = R"({"result": [
  {"name": "kubernetes", "version": "1.0.0", "title": "Kubernetes", "type_name": "template.kubernetes:1.0"},
  {"name": "envoy", "version": "2.1.0", "title": "Envoy", "type_name": "template.envoy:2.1"},
  {"name": "mytype", "version": "1.0", "title": "My type", "type_name": "template.mytype:1.0"}]})";

constexpr const char* kMyType = R"({"result": {"type_name": "template.mytype:1.0", "name": "mytype",
  "title": "My type", "version": "1.0", "apiVersion": "1.0.0", "stacks": false, "allowUserContent": true,
  "package": "https://packages.example.com/mytype-1.0.tar.gz"}})";

// The answers below spell this id out inside their raw strings, so a change here has to be made
// there too, or the route asked for and the system listed no longer agree.
const char* const kSystemId = "7c3e9d2a1f0b4c5d8e6f";

// Has to run before an example's own setup: scripting a route again replaces its answer, so what
// is set here is the default and a setup changes just the routes it cares about.
void CommonService(Bench& b) {
  fakes::FakeService& f = b.fake;
  f.On("GET", "/v1/systems",
       Reply{200, R"({"result": [{"id": "7c3e9d2a1f0b4c5d8e6f", "name": "foo", "type": "kubernetes:v2"}]})"});
  f.On("GET", std::string("/v1/systems/") + kSystemId,
       Reply{200, R"({"result": {"id": "7c3e9d2a1f0b4c5d8e6f", "name": "foo", "type": "kubernetes:v2",
                     "install": {"kubectl": "kubectl apply -f https://example.com/opa.yaml"},
                     "errors": {"agent-1": {"errors": []}}}})"});
  f.On("POST", "/v1/systems", Reply{200, R"({"result": {"id": "s1", "name": "foo", "description": "d",
                                                        "install": {"kubectl": "kubectl apply -f x"}}})"});
  f.On("DELETE", std::string("/v1/systems/") + kSystemId, Reply{200, "{}"});
  f.On("POST", "/v1/decisions", Reply{200, R"({"result": {"items": []}})"});
  // The three series are separate routes. An empty list of samples is enough here, as only the
  // exit status of an example is checked.
  for (const char* metric : {"decision", "deny", "error"}) {
    f.On("POST", std::string("/v1/timeseries/") + metric, Reply{200, R"({"result": {"data": []}})"});
  }
  f.On("GET", "/v1/tokens", Reply{200, R"({"result": [{"id": "some/token/id", "ttl": "3600"}]})"});
  f.On("GET", "/v1/tokens/some/token/id", Reply{200, R"({"result": {"id": "some/token/id", "ttl": "3600"}})"});
  f.On("PUT", "/v1/tokens/my-token", Reply{200, R"({"result": "t0k-secret"})"});
  f.On("DELETE", "/v1/tokens/some/token/id", Reply{200, "{}"});
  f.On("GET", "/v1/users", Reply{200, R"({"result": [{"id": "alice", "enabled": true}]})"});
  f.On("GET", "/v1/users/alice", Reply{200, R"({"result": {"id": "alice", "enabled": true}})"});
  f.On("PUT", "/v1/users/alice", Reply{200, "{}"});
  f.On("DELETE", "/v1/users/some_id", Reply{200, "{}"});
  // This shape, libraries with their snippets, suits the examples that list rules; SystemTypeTests
  // replaces it with a plain list of policy ids for the test jobs.
  f.On("GET", "/v1/policies", Reply{200, kRules});
  f.On("GET", "/v1/system-types", Reply{200, kSystemTypes});
  f.On("GET", "/v1/system-types/template.mytype:1.0", Reply{200, kMyType});
  f.On("POST", "/v1/system-types", Reply{200, kMyType});
  f.On("DELETE", "/v1/system-types/template.mytype:1.0", Reply{200, "{}"});
  // Built in steps because the answer to a login needs a header besides its body: the session
  // cookie.
  Reply login{200, "{}"};
  login.headers = {{"Set-Cookie", "tarqo_session=abc"}};
  f.On("POST", "/v1/session", login);
  f.On("GET", "/v1/session", Reply{200, "{}"});
  f.On("GET", "/v1/stacks", Reply{200, R"({"result": []})"});
  // The id is the one written in the validate examples, and the two entries for them in the table
  // of extras repeat it. Both kinds of check get an empty result, which counts as passing.
  for (const char* check : {"tests", "compliance"}) {
    f.On("POST", std::string("/v1/systems/da8a625c108848c696b824b5666cd8b7/validate/") + check,
         Reply{200, R"({"result": {}})"});
  }
  f.On("POST", "/v1/logreplay", Reply{200, R"({"result": {"started": "2024-03-04T09:05:07Z", "duration": 1000,
    "stats": {"entries_evaluated": 2, "entries_observed": 2},
    "samples": [{"timestamp": "2024-03-04T10:00:00Z", "input": {"request": {"namespace": "prod"}},
                 "new_result": {"response": {"allowed": true}}}]}})"});
  // Ends in a slash, so that adding "monitor" or "test" gives the full route.
  const std::string data = "/v1/data/systems/cdadb7f0014c4c7da273a7706eec81aa/";
  f.On("GET", data + "monitor", Reply{200, R"({"result": {"monitoring_failure": []}})"});
  f.On("GET", data + "test", Reply{200, R"({"result": [{"name": "test_ok", "fail": false, "duration": 10}]})"});
  // The same answer as for GET: the test document is scripted for both methods, so an example may
  // send input along or just read it.
  f.On("POST", data + "test", Reply{200, R"({"result": [{"name": "test_ok", "fail": false, "duration": 10}]})"});
}

// ---- what some examples need beyond that ----

std::string Manifest(const std::string& version) {
  // The text ends in a line break so that more top-level keys can be appended, as TemplatePackage
  // does with its stacks and policies.
  return "kind: SystemTemplate\napiVersion: 1.0.0\nname: mytype\ntitle: My type\nversion: " + version + "\n";
}

// A template type with a system policy and a stack policy; folders come
// before their files, as unpacking needs.
std::string TemplatePackage() {
  // The manifest says 1.2.0 while the diff examples fetch this package as template.mytype:1.2. Its
  // "allow := true" and "ok := true" are the opposite of what those setups give the system and the
  // local typelib, so a diff has something to report.
  return TarGz({{"policies", Dir, ""},
                {"policies/rules", Dir, ""},
                {"policies/stacks", Dir, ""},
                {"policies/stacks/monitor", Dir, ""},
                {"typelib", Dir, ""},
                {"typelib/lib", Dir, ""},
                {"manifest.yaml", File,
                 Manifest("1.2.0") + "stacks:\n  enabled: true\npolicies:\n  rules:\n    type: rules\n"
                                     "  stacks/monitor:\n    type: validating/monitor\n"},
                {"policies/rules/rules.rego", File, "package rules\n\nallow := true\n"},
                {"policies/stacks/monitor/monitor.rego", File, "package stacks.monitor\n\nlevel := 1\n"},
                {"typelib/lib/util.rego", File, "package lib\n\nok := true\n"}});
}

// The configuration makes the working folder a project linked to the system S1, with its policies
// below authz. The routes then follow from one another: the system's type template.envoy:2.1 is
// asked for by that name, and the bundle listed as policy with version 3 is fetched from
// bundles/policy/3/bundle.
void LinkProject(Bench& b) {
  b.Write(".tarqo/config", "name: demo\nsystem: S1\npolicyPath: authz\nprojectFormat: rego\nprojectType: envoy\n");
  b.Write("authz/src/policy/p.rego", "package policy\n");
  b.fake.On("GET", "/v1/systems/S1", Reply{200, R"({"result": {"id": "S1", "name": "demo", "type": "template.envoy:2.1"}})"});
  b.fake.On("GET", "/v1/system-types/template.envoy:2.1",
            Reply{200, R"({"result": {"type_name": "template.envoy:2.1", "name": "envoy", "title": "Envoy"}})"});
  // The category texts are also what the interactive install and uninstall entries of the table
  // wait for on the terminal, so they have to change together.
  b.fake.On("GET", "/v1/systems/S1/instructions", Reply{200, R"({"result": {
    "install": [{"category": "opa and envoy with vexa", "commands": [{"title": "Install", "action": "kubectl apply -f opa.yaml"}]}],
    "uninstall": [{"category": "delete opa and envoy with vexa", "commands": [{"title": "Remove", "action": "kubectl delete -f opa.yaml"}]}]}})"});
  b.fake.On("GET", "/v1/systems/S1/bundles", Reply{200, R"({"result": [{"id": "policy", "version": 3, "revision": "r3",
    "digest": "abcdef0123456789", "created_at": "2024-01-05T10:20:30Z"}]})"});
  b.fake.On("GET", "/v1/systems/S1/bundle-deploy",
            Reply{200, R"({"result": {"primary": {"id": "policy", "version": 3, "revision": "r3"}}})"});
  b.fake.On("GET", "/v1/systems/S1/bundles/policy/3/bundle",
            Reply{200, TarGz({{"main/main.rego", File, "package main\n"}}), "application/gzip"});
  b.fake.On("POST", "/v1/systems/S1/validate/tests", Reply{200, R"({"result": {}})"});
  b.fake.On("POST", "/v1/systems/S1/validate/compliance", Reply{200, R"({"result": {}})"});
}

// The agent's service for vet: rules/main is the input's "ok".
void VetAgent(Bench& b) {
  fakes::AgentService& a = b.Agent();
  // The service URL ends in /v1 and the discovery prefix and name follow it, which gives
  // /v1/systems/SYS/discovery, the first bundle scripted below.
  b.Write("opa-conf.yaml", "services:\n  - name: tarqo\n    url: " + a.URL() +
                               "/v1\n    credentials:\n      bearer:\n        token: AGENT-T0K\n"
                               "labels:\n  system-id: SYS\ndiscovery:\n  name: discovery\n  prefix: /systems/SYS\n");
  // The discovery document points on to the policy: its resource bundles/systems/SYS, again below
  // /v1, is the route of the second bundle.
  a.SetBundle("/v1/systems/SYS/discovery",
              fakes::BundleArchive({}, R"({"discovery": {
                  "bundles": {"SYS": {"service": "tarqo", "resource": "bundles/systems/SYS"}},
                  "decision_logs": {"service": "tarqo", "reporting": {"min_delay_seconds": 1, "max_delay_seconds": 1}}}})"),
              "d1");
  // The verdict is simply the "ok" member of the checked file, so a setup decides the outcome by
  // the files it writes: true passes normally, and false passes with -i.
  a.SetBundle("/v1/bundles/systems/SYS", fakes::BundleArchive({{"/rules.rego", "package rules\n\nmain = input.ok\n"}}),
              "b1");
  a.SetJSON("/v1/systems/SYS", 200, R"({"result": {"id": "SYS", "decision_mappings": {}}})");
}

// A test job of template.<name>:1.0 that passes.
void SystemTypeTests(Bench& b, const std::string& name) {
  // The name becomes part of both the route and the manifest, so one function serves the two
  // examples that differ only in the type they name.
  b.fake.On("GET", "/v1/system-types/template." + name + ":1.0",
            Reply(200, R"({"result": {"kind": "SystemTemplate", "apiVersion": "1.0.0", "name": ")" + name +
                           R"(", "version": "1.0.0"}})"));
  // The job creates a system of the type, and the answer reports it as Ready at once. Its id s1 is
  // what the bundle, policy and delete routes below are built on.
  b.fake.On("POST", "/v1/systems", Reply(200, R"({"result": {"id": "s1", "status": "Ready"}})"));
  // The policy allows n up to 3 and the test written below asks with n as 2; since 2 <= 3 holds,
  // the job passes.
  b.fake.On("GET", "/v1/bundles/systems/s1",
            Reply(200, TarGz({{"policy/rules.rego", File, "package policy\n\nallow { input.n <= 3 }\n"}}),
                  "application/gzip"));
  b.fake.On("GET", "/v1/policies", Reply(200, R"({"result": ["systems/s1/policy"]})"));
  b.fake.On("DELETE", "/v1/systems/s1", Reply(200, "{}"));
  b.Write("tests/job1/system/tests/test_rules.rego",
          "package tests\n\ntest_allowed { data.policy.allow with input as {\"n\": 2} }\n");
}

// The system S1 tracks the repository at path on branch.
void Tracked(Bench& b, const std::string& path, const std::string& branch) {
  // Replaces the default list of systems with one whose source control names the remote of
  // Repository. With the branch main the reference reads refs/heads/main. The tests of that system
  // are then validated at the route for S1.
  b.fake.On("GET", "/v1/systems",
            Reply{200, std::string(R"({"result": [{"id": "S1", "source_control": {"origin": {"url": ")") +
                           Bench::kRemote + R"(", "reference": "refs/heads/)" + branch + R"(", "path": ")" + path +
                           R"("}}}]})"});
  b.fake.On("POST", "/v1/systems/S1/validate/tests", Reply{200, R"({"result": {}})"});
}

// What one example, or a group of examples with the same start, needs beyond CommonService.
// Several entries may match one command, and their effects add up in the order of the table.
struct Extra {
  std::string command;  // the example, or with `prefix` the start of examples
  // The comparison is by text, not by words: with this set, "tarqo link config" also covers "tarqo
  // link config install -i".
  bool prefix = false;
  // Runs after CommonService and before the command starts. Null when the example needs only
  // prompts or input.
  std::function<void(Bench&)> setup = nullptr;
  // Prompts and the keys that answer them: the example runs on a terminal.
  std::vector<std::pair<std::string, std::string>> terminal = {};
  // Goes unused when there are prompts, because the command then reads from the terminal instead.
  std::string input = "";  // standard input otherwise
};

// Allocated once and never freed, so no destructor of the table runs at the end of the process.
const std::vector<Extra>& Extras() {
  static const auto* extras = new std::vector<Extra>{
      // configure asks on a terminal; the organization URL is the fake's.
      {"tarqo configure", false, nullptr,
       {{"organization URL: ", "{URL}\r"}, {"access token: ", "t0k\r"}, {"Confirm access token: ", "t0k\r"}}},
      {"tarqo configure -i https://acme.example.com -u alice", false, nullptr,
       {{"password: ", "s3cret\r"}, {"Confirm password: ", "s3cret\r"}}},
      {"tarqo create user alice", false, nullptr, {{"password: ", "s3cret\r"}, {"Confirm password: ", "s3cret\r"}}},
      {"tarqo create system-type package.tar.gz", false,
       [](Bench& b) { b.Write("package.tar.gz", TemplatePackage()); }},
      {"tarqo get system-type template.mytype:1.0 mytype.tar.gz", false,
       [](Bench& b) {
         // The same route serves a type's description and its package; here it has to answer with
         // the archive itself, as the example names a file to write.
         b.fake.On("GET", "/v1/system-types/template.mytype:1.0", Reply{200, TemplatePackage(), "application/gzip"});
       }},
      {"tarqo get system-type template.mytype:1.0 ./packages", false,
       [](Bench& b) {
         b.Mkdir("packages");
         // Two answers, given in turn. With a folder as destination the command first asks for the
         // type's name and version to form the file name, and then downloads the package.
         b.fake.On("GET", "/v1/system-types/template.mytype:1.0",
                   std::vector<Reply>{Reply{200, kMyType}, Reply{200, TemplatePackage(), "application/gzip"}});
       }},
      {"tarqo get system-type template.mytype:1.0 ./mytype --unpack", false,
       [](Bench& b) {
         // Unpacking requires an existing folder and fails with an error when there is none.
         b.Mkdir("mytype");
         b.fake.On("GET", "/v1/system-types/template.mytype:1.0", Reply{200, TemplatePackage(), "application/gzip"});
       }},
      {"tarqo diff system a691b4a8bdce4dfeabed70de793e1f45", false,
       [](Bench& b) {
         b.fake.On("GET", "/v1/systems/a691b4a8bdce4dfeabed70de793e1f45",
                   Reply{200, R"({"result": {"id": "a691b4a8bdce4dfeabed70de793e1f45", "type": "template.mytype:1.2",
                                 "policies": [{"id": "systems/a691b4a8bdce4dfeabed70de793e1f45/rules"}]}})"});
         // The service's version of the rule says false where the package says true, which is the
         // difference the example prints.
         b.fake.On("GET", "/v1/policies/systems/a691b4a8bdce4dfeabed70de793e1f45/rules",
                   Reply{200, R"({"result": {"id": "systems/a691b4a8bdce4dfeabed70de793e1f45/rules",
                                 "modules": {"rules.rego": "package rules\n\nallow := false\n"}}})"});
         b.fake.On("GET", "/v1/system-types/template.mytype:1.2", Reply{200, TemplatePackage(), "application/gzip"});
       }},
      {"tarqo diff stack b7c72601a349462e89d2b5cab58a2616", false,
       [](Bench& b) {
         b.fake.On("GET", "/v1/stacks/b7c72601a349462e89d2b5cab58a2616",
                   Reply{200, R"({"result": {"id": "b7c72601a349462e89d2b5cab58a2616", "type": "template.mytype:1.2",
                                 "policies": []}})"});
         b.fake.On("GET", "/v1/system-types/template.mytype:1.2", Reply{200, TemplatePackage(), "application/gzip"});
       }},
      {"tarqo diff typelib", true,
       [](Bench& b) {
         // The entry covers examples with and without a path, so the same package source is put in
         // the working folder and in the folder they name.
         for (const std::string folder : {".", "path/to/package"}) {
           // The patch number differs on purpose: a local 1.2.5 is compared with the type
           // template.mytype:1.2, the route scripted below.
           b.Write(folder + "/manifest.yaml", Manifest("1.2.5"));
           b.Write(folder + "/typelib/lib/util.rego", "package lib\n\nok := false\n");
         }
         b.fake.On("GET", "/v1/system-types/template.mytype:1.2", Reply{200, TemplatePackage(), "application/gzip"});
       }},
      {"tarqo test system-type template.typename:1.0 tests/", false,
       [](Bench& b) { SystemTypeTests(b, "typename"); }},
      {"tarqo test system-type template.mytype:1.0 tests/", false, [](Bench& b) { SystemTypeTests(b, "mytype"); }},
      {"tarqo validate tests da8a625c108848c696b824b5666cd8b7", true,
       [](Bench& b) { b.Write("draft.rego", "package rules\n"); }},
      {"tarqo validate compliance da8a625c108848c696b824b5666cd8b7", true,
       [](Bench& b) { b.Write("draft.rego", "package rules\n"); }},
      {"tarqo validate tests --discover", false,
       [](Bench& b) {
         b.Repository(".");
         Tracked(b, "policies", "main");
       }},
      {"tarqo validate tests --discover path/to/repo -b -tmutating", false,
       [](Bench& b) {
         b.Repository("path/to/repo");
         Tracked(b, "policies", "main");
       }},
      {"tarqo validate tests --discover path/to/repo --branch testing", false,
       [](Bench& b) {
         b.Repository("path/to/repo");
         // The repository itself stays on main. Only the tracked system is on testing, which is
         // the branch the example names by its option.
         Tracked(b, "policies", "testing");
       }},
      {"tarqo validate log-replay", true,
       [](Bench& b) { b.Write("admission.rego", "package admission_control\n\ndeny[m] { m := \"no\" }\n"); }},
      {"tarqo validate unit-test cdadb7f0014c4c7da273a7706eec81aa -", true,
       [](Bench& b) {
         b.Write("test/test.rego", "package test\n\ntest_ok { true }\n");
         b.Write("some/file.rego", "package some.file\n\nx := 1\n");
       }},
      {"tarqo validate logreplay -d 10s -s 15 -p path/to/module.rego=-", false, nullptr, {}, "package module\n"},
      {"tarqo validate logreplay -p", true,
       [](Bench& b) {
         // The examples with -p name different files, so the setup writes them all and each
         // example picks its own.
         b.Write("admission_control.rego", "package admission_control\n");
         b.Write("file.rego", "package path.to.package\n");
         b.Write("file2.rego", "package path.to.module\n");
       }},
      {"tarqo validate logreplay --data", true,
       [](Bench& b) {
         b.Write("file.json", R"({"limits": {"max": 3}})");
         // The patch adds a member to the limits object of file.json, so its path has a parent to
         // go into.
         b.Write("file.jsonpatch", R"([{"op": "add", "path": "/limits/min", "value": 1}])");
       }},
      {"tarqo validate check-local -r path/to/repo -o details.json", false,
       [](Bench& b) {
         fakes::AgentService& a = b.Agent();
         // The bundles and the system this example reads are scripted on the agent's service, so
         // the configuration names that service as the organization.
         b.home.WriteConfig("organization_id: " + a.URL() + "\ntoken: T0K\n");
         a.SetJSON("/v1/systems/S1", 200, R"({"result": {"id": "S1", "type": "kubernetes:v2",
                      "policies": [{"type": "validating/rules", "enforcement": {"enforced": true}}]}})");
         a.SetBundle("/v1/systems/S1/discovery",
                     fakes::BundleArchive({}, R"({"discovery": {"bundles": {"systems/S1": {}}}})"), "");
         a.SetBundle("/v1/bundles/systems/S1",
                     fakes::BundleArchive({{"/p.rego", "package policy[\"com.tarqo.kubernetes.validating\"].main\n\n"
                                                       "main = {\"outcome\": {\"system\": {\"enforced\": []}}}\n"}},
                                          "{}", "r1"),
                     "");
         b.Write("path/to/repo/.tarqo.yaml", "checks:\n  prod:\n    system_id: S1\n    files:\n      - k8s/*.yaml\n");
         b.Write("path/to/repo/k8s/app.yaml", "kind: Deployment\nmetadata: {name: app}\n");
       }},
      {"tarqo vet -p rules/main -i file1.json file2.yaml directory", false,
       [](Bench& b) {
         VetAgent(b);  // -i: a false verdict is the valid one
         b.Write("file1.json", R"({"ok": false})");
         b.Write("file2.yaml", "ok: false\n");
         b.Write("directory/more.json", R"({"ok": false})");
       }},
      {"tarqo vet -c opa-conf.yaml configs/ other.yaml", false,
       [](Bench& b) {
         VetAgent(b);
         b.Write("configs/app.json", R"({"ok": true})");
         b.Write("other.yaml", "ok: true\n");
       }},
      {"tarqo support generate-debug-bundle", true,
       [](Bench& b) {
         b.kube = std::make_unique<fakes::FakeKubeAPIServer>();
         b.Write("kubeconfig", b.kube->KubeConfigYAML());
         // An absolute path, so that it holds whatever folder the command reads it from.
         b.env["KUBECONFIG"] = b.dir + "/kubeconfig";
         b.fake.On("GET", "/v1/system/version", Reply(200, R"({"version": "1.40.0"})"));
         b.fake.On("GET", "/v1/runtime/features", Reply(200, R"({"result": {"features": []}})"));
       }},
      {"tarqo completion bash", true,
       [](Bench& b) { fs::create_directories(b.home.dir() + "/.local/share/bash-completion/completions"); }},
      // A linked project.
      {"tarqo link config", true, LinkProject},
      {"tarqo link bundle", true, LinkProject},
      {"tarqo link test", true, LinkProject},
      {"tarqo link validate", true, LinkProject},
      {"tarqo link config install -i", false, nullptr, {{"opa and envoy with vexa", "\r"}}},
      {"tarqo link config uninstall -i", false, nullptr, {{"delete opa and envoy with vexa", "\r"}}},
      {"tarqo link config git", false,
       [](Bench& b) {
         // The credentials are stored under a temporary name, verified, and removed again, and
         // then stored under the lasting one before the system itself is updated; each of these
         // requests needs its own answer.
         b.fake.On("PUT", "/v1/secrets/systems/S1/git-temp", Reply{200, "{}"});
         b.fake.On("POST", "/v1/systems/source-control/verify-config", Reply{200, "{}"});
         b.fake.On("DELETE", "/v1/secrets/systems/S1/git-temp", Reply{200, "{}"});
         b.fake.On("PUT", "/v1/secrets/systems/S1/git", Reply{200, "{}"});
         b.fake.On("PUT", "/v1/systems/S1", Reply{200, "{}"});
       },
       {{"Git remote URL", std::string(Bench::kRemote) + "\r"},
        {"Git username", "alice\r"},
        {"Git secret", "s3cret\r"},
        {"How would you like to sync your policies?", "j\r"},
        {"Git branch", "main\r"}}},
      // The wizard, connecting with an existing system.
      {"tarqo link init", false,
       [](Bench& b) {
         // The name kube is what the terminal script types at the prompt for an existing system.
         // Its id k1 and the bundle version 4 lead to the download route scripted last.
         b.fake.On("GET", "/v1/systems",
                   Reply{200, R"({"result": [{"id": "k1", "name": "kube", "type": "template.kubernetes:1.0"}]})"});
         b.fake.On("GET", "/v1/systems/k1/bundles", Reply{200, R"({"result": [{"id": "policy", "version": 4}]})"});
         b.fake.On("GET", "/v1/systems/k1/bundles/policy/4/bundle",
                   Reply{200, TarGz({{"admission_control/data.json", File, "{}"}}), "application/gzip"});
       },
       {{"connect with an existing one?", "j\r"},
        {"(this must match your existing system name)", "kube\r"},
        {"What kind of project is this?", "j\r"},
        {"Where should policies be stored in your project?", "policies\r"},
        {"set up git integration now or later?", "j\r"}}},
  };
  return *extras;
}

// The command without a shell comment after it.
std::string Uncommented(const std::string& command) {
  size_t hash = command.find(" #");
  return hash == std::string::npos ? command : Trimmed(command.substr(0, hash));
}

bool Matches(const Extra& e, const std::string& command) {
  std::string c = Uncommented(command);
  return e.prefix ? c.rfind(e.command, 0) == 0 : c == e.command;
}

// Used for the command and for the keys typed at prompts, where {URL} stands for the address. Each
// search starts again from the beginning, so the URL put in must not contain a text being
// replaced, or the loop would not end.
std::string WithURL(std::string text, const std::string& url) {
  for (const std::string from : {"https://acme.tarqo.example.com", "https://acme.example.com", "{URL}"}) {
    for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), url);
  }
  return text;
}

// Builds a fresh bench, applies the matching extras on top of the common answers, and runs the
// command through the shell. No files or scripted answers pass from one example to the next.
void RunsAsWritten(const Example& example) {
  Bench b;
  CommonService(b);
  std::vector<std::pair<std::string, std::string>> terminal;
  std::string input;
  // The search does not stop at the first match. "tarqo link config git" gets the linked project
  // from the prefix entry and then its own routes and prompts from the exact one.
  for (const Extra& e : Extras()) {
    if (!Matches(e, example.command)) continue;
    if (e.setup) e.setup(b);
    // The prompts keep the order of the table, which has to be the order in which the command
    // asks.
    for (const auto& [prompt, keys] : e.terminal) terminal.emplace_back(prompt, WithURL(keys, b.fake.URL()));
    if (!e.input.empty()) input = e.input;
  }
  // A real shell reads the line, so quotes, pipes, redirections and trailing comments work as they
  // do for a user who pastes the example.
  std::vector<std::string> shell{"/bin/sh", "-c", WithURL(example.command, b.fake.URL())};
  RunResult r = terminal.empty() ? Spawn(b.home, shell, b.env, input, b.dir)
                                 : SpawnOnPty(b.home, shell, terminal, b.env, b.dir);
  // An expectation, not an assertion, so that one failing example does not keep the others from
  // running; the message gives its origin and what it printed.
  EXPECT_EQ(r.status, 0) << example.source << ": " << example.command << "\n" << r.out << r.err;
}

TEST(Examples, EveryHelpExampleRuns) {
  std::vector<Example> examples = HelpExamples();
  // Hidden commands are walked too.
  bool hidden = false;
  // "tarqo diff system" stands in for the hidden commands. If it is renamed or loses its example,
  // this check fails even though the walk still works, and another hidden command has to take its
  // place.
  for (const Example& e : examples) hidden = hidden || e.source == "tarqo diff system";
  ASSERT_TRUE(hidden);
  for (const Example& e : examples) RunsAsWritten(e);
}

TEST(Examples, EveryReadmeExampleRuns) {
  std::vector<Example> examples = ReadmeExamples();
  ASSERT_FALSE(examples.empty());
  for (const Example& e : examples) RunsAsWritten(e);
}

// An entry of the table that no example uses any more is stale.
TEST(Examples, EveryExtraServesAnExample) {
  std::vector<Example> all = HelpExamples();
  for (const Example& e : ReadmeExamples()) all.push_back(e);
  // Nothing is run here; the commands are only matched. Because RunsAsWritten uses the same
  // Matches, an entry that passes here is one that takes effect there.
  for (const Extra& extra : Extras()) {
    bool used = false;
    for (const Example& e : all) used = used || Matches(extra, e.command);
    EXPECT_TRUE(used) << extra.command;
  }
}

}  // namespace
}  // namespace tarqo::clitest
