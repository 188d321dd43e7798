#include "services/tarqo-cli/cmd/diff/diff.h"

#include <gtest/gtest.h>

#include <sstream>

#include "fakes/service.h"
#include "services/tarqo-cli/api/client.h"

namespace tarqo::diff {
namespace {

std::string Diff(const PolicyFiles& left, const PolicyFiles& right) {
  std::ostringstream out;
  diff(left, right, "template:", "system:", out);
  return out.str();
}

TEST(Diff, PathsInOrderFromEitherSide) {
  PolicyFiles left{{"b/a.rego", "x\n"}, {"a/c.rego", "same"}, {"a/b.rego", "old\n"}};
  PolicyFiles right{{"a/c.rego", "same\n"}, {"a/b.rego", "new\n"}, {"b/a.rego", "y"}, {"c/only.rego", ""}};
  EXPECT_EQ(Diff(left, right),
            "--- template:a/b.rego\n+++ system:a/b.rego\n@@ -1 +1 @@\n-old\n+new\n\n"
            "--- template:b/a.rego\n+++ system:b/a.rego\n@@ -1 +1 @@\n-x\n+y\n\n"
            // An empty file is one empty line; a missing one has no lines.
            "--- template:c/only.rego\n+++ system:c/only.rego\n@@ -0 +1 @@\n+\n\n");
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
            "--- template:p/policy.rego\n+++ system:p/policy.rego\n@@ -1,2 +0 @@\n-a\n-b\n\n");
}

// Runs `diff ARGS...` with the global client on the fake service.
Error RunDiff(const fakes::FakeService& fake, std::vector<std::string> args) {
  api::GlobalClient() = *api::Client::New(fake.URL());
  auto root = std::make_unique<cmdline::Command>();
  root->Use = "tarqo";
  root->AddCommand(Cmd());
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
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_EQ(RunDiff(fake, {"system", "s1"}).Message(), "not a template-based system");
  EXPECT_EQ(RunDiff(fake, {"stack", "k1"}).Message(), "not a template-based stack");
}

}  // namespace
}  // namespace tarqo::diff
