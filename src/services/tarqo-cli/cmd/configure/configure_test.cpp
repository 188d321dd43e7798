/*
 * Checks the configuration code against real files in a throwaway directory and against a fake
 * service. Most tests write YAML through Load, which points ConfigPath at it and fills the
 * process-wide store, then read the values back through the getters or the login. The store,
 * ConfigPath and the environment outlive a single test, so SetUp clears the store and the
 * variables first. The write test calls WriteConfigFile directly and looks at modes and contents
 * on disk.
 */
#include "services/tarqo-cli/cmd/configure/configure.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes/service.h"
#include "services/tarqo-cli/api/client.h"

namespace tarqo::configure {
namespace {

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/configure-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Store().Reset();
    // A variable set in the shell that runs the tests would override the value in the file.
    for (const char* v : {"TARQO_URL", "TARQO_TOKEN", "TARQO_ORGANIZATION_ID", "TARQO_USERNAME", "TARQO_PASSWORD"}) {
      unsetenv(v);
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream closes at the end of its statement, so the text is on disk before
  // InitConfiguration reads it.
  void Load(const std::string& text, const std::string& name = "config") {
    std::ofstream(dir_ + "/" + name) << text;
    ConfigPath() = dir_ + "/config";
    ASSERT_FALSE(InitConfiguration());
  }
  std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
};

TEST_F(ConfigTest, OrganizationTenantAndURL) {
  Load("url: https://acme.eu.example.com:8443\n");
  // The port belongs to the id, while the tenant stops at the first ".", here "acme".
  EXPECT_EQ(GetOrganizationID(), "acme.eu.example.com:8443");
  EXPECT_EQ(GetTenant(), "acme");
  EXPECT_EQ(GetURL(), "https://acme.eu.example.com:8443");

  // A "url" left from the case above would win over "organization_id" in GetURL.
  Store().Reset();
  Load("organization_id: acme.example.com\n");
  EXPECT_EQ(GetURL(), "https://acme.example.com");
  EXPECT_EQ(GetTenant(), "acme");

  Store().Reset();
  // Loading succeeds because the text is sound YAML; without a usable host the id and the tenant
  // come out empty.
  Load("url: not a url %zz\n");
  EXPECT_EQ(GetOrganizationID(), "");
  EXPECT_EQ(GetTenant(), "");
}

TEST_F(ConfigTest, MissingFileAndKnownExtension) {
  ConfigPath() = dir_ + "/config";
  EXPECT_FALSE(InitConfiguration());
  EXPECT_EQ(GetURL(), "");
  std::ofstream(dir_ + "/config.yaml") << "token: from-yaml\n";
  Store().Reset();
  ASSERT_FALSE(InitConfiguration());
  EXPECT_EQ(Store().GetString("token"), "from-yaml");
  // Set after the load and read without another one: the override applies at lookup time.
  setenv("TARQO_TOKEN", "from-env", 1);
  EXPECT_EQ(Store().GetString("token"), "from-env");
  unsetenv("TARQO_TOKEN");
}

TEST_F(ConfigTest, LoginFillsTheGlobalValues) {
  fakes::FakeService fake;
  Load("url: " + fake.URL() + "\ntoken: T\n");
  ASSERT_FALSE(InitGlobalRestClient(Context()));
  EXPECT_EQ(SavedOrganizationID(), "127.0.0.1:" + std::to_string(fake.Port()));
  EXPECT_EQ(SavedToken(), "T");
  EXPECT_EQ(api::GlobalClient().BaseURL().String(), fake.URL() + "/");
  EXPECT_EQ(api::GlobalRest().Headers.Get("Authorization"), "Bearer T");
  EXPECT_FALSE(api::GlobalClient().DebugLogging());
  EXPECT_TRUE(fake.Requests().empty());  // a token is not checked at login
}

TEST_F(ConfigTest, AtomicPrivateWrite) {
  std::string path = dir_ + "/a/b/config";
  ASSERT_FALSE(WriteConfigFile(path, "token: one\n"));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(Read(path), "token: one\n");

  // A wider mode on an existing file must not survive the rewrite.
  chmod(path.c_str(), 0644);
  ASSERT_FALSE(WriteConfigFile(path, "token: two\n"));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Read(path), "token: two\n");
  for (const auto& e : fs::directory_iterator(dir_ + "/a/b")) EXPECT_EQ(e.path().filename(), "config");

  // A link stays a link; the file behind it is replaced.
  std::string real = dir_ + "/real-config";
  std::ofstream(real) << "old\n";
  std::string link = dir_ + "/linked";
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  ASSERT_FALSE(WriteConfigFile(link, "token: three\n"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Read(real), "token: three\n");

  // A directory in the way fails and leaves no temporary file behind.
  fs::create_directories(dir_ + "/blocked/config");
  Error err = WriteConfigFile(dir_ + "/blocked/config", "x\n");
  ASSERT_TRUE(err);
  size_t entries = 0;
  // Counts every name other than "config", the blocking directory itself, so zero means no
  // leftovers.
  for (const auto& e : fs::directory_iterator(dir_ + "/blocked")) entries += e.path().filename() == "config" ? 0 : 1;
  EXPECT_EQ(entries, 0u);

  std::ofstream(dir_ + "/file") << "x";
  Error notDir = WriteConfigFile(dir_ + "/file/config", "x\n");
  ASSERT_TRUE(notDir);
  // Finding the prefix at position 0 means "starts with"; the system's reason after it is not
  // compared.
  EXPECT_EQ(notDir.Message().rfind("failed to create config file: unable to create directory " + dir_ + "/file: ", 0),
            0u)
      << notDir.Message();
}

}  // namespace
}  // namespace tarqo::configure
