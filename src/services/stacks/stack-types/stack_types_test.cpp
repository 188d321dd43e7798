/*
 * Checks the stored form of a stack, and that merging and filtering default policies keep policies
 * and packages in step.
 */
#include "services/stacks/stack-types/stack_types.h"

#include <gtest/gtest.h>

#include "json/record.h"

namespace tarqo::stacktypes {
namespace {

TEST(StackConfig, StoredFormWritesInitializing) {
  StackConfig s;
  s.Stack.Id = "s1";
  auto text = json::Encode(s);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\"initializing\":false"), std::string::npos) << *text;
  // Deleted is false too, but its key is left out when empty, unlike "initializing".
  EXPECT_EQ(text->find("deleted"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"id\":\"s1\""), std::string::npos) << *text;
}

TEST(DefaultPolicies, AppendAndFilterShareTheSystemRules) {
  auto pkg = [](std::string p, bool modules) {
    std::vector<systemtypes::ModuleDefinition> m;
    if (modules) m.push_back(systemtypes::NewModuleDefinition("x", "", false));
    return systemtypes::NewPackage("stacks", "s1", std::move(p), std::move(m));
  };
  apis::systems::v1::PolicyConfig a, b;
  a.Id = "stacks/s1/a";
  b.Id = "stacks/s1/b";
  // Package a has a module in x and none in y. The merge keeps one a and adds b; since a then
  // survives the filter, the entry of x was the one kept, while b goes together with its policy.
  DefaultPolicies x{{a}, {pkg("a", true)}}, y{{a, b}, {pkg("a", false), pkg("b", false)}};
  DefaultPolicies m = x.Append(y);
  ASSERT_EQ(m.PolicyPackages.size(), 2u);
  EXPECT_EQ(m.Policies.size(), 2u);
  DefaultPolicies f = m.FilterOutEmptyPackages();
  ASSERT_EQ(f.PolicyPackages.size(), 1u);
  ASSERT_EQ(f.Policies.size(), 1u);
  EXPECT_EQ(f.Policies[0].Id, "stacks/s1/a");
}

}  // namespace
}  // namespace tarqo::stacktypes
