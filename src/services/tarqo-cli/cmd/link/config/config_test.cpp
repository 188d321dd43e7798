/*
 * Checks how a project configuration is found and read: which folder becomes the project root,
 * which paths, targets and system lookups follow from it, and which policyPath values are refused.
 * The tests work on real files in a temporary tree: they write config files, and LoadFrom then
 * enters a folder, resets the configuration store and loads the user configuration before the
 * project's. The working directory, the environment and the store belong to the whole process, so
 * the fixture goes back to the old directory and the variables are set through scoped objects.
 */
#include "services/tarqo-cli/cmd/link/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "utils/testing/scoped_env.h"
#include "fakes/service.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/cmd/configure/configure.h"

namespace tarqo::link::config {
namespace {

namespace fs = std::filesystem;

// A temporary tree with a home directory, entered for the test's length.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/link-config-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Expected paths are compared as text, so a symbolic link in the way to the temporary folder
    // must be resolved before root_ is used.
    root_ = fs::canonical(tmpl).string();
    home_ = root_ + "/home/u";
    fs::create_directories(home_);
    oldwd_ = fs::current_path();
  }
  void TearDown() override {
    // The tree is left before it is deleted; otherwise the process would stand in a removed folder
    // and current_path() in the next SetUp would fail.
    fs::current_path(oldwd_);
    fs::remove_all(root_);
  }
  void Write(const std::string& rel, const std::string& text) {
    fs::path p = root_ + "/" + rel;
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so the text is flushed and the file closed by the end of this
    // statement, before a load reads it.
    std::ofstream(p) << text;
  }
  // Loads the user configuration and then the project, from dir.
  Error LoadFrom(const std::string& rel) {
    fs::create_directories(root_ + "/" + rel);
    fs::current_path(root_ + "/" + rel);
    // Some tests load several times; a key absent from the second file must not keep its value
    // from the first.
    configure::Store().Reset();
    configure::ConfigPath() = home_ + "/.tarqo/config";
    if (Error err = configure::InitConfiguration()) return err;
    return LoadLinkConfig();
  }

  std::string root_, home_;
  fs::path oldwd_;
  // Built before SetUp, so settings of the calling shell cannot reach a test. The tests put their
  // own values on top, and those locals are gone before this member is.
  tarqo::testing::ScopedEnv env_{{"HOME", ""}, {"TARQO_SYSTEM", ""}, {"TARQO_POLICYPATH", ""}};
};

TEST_F(ConfigTest, FindsTheProjectAbove) {
  tarqo::testing::ScopedEnv home{{"HOME", home_}};
  // The search starts in a/b/c and climbs to a. With policyPath "authz" the sources are
  // a/authz/src, and because the format is "rego" the Rego path is that same folder.
  Write("a/.tarqo/config", "name: demo\npolicyPath: authz\nprojectFormat: rego\n");
  ASSERT_FALSE(LoadFrom("a/b/c"));
  EXPECT_EQ(Get("projectRoot"), root_ + "/a");
  EXPECT_EQ(GetSrcPath(), root_ + "/a/authz/src");
  EXPECT_EQ(GetBundlePath(), root_ + "/a/authz/bundle");
  EXPECT_EQ(GetBuildTarget(), root_ + "/a/.tarqo/rego");
  EXPECT_EQ(GetRegoPath(), GetSrcPath());
}

TEST_F(ConfigTest, RegoPathFollowsTheFormat) {
  tarqo::testing::ScopedEnv home{{"HOME", home_}};
  // A missing format, another format and a different spelling all lead to the build folder: "Rego"
  // with a capital does not count as "rego".
  for (const char* format : {"", "projectFormat: yaml\n", "projectFormat: Rego\n"}) {
    Write("p/.tarqo/config", std::string("policyPath: x\n") + format);
    ASSERT_FALSE(LoadFrom("p"));
    EXPECT_EQ(GetRegoPath(), root_ + "/p/.tarqo/rego") << format;
  }
}

