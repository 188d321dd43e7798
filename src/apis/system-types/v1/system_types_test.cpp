/*
 * Checks the JSON form of system types and the rules that the field tables alone do not show.
 * Golden texts cover whole records, built by FilledInfo or left at zero. The other tests read and
 * write small texts inline: both forms of Stacks, the duration text with its errors, and the way
 * absent capabilities are filled from a base or taken as true.
 */
#include "apis/system-types/v1/system_types.h"

#include <gtest/gtest.h>

#include "apis/testing/golden.h"

namespace tarqo::apis::systemtypes::v1 {
namespace {

using testing::ExpectGolden;
using testing::Read;
using testing::Text;

// Builds a type with values in all its optional parts; the golden test uses it alone, in a
// response and in a list.
SystemTypeInfo FilledInfo() {
  SystemTypeInfo info;
  SystemType& t = info.SystemType;
  t.Kind = "SystemTemplate";
  t.APIVersion = "v1";
  t.Name = "envoy";
  t.Version = "2.1.0";
  t.Title = "Envoy";
  t.Abstract = true;
  t.Parameters.System = {{"General", {{"mode", "Mode", "string", "how to run", "strict",
                                       json::NewObject({{"widget", json::String("select")}}), json::String("strict"),
                                       "^(strict|lax)$"}}}};
  // Only the name is set here, so this parameter shows which keys drop out when empty, next to the
  // full one above.
  t.Parameters.Stack = {{"Stack", {{"flag", "", "", "", "", json::Object(), json::Json(), ""}}}};
  t.Prototype = "template.base:1";
  t.AllowUserContent = true;
  t.Stacks = Stacks{true, "labels.env == 'prod'"};
  t.Libraries = {{"policy/aws", {{"library.aws"}}}};
  t.Snippets = SnippetsReference{{{"rules", json::NewObject({{"n", json::Float(1)}})}}};
  // The values follow the member order: AccessControl false, Compliance true, Dashboard absent,
  // Decisions false, Deployments absent, Diagnostics true, Settings absent. A present false and an
  // absent entry thus both occur.
  t.Capabilities = Capabilities{false, true, std::nullopt, false, std::nullopt, true, std::nullopt};
  Settings s;
  s.DefaultRule = "main/allow";
  s.OmitPaths = {"input.secret"};
  // The first five members take any JSON value, so the test mixes booleans, an unset value, an
  // object and a number.
  s.Discovery = DiscoveryConfig{json::Bool(true), json::Bool(false), json::Json(), json::NewObject({{"min", json::Float(10)}}),
                                json::Float(30), std::string("/var/opa"), json::NewObject({{"x", json::String("y")}})};
  s.Deployment = DeploymentSettings{true, 90 * Minute};
  // The empty VexaTokenName is a set value, unlike the two token paths, which are absent.
  s.OpaConfig = OpaConfig{json::NewObject({{"team", json::String("a")}}), std::string("https://vexa"), std::string("opa-token"),
                          std::nullopt, std::string(""), std::nullopt};
  s.Compliance = ComplianceConfig{true};
  t.Settings = s;
  info.Package = "https://example.com/envoy.tgz";
  info.Logo = "PHN2Zz48L3N2Zz4=";
  info.TypeName = "template.envoy:2.1";
  info.MigrationsFrom = {{"template.envoy:2.0", {"check your rules"}}};
  return info;
}

TEST(SystemTypeRecords, Golden) {
  ExpectGolden(SystemTypeInfo{}, "system_type_info_zero");
  ExpectGolden(FilledInfo(), "system_type_info_filled");
  GetSystemTypeResponse one{{"req-1"}, FilledInfo()};
  ExpectGolden(one, "get_system_type_response");
  GetSystemTypesResponse list;
  // A filled and a zero entry in one list check that each element is written on its own terms.
  list.Result = {FilledInfo(), SystemTypeInfo{}};
  ExpectGolden(list, "get_system_types_response");
  ExpectGolden(MigrationInstructions{}, "migration_instructions_zero");
  ExpectGolden(MigrationInstructions{{"policy/a.rego"}, {{{"1.0", "2.0"}}}, {"upgrade stacks first"}},
               "migration_instructions_filled");
}

TEST(Stacks, BooleanOrObject) {
  auto t = Read<SystemType>(R"({"stacks":true})");
  EXPECT_TRUE(t.Stacks.Enabled);
  EXPECT_FALSE(t.Stacks.Match);
  // A fresh record is read and assigned, so nothing from the boolean case carries over.
  t = Read<SystemType>(R"({"stacks":{"enabled":false,"match":"x"}})");
  EXPECT_FALSE(t.Stacks.Enabled);
  EXPECT_EQ(t.Stacks.Match, "x");
  EXPECT_EQ(Text(t.Stacks), R"({"enabled":false,"match":"x"})");
  SystemType bad;
  Error err = json::Unmarshal(std::string_view(R"({"stacks":"yes"})"), &bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "json: cannot unmarshal string into Go value of type Stacks");
}

TEST(DeploymentSettings, DurationText) {
  EXPECT_EQ(Text(DeploymentSettings{false, 90 * Minute}), R"({"datasources_inactivity_timeout":"1h30m0s"})");
  EXPECT_EQ(Text(DeploymentSettings{false, 90 * Second}), R"({"datasources_inactivity_timeout":"1m30s"})");
  // 1500 nanoseconds are 1.5 microseconds; the case covers a fraction and a unit sign outside
  // ASCII, which must come out unescaped.
  EXPECT_EQ(Text(DeploymentSettings{false, 1500 * Nanosecond}), R"({"datasources_inactivity_timeout":"1.5µs"})");
  // Zero is a set duration and must not be dropped like the unset one below.
  EXPECT_EQ(Text(DeploymentSettings{false, Duration(0)}), R"({"datasources_inactivity_timeout":"0s"})");
  EXPECT_EQ(Text(DeploymentSettings{}), "{}");
  auto d = Read<DeploymentSettings>(R"({"datasources_inactivity_timeout":"90m","agentless":true})");
  EXPECT_EQ(d.DatasourcesInactivityTimeout, 90 * Minute);
  EXPECT_TRUE(d.Agentless);
  DeploymentSettings bad;
  Error err = json::Unmarshal(std::string_view(R"({"datasources_inactivity_timeout":5400})"), &bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "json: cannot unmarshal number into Go value of type string");
  // This text passes the string check and fails in the duration parser, so the message is of
  // another kind than for the number.
  err = json::Unmarshal(std::string_view(R"({"datasources_inactivity_timeout":"5 minutes"})"), &bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(time: unknown unit " minutes" in duration "5 minutes")");
}

TEST(Capabilities, DefaultsAndBase) {
  // A null record counts as having no entries, so the answer is true.
  EXPECT_TRUE(GetDecisions(nullptr));
  Capabilities c;
  EXPECT_TRUE(GetCompliance(&c));
  c.Decisions = false;
  EXPECT_FALSE(GetDecisions(&c));
  EXPECT_TRUE(GetDashboard(&c));

  // In member order: Dashboard and Decisions are true, the other five false.
  Capabilities base{false, false, true, true, false, false, false};
  Capabilities merged = c.WithBase(base);
  EXPECT_EQ(merged.Compliance, false);
  EXPECT_EQ(merged.Dashboard, true);
  EXPECT_EQ(merged.Decisions, false);  // its own entry stays
  EXPECT_EQ(merged.Deployments, false);
  // On an optional, EXPECT_FALSE tests for absence. The base holds false for these three entries,
  // so an inherited false would be a present value and fail here.
  EXPECT_FALSE(merged.AccessControl);  // not inherited
  EXPECT_FALSE(merged.Diagnostics);
  EXPECT_FALSE(merged.Settings);
}

}  // namespace
}  // namespace tarqo::apis::systemtypes::v1
