/*
 * Tests the diff command on two levels: the text that the diff function writes for two file maps
 * in memory, and the whole command run against a fake service. For the command tests, replies are
 * registered by method and path, packages are written to a temporary folder and packed with tar,
 * and standard output is captured to be compared with the expected unified diff. Replies have to
 * be registered before the command runs, and sent requests are checked after it. The global API
 * client is shared by the process and replaced on each run, so command tests must not run side by
 * side in threads.
 */
#include "services/tarqo-cli/cmd/diff/diff.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes/service.h"
#include "json/value.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/cmd/configure/configure.h"
#include "utils/ferrors/ferrors.h"

namespace tarqo::diff {
namespace {

// Fixes the two labels, so in the expected texts "--- template:" is the left side and "+++
// system:" the right one.
std::string Diff(const PolicyFiles& left, const PolicyFiles& right) {
  std::ostringstream out;
  diff(left, right, "template:", "system:", out);
  return out.str();
}

TEST(Diff, PathsInOrderFromEitherSide) {
  // The paths are listed out of order, yet must print as a/b, b/a, c/only. The two versions of
  // a/c.rego differ only in the final newline, which is no difference, so that path must not
  // appear. For the same reason "y" without a newline gets no marker in the hunk of b/a.rego.
  PolicyFiles left{{"b/a.rego", "x\n"}, {"a/c.rego", "same"}, {"a/b.rego", "old\n"}};
  PolicyFiles right{{"a/c.rego", "same\n"}, {"a/b.rego", "new\n"}, {"b/a.rego", "y"}, {"c/only.rego", ""}};
  EXPECT_EQ(Diff(left, right),
            "--- template:a/b.rego\n+++ system:a/b.rego\n@@ -1 +1 @@\n-old\n+new\n\n"
            "--- template:b/a.rego\n+++ system:b/a.rego\n@@ -1 +1 @@\n-x\n+y\n\n"
            // An empty file is one empty line; a missing one has no lines.
            "--- template:c/only.rego\n+++ system:c/only.rego\n@@ -0,0 +1 @@\n+\n\n");
  // Equal sides print nothing at all, not even headers.
  EXPECT_EQ(Diff(left, left), "");
}

TEST(Diff, ChangesInAModuleWithThreeLinesOfContext) {
  std::string base;
  for (int i = 1; i <= 12; i++) base += "line " + std::to_string(i) + "\n";
  std::string changed = base;
  changed.replace(changed.find("line 6\n"), 7, "line six\n");
  EXPECT_EQ(Diff({{"p/policy.rego", base}}, {{"p/policy.rego", changed}}),
            "--- template:p/policy.rego\n+++ system:p/policy.rego\n"
            "@@ -3,7 +3,7 @@\n line 3\n line 4\n line 5\n-line 6\n+line six\n line 7\n line 8\n line 9\n\n");
  EXPECT_EQ(Diff({{"p/policy.rego", "a\nb\n"}}, {}),
            "--- template:p/policy.rego\n+++ system:p/policy.rego\n@@ -1,2 +0,0 @@\n-a\n-b\n\n");
}

// The first name holds a newline followed by text that looks like a header. Its whole label,
// prefix included, is put in quotes with the newline written as \n, so it stays on one line. The
// second name has a non-ASCII letter and is printed without quotes.
TEST(Diff, ModuleNamesFromTheServiceQuotedInHeaders) {
  // A module name cannot add header lines; other names stay as they are.
  EXPECT_EQ(Diff({}, {{"p/x.rego\n+++ b/.bashrc", "a\n"}, {"p/\xc3\xa9.rego", "b\n"}}),
            "--- \"template:p/x.rego\\n+++ b/.bashrc\"\n+++ \"system:p/x.rego\\n+++ b/.bashrc\"\n@@ -0,0 +1 @@\n+a\n\n"
            "--- template:p/\xc3\xa9.rego\n+++ system:p/\xc3\xa9.rego\n@@ -0,0 +1 @@\n+b\n\n");
}

// Runs `diff ARGS...` with the global client on the fake service.
Error RunDiff(const fakes::FakeService& fake, std::vector<std::string> args) {
  // The command reaches the service through the global client, so the client has to point to this
  // fake before Execute.
  api::GlobalClient() = *api::Client::New(fake.URL());
  auto root = std::make_unique<cmdline::Command>();
  root->Use = "tarqo";
  root->AddCommand(Cmd());
  // The root picks its child by the first argument, so the command's name goes in front of the
  // caller's arguments.
  args.insert(args.begin(), "diff");
  root->SetArgs(args);
  return root->Execute();
}

TEST(Commands, ArgumentAndTypeChecks) {
  fakes::FakeService fake;
  fake.On("GET", "/v1/systems/s1", fakes::Reply(200, R"({"result":{"id":"s1","type":"kubernetes:v2"}})"));
  fake.On("GET", "/v1/stacks/k1", fakes::Reply(200, R"({"result":{"id":"k1","type":"kubernetes"}})"));
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"system"}, "system ID must be provided"},
      {{"system", "a", "b"}, "system ID must be provided"},
      {{"stack"}, "stack ID must be provided"},
      {{"typelib", "a", "b"}, "path must be provided"},
  };
  for (const auto& c : cases) EXPECT_EQ(RunDiff(fake, c.args).Message(), c.error);
  // Wrong arguments must fail before anything is fetched. This check has to stand before the two
  // runs below, which need the record to learn its type.
  EXPECT_TRUE(fake.Requests().empty());
  // The argument count is right here and the fetched type decides: neither "kubernetes:v2" nor
  // "kubernetes" has the "template." form used by the later tests.
  EXPECT_EQ(RunDiff(fake, {"system", "s1"}).Message(), "not a template-based system");
  EXPECT_EQ(RunDiff(fake, {"stack", "k1"}).Message(), "not a template-based stack");
}