TEST_F(ConfigTest, HomeIsNeverAProject) {
  tarqo::testing::ScopedEnv home{{"HOME", home_}};
  const std::string notFound =
      "could not find root project directory: if you have not initialized a project yet, run 'tarqo link init'";
  // ~/.tarqo/config is the user configuration: not a project from below the
  // home directory, nor from the home directory itself.
  Write("home/u/.tarqo/config", "name: in-home\n");
  for (const char* dir : {"home/u/work/sub", "home/u"}) {
    Error err = LoadFrom(dir);
    ASSERT_TRUE(err) << dir;
    EXPECT_EQ(err.Message(), notFound) << dir;
    // A failed load leaves no project root behind.
    EXPECT_EQ(Get("projectRoot"), "") << dir;
  }
  EXPECT_TRUE(IsHomeDir(home_));
  EXPECT_FALSE(IsHomeDir(home_ + "/work"));

  // A home reached through a symbolic link is still the home directory.
  fs::create_directory_symlink(home_, root_ + "/homelink");
  // HOME now names the link while the working directory has the real path, so comparing the two as
  // text would not recognise the home directory.
  tarqo::testing::ScopedEnv linked{{"HOME", root_ + "/homelink"}};
  Error err = LoadFrom("home/u/work");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), notFound);
  EXPECT_TRUE(IsHomeDir(home_));
}

TEST_F(ConfigTest, OnlyARegularConfigFileMakesAProject) {
  tarqo::testing::ScopedEnv home{{"HOME", home_}};
  Write("a/.tarqo/config", "name: outer\n");
  // Passed over: a .tarqo without config, and one whose config is a folder.
  fs::create_directories(root_ + "/a/b/.tarqo");
  // From d the climb passes c, where config is a folder, and b, where it is missing, and ends at
  // a.
  fs::create_directories(root_ + "/a/b/c/.tarqo/config");
  ASSERT_FALSE(LoadFrom("a/b/c/d"));
  EXPECT_EQ(Get("projectRoot"), root_ + "/a");
  EXPECT_EQ(Get("name"), "outer");

  // A config reached through a symbolic link is a regular file.
  Write("shared/config", "name: linked\n");
  fs::create_directories(root_ + "/l/.tarqo");
  fs::create_symlink(root_ + "/shared/config", root_ + "/l/.tarqo/config");
  ASSERT_FALSE(LoadFrom("l/x"));
  EXPECT_EQ(Get("projectRoot"), root_ + "/l");
  EXPECT_EQ(Get("name"), "linked");
}

TEST_F(ConfigTest, PolicyPathMustStayInside) {
  tarqo::testing::ScopedEnv home{{"HOME", home_}};
  // What counts is where the path ends up: "a/../b" comes to "b" and stays inside, while
  // "a/../../x" comes to "../x" and leaves. "." is the project folder itself.
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {{"authorization", true}, {"a/../b", true}, {".", true},     {"/etc", false},
               {"..", false},           {"../x", false},  {"a/../../x", false}};
  for (const Case& c : cases) {
    Write("p/.tarqo/config", "policyPath: \"" + c.path + "\"\n");
    Error err = LoadFrom("p");
    EXPECT_EQ(!err, c.ok) << c.path;
    if (err) {
      EXPECT_EQ(err.Message(), "invalid policyPath \"" + c.path + "\": must be a relative path inside the project");
    }
  }
  // The environment's value is checked as well.
  Write("p/.tarqo/config", "policyPath: fine\n");
  // The value in the file is valid on its own, so the failure can come only from the variable.
  tarqo::testing::ScopedEnv over{{"TARQO_POLICYPATH", "/abs"}};
  EXPECT_TRUE(LoadFrom("p"));
}

