// `tarqo diff` against the fake service: the argument and type checks before
// anything is rendered, and a type library compared with the service's.
#include <gtest/gtest.h>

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
  const std::string manifest = "kind: SystemTemplate\napiVersion: 1.0.0\nname: mytype\ntitle: T\nversion: ";
  fs::path local = fs::path(home.dir()) / "pkg";
  fs::create_directories(local / "typelib/lib");
  std::ofstream(local / "manifest.yaml") << manifest << "1.2.5\n";
  std::ofstream(local / "typelib/lib/util.rego") << "package lib\n\nok := true\n";
  fake.On("GET", "/v1/system-types/template.mytype:1.2",
          Reply(200,
                TarGz({{"manifest.yaml", File, manifest + "1.2.0\n"},
                       {"typelib/lib/util.rego", File, "package lib\n\nok := true\n"}}),
                "application/gzip"));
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

}  // namespace
}  // namespace tarqo::clitest
