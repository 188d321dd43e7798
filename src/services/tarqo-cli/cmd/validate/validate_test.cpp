/*
 * Pins down how draft paths and replay options turn into keys, scopes and error messages, and how
 * samples are printed. Two tests loop over tables of cases. One test needs real files and writes
 * them to a temporary directory, and the sample table is checked by capturing standard output.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "services/tarqo-cli/cmd/validate/internal.h"

namespace tarqo::validate {
namespace {

// A leading slash is dropped and keeps any prefix from being added. Otherwise the path is prefixed
// unless it already starts with its own kind, so stacks/y.rego stays as it is for a stack but
// becomes systems/ID/stacks/y.rego for a system. The case systemsy.rego shows that the slash is
// part of the match.
TEST(Drafts, KeysGetTheirOwnKindsPrefixOnly) {
  const struct {
    const char* path;
    bool isStack;
    const char* key;
  } cases[] = {
      {"/x/y.rego", false, "x/y.rego"},
      {"/stacks/y.rego", true, "stacks/y.rego"},
      {"y.rego", false, "systems/ID/y.rego"},
      {"systems/abc/y.rego", false, "systems/abc/y.rego"},
      {"stacks/y.rego", false, "systems/ID/stacks/y.rego"},
      {"stacks/y.rego", true, "stacks/y.rego"},
      {"systems/y.rego", true, "stacks/ID/systems/y.rego"},
      {"systemsy.rego", false, "systems/ID/systemsy.rego"},
  };
  for (const auto& c : cases) EXPECT_EQ(draftKey(c.path, "ID", c.isStack), c.key) << c.path;

  for (const auto& [path, ext] : std::vector<std::pair<std::string, std::string>>{
           {"a/b.rego", ".rego"}, {"a.b/c", ""}, {"a/b.tar.rego", ".rego"}, {"rego", ""}, {"a/.rego", ".rego"}}) {
    EXPECT_EQ(pathExt(path), ext) << path;
  }
}

// The inputs make the order visible: two decision patches from stdin alone meet the nothing-to-do
// message first, while a plain patch from stdin passes that check and then collides with the
// decision patch.
TEST(Logreplay, ChecksInOrder) {
  const struct {
    LogreplayParams p;
    const char* error;  // "" when accepted
  } cases[] = {
      {{.Policies = {{"a.rego", "f"}}, .System = "s", .Stack = "k"}, "system and stack flags are mutually exclusive"},
      // Policies, data and patches are counted before deciding there is nothing to do.
      {{.Data = {{"d", "-"}}, .Patches = {"-"}}, "more than one stdin file reference"},
      {{.DecisionPatches = {"-", "-"}}, "no draft policies or data were given. Nothing to do"},
      {{.Patches = {"-"}, .DecisionPatches = {"-"}}, "more than one stdin file reference"},
      {{.Policies = {{"a.rego", "f"}}, .MaxAges = {"", "-1.5h"}, .MinAges = {"2024-01-02T03:04:05+01:00"}}, ""},
      {{.Policies = {{"a.rego", "f"}}, .MinAges = {"1d"}}, "invalid min_age string 1d"},
  };
  for (const auto& c : cases) {
    Error err = validate(c.p);
    EXPECT_EQ(err ? err.Message() : "", c.error);
  }
}

TEST(Logreplay, PolicyKeysAndScopes) {
  namespace fs = std::filesystem;
  // The process ID keeps test processes running at the same time out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("tarqo-validate-" + std::to_string(getpid()));
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "sub/file.rego") << "package p";
  std::ofstream(dir / "plain.txt") << "package q";
  const std::string rego = (dir / "sub/file.rego").string(), text = (dir / "plain.txt").string();

  LogreplayParams p{.Policies = {{"pkg", rego}, {"dir/", rego}, {"m.rego", rego}, {"txt", text}}, .System = "X"};
  auto policies = buildPolicies(p);
  ASSERT_TRUE(policies.ok()) << policies.error().Message();
  // A package directory receives the file under its own name; a key with
  // ".rego", or a file without, stays as it is.
  EXPECT_EQ(*policies, (std::map<std::string, std::string>{{"systems/X/dir/file.rego", "package p"},
                                                          {"systems/X/m.rego", "package p"},
                                                          {"systems/X/pkg/file.rego", "package p"},
                                                          {"systems/X/txt", "package q"}}));
  // The prefix is added again when the path already carries one.
  EXPECT_EQ(namespacePath({.Stack = "K"}, "stacks/K/a"), "stacks/K/stacks/K/a");

  // The longest list, MinAges with three entries, sets the number of scopes. Entries are matched
  // by position, so the second ones form scope 1, and an empty path gets no prefix.
  auto scopes = buildScopes({.MaxRevisions = {0, 2}, .MinAges = {"", "", "1h"}, .ScopePaths = {"", "p"}, .Stack = "K"});
  ASSERT_EQ(scopes.size(), 3u);
  EXPECT_EQ(scopes[0].Path, "");
  EXPECT_EQ(scopes[1].Path, "stacks/K/p");
  EXPECT_EQ(scopes[1].MaxRevisions, 2);
  EXPECT_EQ(scopes[2].MinAge, "1h");
  EXPECT_TRUE(buildScopes({}).empty());
  fs::remove_all(dir);
}

// Both T columns show B because the second path replaces the first under that title. The time
// stays in its own offset, 10:00 and not 15:00 UTC, with .25 padded to .250.
TEST(Logreplay, RepeatedSampleTitlesReadTheLastPath) {
  std::string samples = R"([{"timestamp":"2024-03-04T10:00:00.25-05:00","a":"A","b":"B"}])";
  testing::internal::CaptureStdout();
  printSamples(jsonquery::Parse(samples).Array(), {"T=a", "T=b", "a"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "TIMESTAMP             T   T   a\n"
            "Mar  4 10:00:00.250   B   B   A\n");
}

}  // namespace
}  // namespace tarqo::validate