TEST_F(ConfigTest, TargetsAndDefaults) {
  tarqo::testing::ScopedEnv home{{"HOME", home_}};
  Write("p/.tarqo/config",
        "targets:\n"
        "- {name: staging, systemId: s1, defaultSource: prod}\n"
        "- {name: prod, systemId: p1}\n"
        "- {name: staging, systemId: s2, defaultSource: prod}\n");
  ASSERT_FALSE(LoadFrom("p"));
  // Of two targets with the same name the later one wins, so three entries give two targets and
  // staging has s2.
  auto targets = GetPromotionTargets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets["staging"].SystemId, "s2");
  EXPECT_EQ(*GetDefaultTarget("staging"), "prod");
  EXPECT_EQ(GetDefaultTarget("prod").error().Message(), "no default target defined for the source \"prod\"");
  EXPECT_EQ(GetDefaultTarget("qa").error().Message(),
            "unknown source \"qa\" - add \"qa\" to your project configuration as a target before trying again");
  EXPECT_EQ(GetDefaultTarget("").error().Message(), "no default target defined for the base system");

  // A targets value that is not a list does not fail the load; it counts as no targets. The empty
  // source name stands for the base system and takes defaultTarget.
  Write("p/.tarqo/config", "defaultTarget: prod\ntargets: broken\n");
  ASSERT_FALSE(LoadFrom("p"));
  EXPECT_TRUE(GetPromotionTargets().empty());
  EXPECT_EQ(*GetDefaultTarget(""), "prod");
}

TEST_F(ConfigTest, MarshalConfigAndEnvironment) {
  tarqo::testing::ScopedEnv home{{"HOME", home_}};
  Write("p/.tarqo/config",
        "name: demo\nsystem: from-file\nprojectType: envoy\nlogColumns: [\"PATH=path\"]\n"
        "targets: [{name: t, systemId: x}]\n");
  // The variable wins over "from-file". Keys missing from the file, such as version, still appear
  // in the document as empty strings.
  tarqo::testing::ScopedEnv over{{"TARQO_SYSTEM", "from-env"}};
  ASSERT_FALSE(LoadFrom("p"));
  EXPECT_EQ(*MarshalConfig(),
            R"({"version":"","name":"demo","system":"from-env","projectType":"envoy","logColumns":["PATH=path"],)"
            R"("targets":[{"name":"t","systemId":"x","defaultSource":""}]})");
}

TEST_F(ConfigTest, SystemLookups) {
  tarqo::testing::ScopedEnv home{{"HOME", home_}};
  fakes::FakeService fake;
  fake.On("GET", "/v1/systems/sys1", fakes::Reply{200, R"({"result":{"id":"sys1","type":"template.envoy:2.1"}})"});
  fake.On("GET", "/v1/system-types/template.envoy:2.1", fakes::Reply{200, R"({"result":{"name":"envoy"}})"});
  fake.On("GET", "/v1/systems/bare", fakes::Reply{200, R"({"result":{"id":"bare"}})"});
  api::GlobalClient() = *api::Client::New(fake.URL());
  Write("p/.tarqo/config", "system: sys1\n");
  ASSERT_FALSE(LoadFrom("p"));
  EXPECT_EQ(*FullyQualifiedSystemType(), "template.envoy:2.1");
  EXPECT_EQ(*GetSystemSettings(), R"({"id":"sys1","type":"template.envoy:2.1"})");
  EXPECT_EQ(*GetSystemTypeSettings(), R"({"name":"envoy"})");

  // No load follows, so the lookups have to see the changed variable at the time they are called.
  tarqo::testing::ScopedEnv bare{{"TARQO_SYSTEM", "bare"}};
  EXPECT_EQ(FullyQualifiedSystemType().error().Message(), "could not get system type for system \"bare\"");
  tarqo::testing::ScopedEnv missing{{"TARQO_SYSTEM", "gone"}};
  // Only the prefix is compared, as the rest depends on how the fake answers a path with no reply
  // set.
  EXPECT_EQ(GetSystemSettings().error().Message().rfind("getting system: ", 0), 0u);
}

}  // namespace
}  // namespace tarqo::link::config
