// Real-looking Terraform files converted with and without simplification,
// compared with the committed JSON. TARQO_UPDATE_GOLDENS=1 rewrites them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "hcl/hcl.h"

namespace hcl {
namespace {

// A missing file reads as empty text, so an absent golden shows up as a mismatch in the
// comparison.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each fixture is converted twice: main.tf is compared with main.json and, simplified, with
// main.simplified.json. In update mode the files are written and nothing is compared.
TEST(Golden, TerraformFixtures) {
  const bool update = std::getenv("TARQO_UPDATE_GOLDENS") != nullptr;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator("testdata")) {
    const auto& path = entry.path();
    // The goldens lie in the same directory and are passed over by extension.
    if (path.extension() != ".tf" && path.extension() != ".tfvars") continue;
    files++;
    const std::string src = ReadFile(path);
    for (bool simplify : {false, true}) {
      auto golden = path;
      golden.replace_extension(simplify ? ".simplified.json" : ".json");
      auto r = Convert(src, path.filename().string(), Options{simplify});
      ASSERT_TRUE(r.ok()) << path << ": " << r.error().Message();
      const std::string got = r->Dump(true);
      if (update) {
        std::ofstream(golden, std::ios::binary) << got;
        continue;
      }
      EXPECT_EQ(got, ReadFile(golden)) << golden;
    }
  }
  // Without this count the test would pass on a directory that holds no fixtures.
  EXPECT_GE(files, 5);
}

}  // namespace
}  // namespace hcl