// Package files by path below the package root.
using Files = std::map<std::string, std::string>;

// The text ends in a newline at the top level of the YAML, so callers can append further keys,
// such as parameters or a prototype.
std::string Manifest(const std::string& version) {
  return "kind: SystemTemplate\napiVersion: 1.0.0\nname: mytype\nversion: " + version + "\ntitle: My type\n";
}

// A folder that the test removes, and packages written into it.
class Packages {
 public:
  Packages() {
    // mkdtemp writes the final name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/diff_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~Packages() { std::filesystem::remove_all(dir_); }

  std::string Folder(const std::string& name, const Files& files) const {
    std::string root = dir_ + "/" + name;
    for (const auto& [path, content] : files) {
      // ofstream creates files but no folders, so the parents have to be made first.
      std::filesystem::create_directories(std::filesystem::path(root + "/" + path).parent_path());
      // The stream is a temporary, closed at the end of the statement, so the content is on disk
      // before tar reads it.
      std::ofstream(root + "/" + path) << content;
    }
    return root;
  }
  // The files as a gzip tar, members named below the root.
  std::string TarGz(const std::string& name, const Files& files) const {
    std::string root = Folder(name, files), out = dir_ + "/" + name + ".tar.gz";
    // The paths go into a shell command as they are, so test files need names without spaces or
    // shell characters.
    std::string cmd = "tar -C " + root + " -czf " + out;
    // Only files are named, so the archive has no entries for folders.
    for (const auto& [path, _] : files) cmd += " " + path;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(out, std::ios::binary);
    // Stream buffer iterators take every byte as it is; formatted reading would drop bytes that
    // look like white space.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string dir_;
};

// Runs `diff ARGS...` and gives what it printed.
std::string Printed(const fakes::FakeService& fake, const std::vector<std::string>& args, Error* err) {
  configure::Store().Set("organization_id", "acme.example.com");
  std::ostringstream out;
  // Catches what the command writes through std::cout, but not output through stdio. The old
  // buffer must be back in place before out is destroyed, or std::cout would be left with a
  // dangling buffer.
  std::streambuf* old = std::cout.rdbuf(out.rdbuf());
  *err = RunDiff(fake, args);
  std::cout.rdbuf(old);
  return out.str();
}

TEST(Commands, TypelibOfALocalFolderAgainstTheServiceTypeOfTheSameMinor) {
  Packages pkgs;
  // Versions 1.2.5 here and 1.2.0 at the service share the minor 1.2, so the command asks for
  // template.mytype:1.2. The manifests differ too but are not part of the diff. util.rego differs
  // in one line, and more.rego is only local, so its three lines are all additions.
  std::string local = pkgs.Folder("local", {{"manifest.yaml", Manifest("1.2.5")},
                                            {"typelib/lib/util.rego", "package lib\n\nok := true\n"},
                                            {"typelib/lib/more.rego", "package lib\n\nmore := 1\n"}});
  fakes::FakeService fake;
  fake.On("GET", "/v1/system-types/template.mytype:1.2",
          fakes::Reply(200,
                       pkgs.TarGz("remote", {{"manifest.yaml", Manifest("1.2.0")},
                                             {"typelib/lib/util.rego", "package lib\n\nok := false\n"}}),
                       "application/gzip"));
  Error err;
  std::string out = Printed(fake, {"typelib", local}, &err);
  ASSERT_FALSE(err) << err.Message();
  // The service's package is the from side; the library is written under the
  // library path of the type's name and major.minor.
  EXPECT_EQ(out,
            "--- remote:global/systemtypes/mytype:1.2/lib/more.rego\n"
            "+++ local:global/systemtypes/mytype:1.2/lib/more.rego\n"
            "@@ -0,0 +1,3 @@\n"
            "+package global.systemtypes[\"mytype:1.2\"].lib\n+\n+more := 1\n\n"
            "--- remote:global/systemtypes/mytype:1.2/lib/util.rego\n"
            "+++ local:global/systemtypes/mytype:1.2/lib/util.rego\n"
            "@@ -1,3 +1,3 @@\n"
            " package global.systemtypes[\"mytype:1.2\"].lib\n \n-ok := false\n+ok := true\n\n");
  // The reply was registered by path alone, so the query that was sent has to be checked
  // separately.
  auto reqs = fake.RequestsTo("GET", "/v1/system-types/template.mytype:1.2");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "package");
}

// A type with a system policy and a stack policy, as the service hands it out.
std::string ServicePackage(const Packages& pkgs) {
  // The parameter's default is 1, so a test that sets another value can tell whether it reached
  // the template. rules.rego is plain text, while monitor.rego.template is rendered and loses its
  // last suffix. The key "rules" is a system's policy, "stacks/monitor" a stack's.
  return pkgs.TarGz("service", {{"manifest.yaml", Manifest("1.2.0") +
                                                       "parameters:\n  stack:\n    - group: s\n      parameters:\n"
                                                       "        - name: level\n          type: integer\n"
                                                       "          default: 1\n"
                                                       "stacks:\n  enabled: true\n"
                                                       "policies:\n  rules:\n    type: rules\n"
                                                       "  stacks/monitor:\n    type: validating/monitor\n"},
                                {"policies/rules/rules.rego", "package rules\n\nallow := true\n"},
                                {"policies/stacks/monitor/monitor.rego.template",
                                 "package stacks.monitor\n\nlevel := {{ .Params.level }}\n"}});
}

// A policy record with its modules by file name.
std::string PolicyReply(const std::string& id, const Files& modules) {
  // Built as JSON values and not as text, so that MarshalJSON escapes the newlines and quotes in
  // the modules.
  json::Object m = json::NewObject();
  for (const auto& [file, content] : modules) m.Set(file, json::String(content));
  json::Object policy = json::NewObject();
  policy.Set("id", json::String(id));
  policy.Set("modules", m);
  return json::NewObject({{"result", policy}}).MarshalJSON();
}

// The "--- " lines of a printed diff.
std::vector<std::string> FromLines(const std::string& out) {
  std::vector<std::string> lines;
  // Only the first match may lack a newline before it, as it stands at the start of the output.
  // Later matches begin at that newline, so at is moved one on to the dashes. Searching from at +
  // 1 avoids finding the same place again.
  for (size_t at = out.find("--- "); at != std::string::npos; at = out.find("\n--- ", at + 1)) {
    if (out[at] == '\n') at++;
    // Without a closing newline the length comes out too large, and substr then stops at the end
    // of the text.
    lines.push_back(out.substr(at, out.find('\n', at) - at));
  }
  return lines;
}

TEST(Commands, StackAgainstItsTemplate) {
  Packages pkgs;
  fakes::FakeService fake;
  // Level 3 is not the default of 1, so "-level := 3" in the output shows that the stack's own
  // value was used. The policy stacks/k1/gone is listed, but no reply is registered for it.
  fake.On("GET", "/v1/stacks/k1",
          fakes::Reply(200, R"({"result":{"id":"k1","type":"template.mytype:1.2","type_parameters":{"level":3},)"
                            R"("policies":[{"id":"stacks/k1/monitor"},{"id":"stacks/k1/gone"}]}})"));
  fake.On("GET", "/v1/system-types/template.mytype:1.2", fakes::Reply(200, ServicePackage(pkgs), "application/gzip"));
  fake.On("GET", "/v1/policies/stacks/k1/monitor",
          fakes::Reply(200, PolicyReply("stacks/k1/monitor", {{"monitor.rego", "package stacks.k1.monitor\n\nlevel := 4"}})));
  Error err;
  std::string out = Printed(fake, {"stack", "k1"}, &err);
  ASSERT_FALSE(err) << err.Message();
  // The stack's parameters reach the template; the final newline the service
  // lacks is no difference. The built-in stack policies the service does not
  // hold follow as removals; the policy it no longer has is skipped.
  EXPECT_EQ(out.substr(0, out.find("--- template:stacks/k1/notifications/")),
            "--- template:stacks/k1/monitor/monitor.rego\n+++ stack:stacks/k1/monitor/monitor.rego\n"
            "@@ -1,3 +1,3 @@\n package stacks.k1.monitor\n \n-level := 3\n+level := 4\n\n");
  EXPECT_NE(out.find("+++ stack:stacks/k1/selectors/selector.rego\n@@ -1,"), std::string::npos) << out;
  EXPECT_EQ(out.find("gone"), std::string::npos) << out;
  // Absence from the output could also mean that the policy was never looked up; the one request
  // shows that it was.
  EXPECT_EQ(fake.RequestsTo("GET", "/v1/policies/stacks/k1/gone").size(), 1u);
}

TEST(Commands, SystemAgainstItsTemplate) {
  Packages pkgs;
  fakes::FakeService fake;
  fake.On("GET", "/v1/systems/s1",
          fakes::Reply(200, R"({"result":{"id":"s1","type":"template.mytype:1.2",)"
                            R"("policies":[{"id":"systems/s1/rules"},{"id":"systems/s1/gone"}]}})"));
  fake.On("GET", "/v1/system-types/template.mytype:1.2", fakes::Reply(200, ServicePackage(pkgs), "application/gzip"));
  // The rendered module without its final newline, and a module of the service's own.
  fake.On("GET", "/v1/policies/systems/s1/rules",
          fakes::Reply(200, PolicyReply("systems/s1/rules", {{"rules.rego", "package rules\n\nallow := true"},
                                                             {"extra.rego", "package rules\n\nx := 1\n"}})));
  Error err;
  // Four sections are expected. rules.rego is not among them, as it differs only in its final
  // newline. extra.rego has a "--- " line although only the service holds it, because a section
  // prints both headers.
  std::string out = Printed(fake, {"system", "s1"}, &err);
  ASSERT_FALSE(err) << err.Message();
  // The generated metadata policies the service does not hold are removals;
  // the stack policy of the type is not a system's.
  EXPECT_EQ(FromLines(out), (std::vector<std::string>{"--- template:metadata/s1/features/features.rego",
                                                      "--- template:metadata/s1/labels/labels.rego",
                                                      "--- template:metadata/s1/notifications/notifications.rego",
                                                      "--- template:systems/s1/rules/extra.rego"}))
      << out;
  EXPECT_NE(out.find("+++ system:metadata/s1/labels/labels.rego\n@@ -1,5 +0,0 @@\n-package metadata.s1.labels\n"),
            std::string::npos)
      << out;
  // This section comes last, since "systems/" sorts after "metadata/", so the text from its header
  // to the end is this section alone.
  EXPECT_EQ(out.substr(out.find("--- template:systems/s1/rules/extra.rego")),
            "--- template:systems/s1/rules/extra.rego\n+++ system:systems/s1/rules/extra.rego\n"
            "@@ -0,0 +1,3 @@\n+package rules\n+\n+x := 1\n\n");
}

// The files a diff against an empty side removes, by path.
std::map<std::string, std::string> Removed(const std::string& out) {
  std::map<std::string, std::string> files;
  std::istringstream in(out);
  std::string line, path;
  while (std::getline(in, line)) {
    // The header has to be tested first, because it starts with a dash like a removed line. Its
    // prefix "--- template:" is 13 characters long.
    if (line.rfind("--- template:", 0) == 0) {
      path = line.substr(13);
    } else if (line.rfind("-", 0) == 0) {
      // After the header of systems/s1/rules/rules.rego, the line "-package rules" adds "package
      // rules" and a newline to that file. Other lines, such as "+++", "@@" and blank ones, are
      // passed over.
      files[path] += line.substr(1) + "\n";
    }
  }
  return files;
}

TEST(Commands, PoliciesAsRenderedPrintNothing) {
  Packages pkgs;
  fakes::FakeService fake;
  fake.On("GET", "/v1/system-types/template.mytype:1.2", fakes::Reply(200, ServicePackage(pkgs), "application/gzip"));
  // The system lists no policies at first, so the run prints every rendered module as a removal,
  // from which the test can read it back.
  fake.On("GET", "/v1/systems/s1", fakes::Reply(200, R"({"result":{"id":"s1","type":"template.mytype:1.2"}})"));
  Error err;
  std::map<std::string, std::string> rendered = Removed(Printed(fake, {"system", "s1"}, &err));
  ASSERT_FALSE(err) << err.Message();
  // The three metadata modules and rules.rego.
  ASSERT_EQ(rendered.size(), 4u);

  // The service now holds every rendered module, as one policy per folder.
  std::map<std::string, Files> policies;
  for (const auto& [path, content] : rendered) {
    // The last slash parts the policy's ID from the module's file name:
    // systems/s1/rules/rules.rego gives systems/s1/rules and rules.rego.
    size_t slash = path.rfind('/');
    policies[path.substr(0, slash)][path.substr(slash + 1)] = content;
  }
  std::string list;
  for (const auto& [id, modules] : policies) {
    list += (list.empty() ? "" : ",") + std::string(R"({"id":")") + id + R"("})";
    fake.On("GET", "/v1/policies/" + id, fakes::Reply(200, PolicyReply(id, modules)));
  }
  // This reply has to take the place of the one registered above for the same path; otherwise the
  // second run would again print four removals.
  fake.On("GET", "/v1/systems/s1",
          fakes::Reply(200, R"({"result":{"id":"s1","type":"template.mytype:1.2","policies":[)" + list + "]}}"));
  EXPECT_EQ(Printed(fake, {"system", "s1"}, &err), "");
  EXPECT_FALSE(err) << err.Message();
}

TEST(Commands, AServiceFailureOtherThanNotFoundEndsTheCommand) {
  Packages pkgs;
  fakes::FakeService fake;
  fake.On("GET", "/v1/systems/s1",
          fakes::Reply(200, R"({"result":{"id":"s1","type":"template.mytype:1.2","policies":[{"id":"systems/s1/rules"}]}})"));
  fake.On("GET", "/v1/system-types/template.mytype:1.2", fakes::Reply(200, ServicePackage(pkgs), "application/gzip"));
  fake.On("GET", "/v1/policies/systems/s1/rules", fakes::Reply(500, R"({"code":"internal","message":"boom"})"));
  Error err;
  // No partial diff may come out: the template's modules could be shown as removals, but the
  // failed fetch leaves the output empty.
  EXPECT_EQ(Printed(fake, {"system", "s1"}, &err), "");
  EXPECT_TRUE(err);
  const api::ApiError* apiErr = As<api::ApiError>(err);
  // An assertion that ends the test, since the next line dereferences the pointer.
  ASSERT_NE(apiErr, nullptr) << err.Message();
  EXPECT_EQ(apiErr->StatusCode, 500);
}

TEST(Commands, ATypeThatOnlyInheritsShowsNothing) {
  Packages pkgs;
  fakes::FakeService fake;
  fake.On("GET", "/v1/stacks/k1",
          fakes::Reply(200, R"({"result":{"id":"k1","type":"template.mytype:1.2","policies":[{"id":"stacks/k1/a"}]}})"));
  fake.On("GET", "/v1/system-types/template.mytype:1.2",
          fakes::Reply(200,
                       pkgs.TarGz("heir", {{"manifest.yaml", Manifest("1.2.0") + "prototype: template.base:1.0\n"}}),
                       "application/gzip"));
  Error err;
  EXPECT_EQ(Printed(fake, {"stack", "k1"}, &err), "");
  EXPECT_FALSE(err) << err.Message();
  // With no policies of its own the type gives nothing to compare, so the listed policy is not
  // even fetched. Empty output alone would not show this.
  EXPECT_TRUE(fake.RequestsTo("GET", "/v1/policies/stacks/k1/a").empty());
}

}  // namespace
}  // namespace tarqo::diff
