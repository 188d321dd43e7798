/*
 * Checks the three shared values of the runner: which paths the pattern accepts, that the table
 * definition passes validation once it has a name, and which metric names the registry reports.
 */
#include "workflow/runner/runner.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>

#include "awssdk/dynamodb/dynamodb.h"

namespace tarqo::workflow::runner {
namespace {

TEST(Runner, SystemsPathPattern) {
  struct Case {
    const char* path;
    bool match;
  } cases[] = {{"systems/abc/policy/x.rego", true}, {"systems//", true}, {"systems/abc", false},
               {"stacks/abc/x", false},            {"a/systems/b/", false}};
  // PartialMatch searches anywhere in the path, so "a/systems/b/" fails only because of the "^".
  // "systems//" matches because ".*" may be empty, while "systems/abc" lacks the second slash.
  for (const auto& c : cases) EXPECT_EQ(RE2::PartialMatch(c.path, SystemsPathPattern()), c.match) << c.path;
}

TEST(Runner, WorkflowTableIsAValidDefinition) {
  // auto makes a copy, so setting the name leaves the shared definition unchanged.
  auto in = WorkflowTable();
  in.TableName = "workflows";
  EXPECT_FALSE(in.Validate()) << in.Validate().Message();
  ASSERT_EQ(in.GlobalSecondaryIndexes.size(), 1u);
  EXPECT_EQ(in.GlobalSecondaryIndexes[0].Projection->ProjectionType, "INCLUDE");
}

TEST(Runner, MetricNamesJoinNamespaceSubsystemAndName) {
  const auto& m = RunnerMetrics();
  std::set<std::string> names;
  for (const auto& f : m.registry->Collect()) names.insert(f.name);
  // Comparing whole sets catches a missing name as well as an unexpected one, whatever order
  // Collect uses.
  EXPECT_EQ(names, (std::set<std::string>{"tarqo_cicd_total_workflows_created",
                                          "tarqo_cicd_previous_workflow_succeeded",
                                          "tarqo_cicd_previous_workflow_failed",
                                          "tarqo_cicd_current_workflows_succeeded",
                                          "tarqo_cicd_current_workflows_failed",
                                          "tarqo_cicd_argo_exceed_limit_workflow_duration_seconds",
                                          "tarqo_cicd_argo_build_workflow_duration_seconds",
                                          "tarqo_cicd_job_runner_build_workflow_duration_seconds"}));
}

}  // namespace
}  // namespace tarqo::workflow::runner
