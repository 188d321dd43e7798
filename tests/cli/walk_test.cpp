// Commands that walk a folder the user names, over folders holding symbolic
// link loops: an error naming the entry, or the link passed over where the
// command does not follow links; never an abort.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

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

constexpr const char* kManifest = "kind: SystemTemplate\napiVersion: 1.0.0\nname: mytype\ntitle: T\nversion: 1.2.0\n";

class WalkTest : public ::testing::Test {
 protected:
  WalkTest() {
    home.WriteConfig("organization_id: acme.example.com\ntoken: T0K\n");
    fake.On("GET", "/v1/system-types/template.t:1.0",
            Reply(200, R"({"result":{"kind":"SystemTemplate","apiVersion":"1.0.0","name":"t","version":"1.0.0"}})"));
    fake.On("GET", "/v1/system-types/template.mytype:1.2",
            Reply(200,
                  TarGz({{"manifest.yaml", File, kManifest},
                         {"typelib/lib/util.rego", File, "package lib\n\nok := true\n"}}),
                  "application/gzip"));
  }
  void Write(const std::string& name, const std::string& text) {
    fs::path p = fs::path(home.dir()) / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  void Link(const std::string& target, const std::string& name) {
    fs::path p = fs::path(home.dir()) / name;
    fs::create_directories(p.parent_path());
    fs::create_directory_symlink(target, p);
  }
  // A run, its status and all it writes to the standard error stream; it
  // writes nothing to the standard output.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  void ExpectRuns(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      RunResult r = Tarqo(home, c.args, {{"TARQO_URL", fake.URL()}});
      EXPECT_EQ(r.status, c.status) << c.args.back() << r.err;
      EXPECT_EQ(r.err, c.err) << c.args[0];
      EXPECT_EQ(r.out, "") << c.args[0];
    }
  }
  FakeService fake;
  Home home;
};

TEST_F(WalkTest, LinkLoopsAreNamedOrPassedOver) {
  // `mkdir -p t4/a; ln -s .. t4/a/loop`, a link to itself, a loop inside a
  // job's test folder, and a type package whose type library loops.
  Link("..", "t4/a/loop");
  Link("self", "t5/self");
  Write("t6/job/system/tests/test_x.rego", "package tests\n\ntest_x { true }\n");
  Link("..", "t6/job/system/tests/up");
  Write("pkg/manifest.yaml", kManifest);
  Write("pkg/typelib/lib/util.rego", "package lib\n\nok := true\n");
  Link("..", "pkg/typelib/lib/loop");
  const std::vector<Case> cases = {
      {{"test", "system-type", "template.t:1.0", "t4"}, 1,
       "Error: t4/a/loop leads back to t4: a symbolic link loop\n"},
      {{"test", "system-type", "template.t:1.0", "t5"}, 1,
       "Error: stat t5/self: too many levels of symbolic links\n"},
      {{"test", "system-type", "template.t:1.0", "t6"}, 1,
       "Error: t6/job/system/tests/up leads back to t6/job/system: a symbolic link loop\n"},
      {{"create", "system-type", "t4"}, 1,
       "Error: symbolic link t4/a/loop leads to a folder: links to folders are not followed into a package\n"},
      // The package reader takes regular files only: the link is passed over.
      {{"diff", "typelib", "pkg"}, 0, ""},
  };
  ExpectRuns(cases);
  // Nothing was made or sent: the service was only read.
  for (const auto& req : fake.Requests()) EXPECT_EQ(req.method, "GET") << req.path;
}

// A FIFO among the files a command walks is never opened for a wait that
// would not end: it is refused by name where the command reads every file,
// and passed over where the command takes regular files only.
TEST_F(WalkTest, FifosAreRefusedOrPassedOver) {
  auto Fifo = [&](const std::string& name) {
    fs::path p = fs::path(home.dir()) / name;
    fs::create_directories(p.parent_path());
    ASSERT_EQ(mkfifo(p.c_str(), 0600), 0) << name;
  };
  Write("f1/job/system/tests/test_x.rego", "package tests\n\ntest_x { true }\n");
  Fifo("f1/job/system/data.json");
  Write("f2/manifest.yaml", kManifest);
  Fifo("f2/typelib/lib/pipe.rego");
  Write("f3/manifest.yaml", kManifest);
  Write("f3/typelib/lib/util.rego", "package lib\n\nok := true\n");
  Fifo("f3/typelib/lib/pipe.rego");
  const std::vector<Case> cases = {
      {{"test", "system-type", "template.t:1.0", "f1"}, 1, "Error: read f1/job/system/data.json: not a regular file\n"},
      {{"create", "system-type", "f2"}, 1, "Error: read f2/typelib/lib/pipe.rego: not a regular file\n"},
      {{"diff", "typelib", "f3"}, 0, ""},
  };
  ExpectRuns(cases);
  for (const auto& req : fake.Requests()) EXPECT_EQ(req.method, "GET") << req.path;
}

}  // namespace
}  // namespace tarqo::clitest
