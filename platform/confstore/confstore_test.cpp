/*
 * Drives a Store through real files in a temporary directory and an environment faked by a map,
 * then compares what the getters return. Each test gets a fresh fixture, so files, variables and
 * keys do not carry over between tests, though within one test the store is kept and its state
 * builds up. An Error is true when it holds a failure, so ASSERT_FALSE around a read means that it
 * succeeded.
 */
#include "confstore/confstore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "cmdline/command.h"
#include "utils/ferrors/ferrors.h"

namespace confstore {
namespace {

namespace fs = std::filesystem;
using tarqo::Error;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/confstore-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    store_.SetEnvPrefix("TARQO");
    store_.AutomaticEnv();
    // The lookup reads env_ at each call, so a test can change a variable after the file was read
    // and see it in the next GetString.
    store_.SetEnvLookup([this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    });
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  std::string dir_;
  std::map<std::string, std::string> env_;
  Store store_;
};

TEST_F(StoreTest, FileEnvironmentAndOverrides) {
  // The token 0123 would lose its leading zero as a number, URL checks key folding, and the plain
  // ~ against the quoted "null" separates null from text.
  store_.SetConfigFile(Write("config", "organization_id: acme.example.com\ntoken: 0123\nURL: https://x\n"
                                       "k8s:\n  namespace: tarqo\nempty: ~\nquoted: \"null\"\n"));
  ASSERT_FALSE(store_.ReadInConfig());
  EXPECT_EQ(store_.GetString("organization_id"), "acme.example.com");
  EXPECT_EQ(store_.GetString("token"), "0123");
  EXPECT_EQ(store_.GetString("url"), "https://x");
  EXPECT_EQ(store_.GetString("K8S.Namespace"), "tarqo");
  EXPECT_EQ(store_.GetString("empty"), "");
  // Leaves open whether a null counts as set; it fails only if the null reads as a text.
  EXPECT_FALSE(store_.IsSet("empty") && store_.Get("empty").IsString());
  EXPECT_EQ(store_.GetString("quoted"), "null");
  EXPECT_EQ(store_.GetString("missing"), "");

  env_["TARQO_TOKEN"] = "from-env";
  EXPECT_EQ(store_.GetString("token"), "from-env");
  env_["TARQO_TOKEN"] = "";
  EXPECT_EQ(store_.GetString("token"), "0123");
  env_["TARQO_USERNAME"] = "bob";
  EXPECT_EQ(store_.GetString("username"), "bob");

  store_.Set("token", "set");
  EXPECT_EQ(store_.GetString("token"), "set");
  // username came only from the environment, so it is not listed, while empty is, though its value
  // is null.
  EXPECT_EQ(store_.AllKeys(), (std::vector<std::string>{"empty", "k8s.namespace", "organization_id", "quoted",
                                                         "token", "url"}));
}

// The three expectations climb the precedence: the flag's default, then the file, then the flag
// once it has been set.
TEST_F(StoreTest, BoundFlags) {
  cmdline::Command c;
  std::string out;
  c.Flags().String(&out, "output-dir", "", "def", "");
  store_.BindFlag("output-dir", c.Flags().Lookup("output-dir"));
  EXPECT_EQ(store_.GetString("output-dir"), "def");
  store_.SetConfigFile(Write("c.yaml", "output-dir: file\n"));
  ASSERT_FALSE(store_.ReadInConfig());
  EXPECT_EQ(store_.GetString("output-dir"), "file");
  ASSERT_FALSE(c.Flags().Set("output-dir", "flag"));
  EXPECT_EQ(store_.GetString("output-dir"), "flag");
}

TEST_F(StoreTest, SearchByNameAndMissingFile) {
  store_.SetConfigName("config");
  store_.AddConfigPath(dir_);
  Error err = store_.ReadInConfig();
  ASSERT_TRUE(err);
  ASSERT_NE(tarqo::As<ConfigFileNotFoundError>(err), nullptr);
  EXPECT_EQ(err.Message(), "Config File \"config\" Not Found in \"[" + dir_ + "]\"");

  // The search runs again on each read, so the same store finds the file once it exists.
  Write("config.yaml", "token: t\n");
  ASSERT_FALSE(store_.ReadInConfig());
  EXPECT_EQ(store_.GetString("token"), "t");
  EXPECT_EQ(store_.ConfigFileUsed(), dir_ + "/config.yaml");
}

TEST_F(StoreTest, BrokenFiles) {
  struct Case {
    std::string text, prefix;
  } cases[] = {
      // Syntax errors name the file ($ stands for its path) and the line.
      {"a: [1, 2\n", "While parsing config: $: yaml: line 1: did not find expected ',' or ']'"},
      {"a: b: c\n", "While parsing config: $: yaml: mapping values are not allowed in this context"},
      {"just text\n", "While parsing config: the document is not a mapping"},
      {"a: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
       "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
       "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\nf: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n",
       "While parsing config: document too large"},
  };
  // In the last case each anchor repeats the one above ten times: a holds 10 texts, b 100, and f
  // 1000000, so with the others the total passes the limit of 1000000 values.
  for (const auto& c : cases) {
    const std::string path = Write("broken", c.text);
    store_.SetConfigFile(path);
    Error err = store_.ReadInConfig();
    ASSERT_TRUE(err) << c.text;
    std::string prefix = c.prefix;
    if (size_t at = prefix.find('$'); at != std::string::npos) prefix.replace(at, 1, path);
    EXPECT_EQ(err.Message().substr(0, prefix.size()), prefix) << err.Message();
  }
  store_.SetConfigFile(dir_);
  Error dirErr = store_.ReadInConfig();
  ASSERT_TRUE(dirErr);
  EXPECT_EQ(dirErr.Message(), "read " + dir_ + ": is a directory");
  // An empty file reads as a configuration without keys, not as an error.
  store_.SetConfigFile(Write("empty", ""));
  EXPECT_FALSE(store_.ReadInConfig());
}

struct Target {
  std::string Name;
  std::string SystemId;
};
TARQO_JSON_FIELDS(Target, {"name", &T::Name}, {"systemId", &T::SystemId});

struct Project {
  std::string Version;
  std::string Kind;
  std::vector<Target> Targets;
};
// The store hands out projecttype, in lower case, and the test needs it to land in projectType, so
// decoding has to match field names without regard to case.
TARQO_JSON_FIELDS(Project, {"version", &T::Version}, {"projectType", &T::Kind}, {"targets", &T::Targets});

TEST_F(StoreTest, MergeAndUnmarshal) {
  store_.SetConfigFile(Write("user", "token: t\nk8s:\n  namespace: a\n  other: b\n"));
  ASSERT_FALSE(store_.ReadInConfig());
  store_.SetConfigFile(Write("project", "version: 1.0\nprojectType: rego\nk8s:\n  namespace: c\n"
                                        "targets:\n  - name: prod\n    systemId: s1\n"));
  ASSERT_FALSE(store_.MergeInConfig());
  // token is only in the first file and other only in its k8s mapping, so both survive the merge,
  // while namespace is taken from the second.
  EXPECT_EQ(store_.GetString("token"), "t");
  EXPECT_EQ(store_.GetString("k8s.namespace"), "c");
  EXPECT_EQ(store_.GetString("k8s.other"), "b");
  store_.Set("projectRoot", "/p");
  Project p;
  ASSERT_FALSE(store_.Unmarshal(&p));
  EXPECT_EQ(p.Version, "1.0");
  EXPECT_EQ(p.Kind, "rego");
  ASSERT_EQ(p.Targets.size(), 1u);
  EXPECT_EQ(p.Targets[0].SystemId, "s1");
  std::vector<Target> targets;
  ASSERT_FALSE(store_.UnmarshalKey("targets", &targets));
  EXPECT_EQ(targets.size(), 1u);
  EXPECT_EQ(store_.GetString("projectroot"), "/p");
}

TEST_F(StoreTest, RepeatedKeysWarnAndStillRead) {
  struct Case {
    std::string file;
    std::string token;  // the value read
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"token: a\nurl: u\n", "a", {}},
      {"token: a\nurl: u\ntoken: b\n", "b",
       {"key \"token\" is given more than once (lines 1 and 3); the value of line 3 is used"}},
      {"Token: a\ntoken: b\n", "b",
       {"keys \"Token\" and \"token\" name the same key \"token\"; the value of \"token\" is used"}},
      {"token: a\nk8s:\n  Namespace: x\n  namespace: y\n  namespace: z\n", "a",
       {"key \"k8s.namespace\" is given more than once (lines 4 and 5); the value of line 5 is used",
        "keys \"Namespace\" and \"namespace\" name the same key \"k8s.namespace\"; the value of \"namespace\" is "
        "used"}},
  };
  for (const Case& c : cases) {
    store_.SetConfigFile(Write("config", c.file));
    ASSERT_FALSE(store_.ReadInConfig()) << c.file;
    EXPECT_EQ(store_.GetString("token"), c.token) << c.file;
    EXPECT_EQ(store_.Warnings(), c.warnings) << c.file;
  }
  // Merging replaces them with the merged file's.
  store_.SetConfigFile(Write("project", "system: s\nsystem: t\n"));
  ASSERT_FALSE(store_.MergeInConfig());
  EXPECT_EQ(store_.GetString("system"), "t");
  EXPECT_EQ(store_.Warnings(), std::vector<std::string>{
                                   "key \"system\" is given more than once (lines 1 and 2); the value of line 2 is used"});
}

}  // namespace
}  // namespace confstore
