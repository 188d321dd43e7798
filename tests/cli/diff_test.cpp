// `tarqo diff` against the fake service: the argument and type checks before
// anything is rendered, and a type library compared with the service's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cli/archive.h"
#include "cli/run.h"
#include "fakes/service.h"

namespace tarqo::clitest {
namespace {

namespace fs = std::filesystem;
using fakes::FakeService;
using fakes::Reply;

class DiffTest : public ::testing::Test {
 protected:
  DiffTest() { home.WriteConfig("organization_id: acme.example.com\ntoken: T0K\n"); }
  RunResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), "diff");
    return Tarqo(home, std::move(args), {{"TARQO_URL", fake.URL()}});
  }
  // The type library mytype: version 1.2.5 in home/pkg with its lib/util.rego
  // (returned), and the service's 1.2.0 with the lib files given (name, text).
  fs::path Typelib(const std::string& util, const std::vector<std::pair<std::string, std::string>>& remoteLib) {
    const std::string manifest = "kind: SystemTemplate\napiVersion: 1.0.0\nname: mytype\ntitle: T\nversion: ";
    fs::path local = fs::path(home.dir()) / "pkg";
    fs::create_directories(local / "typelib/lib");
    std::ofstream(local / "manifest.yaml") << manifest << "1.2.5\n";
    std::ofstream(local / "typelib/lib/util.rego") << util;
    std::vector<TarEntry> remote = {{"manifest.yaml", File, manifest + "1.2.0\n"}};
    for (const auto& [name, text] : remoteLib) remote.push_back({"typelib/lib/" + name, File, text});
    fake.On("GET", "/v1/system-types/template.mytype:1.2", Reply(200, TarGz(remote), "application/gzip"));
    return local;
  }
  FakeService fake;
  Home home;
};

TEST_F(DiffTest, ChecksComeFirst) {
  fake.On("GET", "/v1/systems/s1", Reply(200, R"({"result":{"id":"s1","type":"kubernetes:v2"}})"));
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"system"}, "Error: system ID must be provided\n"},
      {{"system", "a", "b"}, "Error: system ID must be provided\n"},
      {{"system", "s1"}, "Error: not a template-based system\n"},
  };
  for (const auto& [args, error] : cases) {
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1) << args.size();
    EXPECT_EQ(r.err, error);
    EXPECT_EQ(r.out, "");
  }
  // Only the system record was read.
  ASSERT_EQ(fake.Requests().size(), 1u);
  EXPECT_EQ(fake.Requests()[0].path, "/v1/systems/s1");
}

TEST_F(DiffTest, TypelibOfAFolderAgainstTheService) {
  fs::path local = Typelib("package lib\n\nok := true\n", {{"util.rego", "package lib\n\nok := true\n"}});
  RunResult r = Run({"typelib", local.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");

  std::ofstream(local / "typelib/lib/util.rego") << "package lib\n\nok := false\n";
  r = Run({"typelib", local.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "--- remote:global/systemtypes/mytype:1.2/lib/util.rego\n"
            "+++ local:global/systemtypes/mytype:1.2/lib/util.rego\n"
            "@@ -1,3 +1,3 @@\n"
            " package global.systemtypes[\"mytype:1.2\"].lib\n \n-ok := true\n+ok := false\n\n");
}

// What `command` leaves in the folder `dir` after it read the diff from d.diff
// there; "failed: ..." with its output when it fails.
std::string Apply(const fs::path& dir, const std::string& command, const std::string& diff) {
  std::ofstream(dir / "d.diff") << diff;
  std::string run = "cd '" + dir.string() + "' && " + command + " >out.txt 2>&1";
  if (std::system(run.c_str()) != 0) {
    std::ifstream in(dir / "out.txt");
    return "failed: " + std::string(std::istreambuf_iterator<char>(in), {});
  }
  return "";
}

// Files only one side holds have an empty side "0,0": patch and git apply
// take the whole output and turn the service's library into the local one.
TEST_F(DiffTest, OutputAppliesWithPatchTools) {
  fs::path local = Typelib("package lib\n\nok := false\n",
                           {{"util.rego", "package lib\n\nok := true\n"}, {"old.rego", "package lib\n\no := 1\n"}});
  std::ofstream(local / "typelib/lib/new.rego") << "package lib\n\nn := 1\n";
  RunResult r = Run({"typelib", local.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("+++ local:global/systemtypes/mytype:1.2/lib/new.rego\n@@ -0,0 +1,3 @@\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("+++ local:global/systemtypes/mytype:1.2/lib/old.rego\n@@ -1,3 +0,0 @@\n"),
            std::string::npos)
      << r.out;

  const std::string head = "package global.systemtypes[\"mytype:1.2\"].lib\n\n";
  for (const std::string tool : {"patch -s -p1 <d.diff", "git apply d.diff"}) {
    // The service's side, with the file it lacks as an empty one.
    fs::path tree = fs::path(home.dir()) / "applied";
    fs::remove_all(tree);
    fs::path lib = tree / "systemtypes/mytype:1.2/lib";
    fs::create_directories(lib);
    std::ofstream(lib / "util.rego") << head << "ok := true\n";
    std::ofstream(lib / "old.rego") << head << "o := 1\n";
    std::ofstream(lib / "new.rego") << "";
    ASSERT_EQ(Apply(tree, tool, r.out), "") << tool;
    EXPECT_EQ(ReadFile((lib / "util.rego").string()), head + "ok := false\n") << tool;
    EXPECT_EQ(ReadFile((lib / "new.rego").string()), head + "n := 1\n") << tool;
    EXPECT_EQ(ReadFile((lib / "old.rego").string()), "") << tool;
  }
}

// The diff is meant for patch: the files' bytes when piped, escaped only
// on a terminal.
TEST_F(DiffTest, EscapedOnlyOnATerminal) {
  fs::path local = Typelib("package lib\n\n# \x1b]0;t\x07 \xc2\x9b\xe2\x80\xae\nok := true\n",
                           {{"util.rego", "package lib\n\nok := true\n"}});
  RunResult piped = Run({"typelib", local.string()});
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_NE(piped.out.find("\n+# \x1b]0;t\x07 \xc2\x9b\xe2\x80\xae\n"), std::string::npos) << piped.out;
  RunResult shown = TarqoOnPty(home, {"diff", "typelib", local.string()}, {}, {{"TARQO_URL", fake.URL()}});
  ASSERT_EQ(shown.status, 0) << shown.out;
  EXPECT_NE(shown.out.find("\n+# \\x1b]0;t\\x07 \\u009b\\u202e\r\n"), std::string::npos) << shown.out;
  for (const char* raw : {"\x1b]", "\x07", "\xc2\x9b", "\xe2\x80\xae"}) {
    EXPECT_EQ(shown.out.find(raw), std::string::npos) << raw;
  }
}

}  // namespace
}  // namespace tarqo::clitest
