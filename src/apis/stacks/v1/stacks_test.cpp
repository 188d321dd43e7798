/*
 * Pins the JSON text of the stack records. The golden test writes zero records and the stack from
 * FilledStack and compares each with the golden text of the given name. A second test checks the
 * key order inline, so a reordered table shows up without opening a golden file.
 */
#include "apis/stacks/v1/stacks.h"

#include <gtest/gtest.h>

#include "apis/testing/golden.h"

namespace tarqo::apis::stacks::v1 {
namespace {

using testing::ExpectGolden;
using testing::Text;

// Gives each member of StackConfig a value, so that the keys with OmitEmpty also appear in the
// output.
StackConfig FilledStack() {
  StackConfig s;
  s.StackParameters.Name = "baseline";
  s.StackParameters.Type = "template.envoy:2.1";
  s.StackParameters.Description = "shared rules";
  s.StackParameters.ReadOnly = true;
  s.StackParameters.TypeParameters = json::NewObject({{"level", json::Float(2)}});
  git::v1::GitRepoConfig origin;
  origin.URL = "https://git.example.com/s.git";
  origin.Path = "stacks/baseline";
  s.StackParameters.SourceControl = SourceControlConfig{false, origin, std::nullopt};
  s.Id = "k1";
  systems::v1::PolicyConfig p;
  p.Id = "stacks/k1/rules";
  p.Type = "rules";
  s.Policies = {p};
  s.Datasources = {{"ds1", "http", std::nullopt, false}};
  s.Metadata = meta::v1::ObjectMeta{};
  s.Metadata->CreatedBy = "alice";
  s.Status = "Ready";
  s.Authz = systems::v1::AuthzConfig{{{"rb1", "StackOwner"}}};
  s.MatchingSystems = {"s1", "s2"};
  s.Errors = {{"s1", {false, {}}}};
  s.Warnings = {{"s1", {{"w", "warn", *Time::Parse(Time::RFC3339, "2024-01-01T00:00:00Z")}}}};
  // The map has one key with an empty list, so the map itself is not empty.
  s.Info = {{"s2", {}}};
  s.MinimumOpaVersion = "0.61.0";
  s.MigrationHistory = {{"a", "b", *Time::Parse(Time::RFC3339, "2024-01-01T00:00:00Z"), "u", "alice", false}};
  return s;
}

TEST(StackRecords, Golden) {
  ExpectGolden(StackConfig{}, "stack_zero");
  ExpectGolden(FilledStack(), "stack_filled");
  ExpectGolden(StacksGetResponse{{"req-1"}, FilledStack()}, "get_response");
  ExpectGolden(StacksListResponse{{}, {FilledStack(), StackConfig{}}}, "list_response");
  ExpectGolden(StackParameters{}, "parameters_zero");
  // The stack origin is present but holds a zero record, which differs from the absent origin
  // beside it.
  ExpectGolden(SourceControlConfig{true, std::nullopt, git::v1::GitRepoConfig{}}, "source_control_stack_origin");
}

TEST(StackRecords, ParametersFirst) {
  EXPECT_EQ(Text(StackConfig{}),
            R"({"name":"","type":"","description":"","read_only":false,"id":"","policies":[],"datasources":[],"status":""})");
}

}  // namespace
}  // namespace tarqo::apis::stacks::v1
