// Type errors of built-in calls against the reference's `opa check` output
// --max-errors -1 (testdata/typeerrors/<name>.txt for <name>.rego): how "have" and "want"
// lists print and elide long or irrelevant types.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "rego/rego.h"

namespace rego {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(TypeCheck, ArgumentListsAsTheReferencePrintsThem) {
  for (const char* name : {"have", "want", "want2", "builtins"}) {
    std::string file = std::string(name) + ".rego";
    std::string src = Slurp("testdata/typeerrors/" + file);
    std::string want = Slurp("testdata/typeerrors/" + std::string(name) + ".txt");
    ASSERT_FALSE(src.empty()) << file;
    while (!want.empty() && want.back() == '\n') want.pop_back();
    CompilerOptions o;
    o.errorLimit = 0;  // as opa check --max-errors -1
    auto c = CompileModules({{file, src}}, RegoVersion::V1, o);
    ASSERT_FALSE(c.ok()) << file;
    EXPECT_EQ(c.error().Message(), want) << file;
  }
}

}  // namespace
}  // namespace rego
