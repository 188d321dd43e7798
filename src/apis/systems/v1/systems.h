// Records of the systems API: a system, its policies, data sources,
// decision mappings, deployment instructions, and the validation requests
// and results run against it. The bundle and agent service records are in
// bundles.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/data/v1/mocks.h"
#include "apis/git/v1/git.h"
#include "apis/meta/v1/meta.h"
#include "apis/policies/v1/policies.h"
#include "apis/status/v1/status.h"
#include "apis/systems/v1/bundles.h"
#include "apis/tokens/v1/tokens.h"
#include "apis/workspace/v1/workspace.h"
#include "json/record_decl.h"
#include "json/value.h"
#include "utils/ferrors/result.h"
#include "utils/time.h"

namespace tarqo::apis::systems::v1 {

// How agent errors and warnings of a system are reported: "all", "errors" or "none".
using ErrorSetting = std::string;
// When the service generates a policy again: "once", "missing" or "always".
using GenerationPolicy = std::string;
// "delta" (the default), "all", "delta-count" or "all-count".
using ValidationMode = std::string;
// The parameters of one suggested rule.
using RuleParameters = json::Object;

// Validate of ErrorSetting: no error for "all", "errors" and "none" (exactly),
// else "invalid error setting %s".
Error ValidateErrorSetting(std::string_view s);
// Validate of GenerationPolicy: no error for "once", "missing" and "always",
// else the invalid-media HTTP error "invalid generation policy %s".
Error ValidateGenerationPolicy(std::string_view p);

// Where the outcome of the decisions of one entry point is found.
struct AllowedMapping {
  std::string Path;  // dot-separated decision property path
  bool Negated = false;  // allowed when the property is NOT the expected value
  json::Json Expected;
};
TARQO_JSON_DECLARE_FIELDS(AllowedMapping);

struct ReasonMapping {
  std::string Path;
};
TARQO_JSON_DECLARE_FIELDS(ReasonMapping);

struct ColumnMapping {
  std::string Key;  // also the search key
  std::string Path;
  std::string Type;  // "string" (when empty), "boolean", "date", "integer" or "float"
};
TARQO_JSON_DECLARE_FIELDS(ColumnMapping);

// Where the outcome, reason and further columns of the decisions of one
// entry point are found.
struct RuleDecisionMappings {
  std::optional<AllowedMapping> Allowed;  // null when absent
  std::optional<ReasonMapping> Reason;  // null when absent
  std::vector<ColumnMapping> Columns;
};
TARQO_JSON_DECLARE_FIELDS(RuleDecisionMappings);

// Decision mappings by policy entry point path; the empty path holds the
// default mappings.
using DecisionMappings = std::map<std::string, RuleDecisionMappings>;

// Reads decision mappings: an object replaces *m (null leaves none); a list,
// the older form, is checked to be well formed and then dropped, leaving *m
// as it was.
Error ReadDecisionMappings(const json::Json& v, DecisionMappings* m);

// Settings that the system's agents are deployed with.
struct SystemDeploymentParameters {
  std::string HttpProxy;
  std::string HttpsProxy;
  std::string NoProxy;
  std::string Namespace;  // Kubernetes namespace
  std::vector<std::string> TrustedCACerts;
  std::string TrustedContainerRegistry;
  bool DenyOnOPAFail = false;  // fail closed
  int64_t TimeoutSeconds = 0;  // Kubernetes webhook timeout
  std::string KubernetesVersion;
  std::string MutatingWebhookName;
  json::Object Discovery;  // wins over the system type's settings
  json::Object Extra;
};
TARQO_JSON_DECLARE_FIELDS(SystemDeploymentParameters);

// The writable settings of a system.
struct SystemParameters {
  std::string Name;
  std::string ExternalId;
  std::string KafkaTopic;
  std::string Description;
  std::string Type;  // such as "kubernetes"
  std::optional<git::v1::SourceControlConfig> SourceControl;
  bool ReadOnly = false;
  std::optional<SystemDeploymentParameters> DeploymentParameters;
  json::Object TypeParameters;
  v1::DecisionMappings DecisionMappings;
  std::optional<BundleRegistryConfig> BundleRegistry;
  v1::ErrorSetting ErrorSetting;
  std::optional<BundleDownloadConfig> BundleDownload;
  bool MockOpaEnabled = false;
  std::vector<std::string> ContextBundleRoots;
  bool ContextBundleDataOnly = false;
  std::optional<ExternalBundleConfig> ExternalBundles;
  bool FilterStacks = false;
  std::optional<workspace::v1::DecisionExporterConfig> DecisionExporterConfig;
};
TARQO_JSON_DECLARE_FIELDS(SystemParameters);

// One agent of a system.
struct AgentConfig {
  std::string Id;
  status::v1::AgentStatus Status;
};
TARQO_JSON_DECLARE_FIELDS(AgentConfig);

// The deployment errors of one agent or bundle.
struct AgentErrors {
  bool Waiting = false;  // waiting for the errors to be resolved
  std::vector<meta::v1::Status> Errors;
};
TARQO_JSON_DECLARE_FIELDS(AgentErrors);

// One role binding reference.
struct V1RoleBindingConfig {
  std::string Id;
  std::string RoleName;
};
TARQO_JSON_DECLARE_FIELDS(V1RoleBindingConfig);

// The role bindings that a system or stack created.
struct AuthzConfig {
  std::vector<V1RoleBindingConfig> RoleBindings;
};
TARQO_JSON_DECLARE_FIELDS(AuthzConfig);

// One data source of a system or stack.
struct DatasourceConfig {
  std::string Id;
  std::string Category;
  std::optional<meta::v1::Status> Status;
  bool Optional = false;  // deleted without being recreated automatically
};
TARQO_JSON_DECLARE_FIELDS(DatasourceConfig);

// One type migration of a system or stack.
struct MigrationRecord {
  std::string From;
  std::string To;
  Time MigratedAt;
  std::string InitiatedBy;
  std::string InitiatingUser;
  bool Recovered = false;
};
TARQO_JSON_DECLARE_FIELDS(MigrationRecord);

// How a policy is enforced.
struct EnforcementConfig {
  bool Enforced = false;
  std::string Type;  // such as opa, test, mask
};
TARQO_JSON_DECLARE_FIELDS(EnforcementConfig);

// One module of a policy.
struct Module {
  std::string Name;
  bool ReadOnly = false;
  std::optional<policies::v1::RuleCounts> Rules;
  bool Placeholder = false;
};
TARQO_JSON_DECLARE_FIELDS(Module);

// One policy of a system or stack.
struct PolicyConfig {
  std::string Id;  // the policy path
  std::string Type;  // such as validating/rules
  std::optional<policies::v1::RuleCounts> Rules;
  EnforcementConfig Enforcement;
  std::vector<Module> Modules;
  GenerationPolicy Created;
};
TARQO_JSON_DECLARE_FIELDS(PolicyConfig);

// A system as the service shows it. "errors", "warnings" and "info" are
// written as null when never set. Metrics and Revision are kept in memory only.
struct SystemConfig {
  v1::SystemParameters SystemParameters;
  std::string Id;
  std::vector<tokens::v1::Token> Tokens;
  std::vector<PolicyConfig> Policies;
  std::vector<DatasourceConfig> Datasources;
  AuthzConfig Authz;
  std::map<std::string, std::map<std::string, std::string>> Install;  // by installation method and asset type (deprecated)
  std::map<std::string, std::string> Uninstall;  // by installation method (deprecated)
  std::optional<std::map<std::string, AgentErrors>> Errors;
  std::optional<std::map<std::string, std::vector<meta::v1::Status>>> Warnings;
  std::optional<std::map<std::string, std::vector<meta::v1::Status>>> Info;
  std::map<std::string, int64_t> Metrics;
  meta::v1::ObjectMeta Metadata;
  std::string Status;  // "Ready" once provisioned
  std::string MinimumOpaVersion;
  std::optional<std::vector<std::string>> MatchingStacks;  // absent and empty differ in memory
  std::vector<MigrationRecord> MigrationHistory;
  int64_t Revision = 0;
};
TARQO_JSON_DECLARE_FIELDS(SystemConfig);

struct DeploymentCommand {
  std::string Title;
  std::string Action;  // the command text
};
TARQO_JSON_DECLARE_FIELDS(DeploymentCommand);

struct DeploymentInstruction {
  std::string Category;  // category or tool name
  std::vector<DeploymentCommand> Commands;
};
TARQO_JSON_DECLARE_FIELDS(DeploymentInstruction);

struct DeploymentInstructions {
  std::vector<DeploymentInstruction> Install;
  std::vector<DeploymentInstruction> Uninstall;
};
TARQO_JSON_DECLARE_FIELDS(DeploymentInstructions);

// Revision is the store revision the list was read at, kept in memory only.
struct SystemsListResponse {
  meta::v1::ResponseHeader Header;
  std::vector<SystemConfig> Result;
  int64_t Offset = 0;
  int64_t Revision = 0;
  void SetRequestId(std::string id) { Header.SetRequestId(std::move(id)); }
};
TARQO_JSON_DECLARE_FIELDS(SystemsListResponse);

struct SystemsGetResponse {
  meta::v1::ResponseHeader Header;
  SystemConfig Result;
  void SetRequestId(std::string id) { Header.SetRequestId(std::move(id)); }
};
TARQO_JSON_DECLARE_FIELDS(SystemsGetResponse);

struct SystemsPostResponse {
  meta::v1::ResponseHeader Header;
  SystemConfig Result;
  void SetRequestId(std::string id) { Header.SetRequestId(std::move(id)); }
};
TARQO_JSON_DECLARE_FIELDS(SystemsPostResponse);

struct SystemsGetInstructionsResponse {
  meta::v1::ResponseHeader Header;
  std::optional<DeploymentInstructions> Result;  // null when absent
  void SetRequestId(std::string id) { Header.SetRequestId(std::move(id)); }
};
TARQO_JSON_DECLARE_FIELDS(SystemsGetInstructionsResponse);

struct ComplianceParameters {
  std::string PolicyType;  // narrows the monitor policies; empty runs all
  bool Extended = false;  // type-specific extended validation
};
TARQO_JSON_DECLARE_FIELDS(ComplianceParameters);

struct SortField {
  std::string Field;  // dot.path field expression
  bool Descending = false;
};
TARQO_JSON_DECLARE_FIELDS(SortField);

// A compliance check of a system's monitor policies, optionally with draft
// policies (path to Rego) and mocks. The maps and lists never set are null.
struct SystemsComplianceRequest {
  v1::ComplianceParameters ComplianceParameters;
  ValidationMode Mode;
  std::optional<std::map<std::string, std::string>> Drafts;
  json::Object Filter;  // dot.path to value
  std::optional<data::v1::BuiltinMocks> Mocks;
  std::optional<std::vector<std::vector<std::string>>> GroupBy;
  std::optional<std::vector<SortField>> Sort;
  int64_t Limit = 0;  // violations per monitor
};
TARQO_JSON_DECLARE_FIELDS(SystemsComplianceRequest);

// The violations of one monitor policy, split by how they compare with the
// published policies.
struct ComplianceValidation {
  json::Array All;
  json::Array New;
  json::Array Resolved;
  json::Array Unchanged;
  int64_t AllCount = 0;
  int64_t NewCount = 0;
  int64_t ResolvedCount = 0;
  int64_t UnchangedCount = 0;
  json::Json Metadata;
};
TARQO_JSON_DECLARE_FIELDS(ComplianceValidation);

// Compliance results by monitor policy.
struct SystemsComplianceResponse {
  meta::v1::ResponseHeader Header;
  std::map<std::string, ComplianceValidation> Result;
  std::optional<data::v1::BuiltinMocksResponse> Mocks;
  void SetRequestId(std::string id) { Header.SetRequestId(std::move(id)); }
};
TARQO_JSON_DECLARE_FIELDS(SystemsComplianceResponse);

// A run of a system's policy tests, optionally with draft policies.
struct SystemsTestsRequest {
  std::string Mode;
  std::string PolicyType;
  std::optional<std::map<std::string, std::string>> Drafts;  // null when never set
};
TARQO_JSON_DECLARE_FIELDS(SystemsTestsRequest);

// A policy source location, as the policy engine writes it.
struct Location {
  std::string File;
  int64_t Row = 0;
  int64_t Col = 0;
};
TARQO_JSON_DECLARE_FIELDS(Location);

// The outcome of one policy test. FailedAt is the expression it failed at,
// in the policy engine's JSON form.
struct TesterResult {
  std::optional<v1::Location> Location;  // null when absent
  std::string Package;
  std::string Name;
  bool Fail = false;
  std::string Error;
  tarqo::Duration Duration;  // written in nanoseconds
  json::Json FailedAt;
  bool PresenceChanged = false;
};
TARQO_JSON_DECLARE_FIELDS(TesterResult);

// Rule parameters to offer for a system, by rule name. Written with
// "stateful" before "stateless", each only when set ({} when set but empty);
// read in the plain field form.
struct SuggestedRules {
  std::optional<std::map<std::string, RuleParameters>> Stateless;
  std::optional<std::map<std::string, RuleParameters>> Stateful;
};
TARQO_JSON_DECLARE_FIELDS(SuggestedRules);

// The test outcomes of one policy package, split like ComplianceValidation,
// with counts of failed and erroneous tests. Written by Mode, which is never
// read or written itself: "all" gives only "all"; "delta" gives "new",
// "resolved" and "unchanged" (lists, [] when empty); "all-count" and
// "delta-count" give their counts, also when 0; any other mode gives the
// plain field form with every key left out when empty. Read in the plain
// field form.
struct UnitTestsValidation {
  std::vector<TesterResult> All;
  std::vector<TesterResult> New;
  std::vector<TesterResult> Resolved;
  std::vector<TesterResult> Unchanged;
  int64_t AllCount = 0;
  int64_t AllFailedCount = 0;
  int64_t AllErrorsCount = 0;
  int64_t NewCount = 0;
  int64_t NewFailedCount = 0;
  int64_t NewErrorsCount = 0;
  int64_t ResolvedCount = 0;
  int64_t ResolvedFailedCount = 0;
  int64_t ResolvedErrorsCount = 0;
  int64_t UnchangedCount = 0;
  int64_t UnchangedFailedCount = 0;
  int64_t UnchangedErrorsCount = 0;
  ValidationMode Mode;
};
TARQO_JSON_DECLARE_FIELDS(UnitTestsValidation);
Result<std::string> MarshalJSON(const UnitTestsValidation& v);
Error UnmarshalJSON(std::string_view text, UnitTestsValidation& v);

// Test results by policy package.
struct SystemsTestsResponse {
  meta::v1::ResponseHeader Header;
  std::map<std::string, UnitTestsValidation> Result;
  void SetRequestId(std::string id) { Header.SetRequestId(std::move(id)); }
};
TARQO_JSON_DECLARE_FIELDS(SystemsTestsResponse);

}  // namespace tarqo::apis::systems::v1
