/*
 * Checks how the systems API records are written to and read from JSON, and which settings the two
 * validators accept. Helpers build records with fixed times and text, so their encoding can be
 * compared with stored golden files. Larger records go through ExpectGolden, which encodes,
 * compares, reads back and encodes again. Forms that depend on a mode, on null against empty, or
 * on what a record held before reading are compared with literal JSON instead.
 */
#include "apis/systems/v1/systems.h"

#include <gtest/gtest.h>

#include "apis/testing/golden.h"
#include "http/errors.h"

namespace tarqo::apis::systems::v1 {
namespace {

using testing::ExpectGolden;
using testing::Read;
using testing::Text;

// The parse result is dereferenced at once, so text must be valid RFC 3339.
Time At(const char* text) { return *Time::Parse(Time::RFC3339, text); }

// The message is derived from the code, so Status("bad") carries "message of bad"; the fixed time
// keeps golden text the same from run to run.
meta::v1::Status Status(const char* code) { return {code, std::string("message of ") + code, At("2024-02-02T02:02:02Z")}; }

// The first module has rule counts that are present but all zero, the second has none, so the
// golden text covers both cases.
PolicyConfig Policy() {
  PolicyConfig p;
  p.Id = "systems/s1/policy/ingress";
  p.Type = "validating/rules";
  p.Rules = policies::v1::RuleCounts{3, 1, 1, 0, 1, 0, 0, 0, 0};
  p.Enforcement = {true, "opa"};
  p.Modules = {{"rules.rego", false, policies::v1::RuleCounts{}, false}, {"lib.rego", true, std::nullopt, true}};
  p.Created = "once";
  return p;
}

// Shared by the system, list and get golden checks, so changing a value here that is written to
// JSON means updating all three files.
SystemConfig FilledSystem() {
  SystemConfig s;
  // A reference into s, so what is set through p ends up in the returned system.
  SystemParameters& p = s.SystemParameters;
  p.Name = "payments";
  p.ExternalId = "ext-1";
  p.KafkaTopic = "decisions-payments";
  p.Description = "payments cluster";
  p.Type = "template.envoy:2.1";
  git::v1::GitRepoConfig repo;
  repo.URL = "https://git.example.com/p.git";
  repo.Reference = "refs/heads/main";
  p.SourceControl = git::v1::SourceControlConfig{repo};
  p.ReadOnly = true;
  SystemDeploymentParameters d;
  d.HttpProxy = "http://proxy:3128";
  d.TrustedCACerts = {"-----BEGIN CERTIFICATE-----"};
  d.DenyOnOPAFail = true;
  d.TimeoutSeconds = 5;
  d.Discovery = json::NewObject({{"decision_logs", json::NewObject({{"reporting", json::Float(1)}})}});
  p.DeploymentParameters = d;
  p.TypeParameters = json::NewObject({{"namespace", json::String("payments")}});
  RuleDecisionMappings m;
  m.Allowed = AllowedMapping{"result.allowed", false, json::Bool(true)};
  m.Reason = ReasonMapping{"result.reason"};
  m.Columns = {{"user", "input.user", "string"}, {"n", "input.n", "integer"}};
  // The empty key holds the filled default mappings; "main/deny" holds a mapping with nothing set,
  // which shows how absent parts are written under a named entry point.
  p.DecisionMappings = {{"", m}, {"main/deny", RuleDecisionMappings{}}};
  p.BundleRegistry = BundleRegistryConfig{};
  p.BundleRegistry->MaxBundles = 5;
  p.ErrorSetting = "errors";
  p.BundleDownload = BundleDownloadConfig{true};
  p.MockOpaEnabled = true;
  p.ContextBundleRoots = {"context/"};
  p.ContextBundleDataOnly = true;
  p.ExternalBundles = ExternalBundleConfig{};
  p.FilterStacks = true;
  p.DecisionExporterConfig = workspace::v1::DecisionExporterConfig{};
  p.DecisionExporterConfig->Interval = "30s";

  s.Id = "s1";
  tokens::v1::Token t;
  t.Id = "tok";
  t.TTL = "1h";
  s.Tokens = {t};
  s.Policies = {Policy()};
  s.Datasources = {{"ds1", "http", Status("ok"), true}, {"ds2", "git", std::nullopt, false}};
  s.Authz.RoleBindings = {{"rb1", "SystemOwner"}};
  s.Install = {{"helm", {{"values", "x: 1"}}}};
  s.Uninstall = {{"helm", "helm uninstall"}};
  s.Errors = std::map<std::string, AgentErrors>{{"agent-1", {true, {Status("bad")}}}};
  s.Warnings = std::map<std::string, std::vector<meta::v1::Status>>{{"agent-1", {Status("slow")}}};
  // Set but empty, unlike the zero system, where the map is unset and written as null.
  s.Info = std::map<std::string, std::vector<meta::v1::Status>>{};
  // Metrics, like Revision below, stays in memory; giving it a value makes the golden comparison
  // fail if it ever reaches the JSON.
  s.Metrics = {{"kept-in-memory", 1}};
  s.Metadata.CreatedBy = "alice";
  // Has a fraction and an offset, unlike the other times: 03:03:03.3 at +03:00 is 00:03:03.3 UTC.
  s.Metadata.LastModifiedAt = At("2024-03-03T03:03:03.3+03:00");
  s.Status = "Ready";
  s.MinimumOpaVersion = "0.60.0";
  s.MatchingStacks = std::vector<std::string>{"k1"};
  s.MigrationHistory = {{"template.envoy:2.0", "template.envoy:2.1", At("2024-01-01T00:00:00Z"), "service", "alice", true}};
  s.Revision = 99;
  return s;
}

TEST(SystemRecords, Golden) {
  // The round trip compares text, not fields, so losing the memory-only fields on reading back
  // does not fail it.
  ExpectGolden(SystemConfig{}, "system_zero");
  ExpectGolden(FilledSystem(), "system_filled");
  // The trailing numbers are offset 2 and revision 7; the revision is not written.
  ExpectGolden(SystemsListResponse{{"req-1"}, {FilledSystem(), SystemConfig{}}, 2, 7}, "list_response");
  ExpectGolden(SystemsGetResponse{{"req-2"}, FilledSystem()}, "get_response");
  ExpectGolden(SystemsPostResponse{}, "post_response_zero");
  ExpectGolden(SystemsGetInstructionsResponse{}, "instructions_response_zero");
  DeploymentInstructions inst{{{"kubectl", {{"Install", "kubectl apply -f x.yaml"}}}}, {{"kubectl", {{"Remove", "kubectl delete -f x.yaml"}}}}};
  ExpectGolden(SystemsGetInstructionsResponse{{}, inst}, "instructions_response_filled");
  ExpectGolden(AgentConfig{"agent-1", json::NewObject({{"plugins", json::NewObject({{"bundle", json::String("OK")}})}})}, "agent_config");
}

TEST(SystemRecords, ZeroSystemWritesMetadataAndNulls) {
  std::string text = Text(SystemConfig{});
  // One contiguous substring, so the order of these keys is checked along with the nulls and the
  // empty metadata object.
  EXPECT_NE(text.find(R"("errors":null,"warnings":null,"info":null,"metadata":{},"status":"")"), std::string::npos) << text;
}

TEST(ValidationRecords, Golden) {
  ExpectGolden(SystemsComplianceRequest{}, "compliance_request_zero");
  SystemsComplianceRequest req;
  req.ComplianceParameters = {"validating", true};
  req.Mode = "all";
  req.Drafts = std::map<std::string, std::string>{{"policy/a.rego", "package a\n"}};
  req.Filter = json::NewObject({{"kind", json::String("Pod")}});
  req.Mocks = data::v1::BuiltinMocks{};
  req.GroupBy = std::vector<std::vector<std::string>>{{"kind"}, {"namespace", "name"}};
  req.Sort = std::vector<SortField>{{"name", true}};
  req.Limit = 100;
  ExpectGolden(req, "compliance_request_filled");

  SystemsComplianceResponse resp;
  resp.SetRequestId("req-1");
  // New and Unchanged are default arrays while Resolved is an explicitly created empty list, so
  // the golden text pins how each is written.
  resp.Result["monitor/a"] = ComplianceValidation{json::NewArraySlice({json::NewObject({{"id", json::Float(1)}})}), json::Array(),
                                                  json::NewArraySlice(), json::Array(), 1, 0, 0, 0, json::NewObject({{"total", json::Float(1)}})};
  resp.Result["monitor/b"] = ComplianceValidation{};
  resp.Mocks = data::v1::BuiltinMocksResponse{};
  ExpectGolden(resp, "compliance_response");

  ExpectGolden(SystemsTestsRequest{}, "tests_request_zero");
  ExpectGolden(SystemsTestsRequest{"delta", "validating", std::map<std::string, std::string>{{"t.rego", "package t\n"}}},
               "tests_request_filled");

  // Durations are written in nanoseconds: 1500 microseconds gives 1500000, and the 2 milliseconds
  // below give 2000000.
  TesterResult pass{Location{"t.rego", 3, 1},
                    "data.t", "test_ok", false, "", 1500 * Microsecond, json::Json(), false};
  TesterResult fail{std::nullopt, "data.t", "test_bad", true, "eval error", 2 * Millisecond,
                    json::NewObject({{"index", json::Float(0)}}), true};
  // Mode stays empty, which selects the plain form: the counts set below appear, while the
  // resolved and unchanged keys are left out.
  UnitTestsValidation plain;
  plain.All = {pass, fail};
  plain.New = {fail};
  plain.AllCount = 2;
  plain.AllFailedCount = 1;
  plain.NewCount = 1;
  plain.NewErrorsCount = 1;
  SystemsTestsResponse tests;
  tests.Result["data.t"] = plain;
  ExpectGolden(tests, "tests_response");
}

TEST(DecisionMappings, Reading) {
  SystemParameters p;
  // The same p is read into repeatedly, and this entry reveals whether a read kept or replaced the
  // mappings.
  p.DecisionMappings["x"] = RuleDecisionMappings{};
  // A list (the older form) is checked and dropped.
  ASSERT_FALSE(json::Unmarshal(std::string_view(R"({"decision_mappings":[]})"), &p));
  EXPECT_EQ(p.DecisionMappings.count("x"), 1u);
  ASSERT_FALSE(json::Unmarshal(std::string_view(R"({"decision_mappings":[{"allowed":{"path":"a"},"columns":[]}]})"), &p));
  EXPECT_EQ(p.DecisionMappings.count("x"), 1u);
  // A malformed list still fails.
  EXPECT_TRUE(json::Unmarshal(std::string_view(R"({"decision_mappings":[{"columns":"no"}]})"), &p));
  // An object replaces them; {} leaves none, and null too.
  ASSERT_FALSE(json::Unmarshal(std::string_view(R"({"decision_mappings":{"y":{"reason":{"path":"r"}}}})"), &p));
  // A size of one proves replacement rather than merging, since "x" was still there before this
  // read.
  ASSERT_EQ(p.DecisionMappings.size(), 1u);
  ASSERT_TRUE(p.DecisionMappings.at("y").Reason);
  EXPECT_EQ(p.DecisionMappings.at("y").Reason->Path, "r");
  ASSERT_FALSE(json::Unmarshal(std::string_view(R"({"decision_mappings":{}})"), &p));
  EXPECT_TRUE(p.DecisionMappings.empty());
  // The map is already empty after {}, so without a new entry the null case would prove nothing.
  p.DecisionMappings["z"] = RuleDecisionMappings{};
  ASSERT_FALSE(json::Unmarshal(std::string_view(R"({"decision_mappings":null})"), &p));
  EXPECT_TRUE(p.DecisionMappings.empty());

  DecisionMappings m;
  ASSERT_FALSE(ReadDecisionMappings(*json::DecodeText(R"({"":{"allowed":{"path":"p","expected":1}}})"), &m));
  // Only path and expected were given; the remaining keys show the defaults that are still
  // written.
  EXPECT_EQ(Text(m), R"({"":{"allowed":{"path":"p","negated":false,"expected":1},"reason":null,"columns":[]}})");
}

TEST(SuggestedRules, SetMapsOnlyInByteOrder) {
  EXPECT_EQ(Text(SuggestedRules{}), "{}");
  SuggestedRules r;
  // Creates a map that is set but empty, which is written as {} instead of being left out.
  r.Stateless.emplace();
  EXPECT_EQ(Text(r), R"({"stateless":{}})");
  r.Stateful = std::map<std::string, RuleParameters>{{"rule", json::NewObject({{"p", json::Float(1)}})}};
  // "stateful" sorts first because the names share "state" and then f comes before l.
  EXPECT_EQ(Text(r), R"({"stateful":{"rule":{"p":1}},"stateless":{}})");
  auto back = Read<SuggestedRules>(R"({"stateless":{"a":{}},"stateful":null})");
  ASSERT_TRUE(back.Stateless);
  EXPECT_EQ(back.Stateless->size(), 1u);
  EXPECT_FALSE(back.Stateful);
}

TEST(UnitTestsValidation, FormsByMode) {
  // One record is reused with only Mode changing at first; counts set later carry over into the
  // cases after them.
  UnitTestsValidation v;
  v.Mode = "all-count";
  EXPECT_EQ(Text(v), R"({"all_count":0,"all_failed_count":0,"all_errors_count":0})");
  v.Mode = "delta";
  EXPECT_EQ(Text(v), R"({"new":[],"resolved":[],"unchanged":[]})");
  v.Mode = "all";
  EXPECT_EQ(Text(v), R"({"all":[]})");
  v.Mode = "delta-count";
  v.NewCount = 1;
  v.UnchangedErrorsCount = 2;
  EXPECT_EQ(Text(v), R"({"new_count":1,"resolved_count":0,"unchanged_count":0,"new_failed_count":0,)"
                     R"("resolved_failed_count":0,"unchanged_failed_count":0,"new_errors_count":0,)"
                     R"("resolved_errors_count":0,"unchanged_errors_count":2})");
  v.Mode = "";
  // The same counts as above, but the plain form drops the seven zeros and the empty lists.
  EXPECT_EQ(Text(v), R"({"new_count":1,"unchanged_errors_count":2})");
  v.Mode = "unknown";
  EXPECT_EQ(Text(v), R"({"new_count":1,"unchanged_errors_count":2})");
  // Read in the plain form; the mode is not read.
  auto back = Read<UnitTestsValidation>(R"({"all":[{"name":"t","duration":1000}],"all_count":1,"Mode":"all"})");
  // The "Mode" key in the text is ignored without making the read fail.
  EXPECT_EQ(back.Mode, "");
  ASSERT_EQ(back.All.size(), 1u);
  EXPECT_EQ(back.All[0].Duration, Microsecond);
  EXPECT_EQ(back.AllCount, 1);
}

TEST(Validate, ErrorSettingAndGenerationPolicy) {
  for (const char* s : {"all", "errors", "none"}) EXPECT_FALSE(ValidateErrorSetting(s)) << s;
  // Matching is exact in case, and the empty string is rejected too, with a message ending in a
  // space.
  for (const char* s : {"ALL", "", "some"}) {
    Error err = ValidateErrorSetting(s);
    ASSERT_TRUE(err) << s;
    EXPECT_EQ(err.Message(), std::string("invalid error setting ") + s);
  }
  for (const char* s : {"once", "missing", "always"}) EXPECT_FALSE(ValidateGenerationPolicy(s)) << s;
  Error err = ValidateGenerationPolicy("never");
  ASSERT_TRUE(err);
  EXPECT_TRUE(http::CheckErrorForStatus(err, 415));
  // The HTTP error puts its own prefix before the validator's message.
  EXPECT_EQ(err.Message(), "Invalid media type: invalid generation policy never");
}

}  // namespace
}  // namespace tarqo::apis::systems::v1
