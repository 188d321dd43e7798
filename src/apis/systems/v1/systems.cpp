#include "apis/systems/v1/systems.h"

#include "http/errors.h"
#include "json/decode.h"
#include "json/record.h"
#include "utils/sprintf.h"

namespace tarqo::apis::systems::v1 {

using json::OmitEmpty;

namespace {

// The reading form of decision mappings inside records.
struct DecisionMappingsCodec {
  static Result<std::string> Marshal(const DecisionMappings& m) { return json::Encode(m); }
  static Result<json::Json> ToJson(const DecisionMappings& m) { return json::New(m); }
  static Error FromJson(const json::Json& v, DecisionMappings& m) { return ReadDecisionMappings(v, &m); }
};

}  // namespace

Error ValidateErrorSetting(std::string_view s) {
  if (s == "all" || s == "errors" || s == "none") return Error();
  return Errorf("invalid error setting %s", s);
}

Error ValidateGenerationPolicy(std::string_view p) {
  if (p == "once" || p == "missing" || p == "always") return Error();
  return http::InvalidMediaErrorf("invalid generation policy %s", p);
}

Error ReadDecisionMappings(const json::Json& v, DecisionMappings* m) {
  if (v.IsArray()) {
    std::vector<RuleDecisionMappings> older;
    return json::Unmarshal(v, &older);
  }
  DecisionMappings read;
  TARQO_RETURN_IF_ERROR(json::Unmarshal(v, &read));
  *m = std::move(read);
  return Error();
}

TARQO_JSON_DEFINE_FIELDS(AllowedMapping, {"path", &T::Path}, {"negated", &T::Negated}, {"expected", &T::Expected});
TARQO_JSON_DEFINE_FIELDS(ReasonMapping, {"path", &T::Path});
TARQO_JSON_DEFINE_FIELDS(ColumnMapping, {"key", &T::Key}, {"path", &T::Path}, {"type", &T::Type});
TARQO_JSON_DEFINE_FIELDS(RuleDecisionMappings, {"allowed", &T::Allowed}, {"reason", &T::Reason}, {"columns", &T::Columns});

TARQO_JSON_DEFINE_FIELDS(SystemDeploymentParameters,
                         {"http_proxy", &T::HttpProxy},
                         {"https_proxy", &T::HttpsProxy},
                         {"no_proxy", &T::NoProxy},
                         {"namespace", &T::Namespace},
                         {"trusted_ca_certs", &T::TrustedCACerts},
                         {"trusted_container_registry", &T::TrustedContainerRegistry},
                         {"deny_on_opa_fail", &T::DenyOnOPAFail},
                         {"timeout_seconds", &T::TimeoutSeconds},
                         {"kubernetes_version", &T::KubernetesVersion},
                         {"mutating_webhook_name", &T::MutatingWebhookName},
                         {"discovery", &T::Discovery},
                         {"extra", &T::Extra});

TARQO_JSON_DEFINE_FIELDS(SystemParameters,
                         {"name", &T::Name},
                         {"external_id", &T::ExternalId, OmitEmpty},
                         {"kafka_topic", &T::KafkaTopic, OmitEmpty},
                         {"description", &T::Description},
                         {"type", &T::Type},
                         {"source_control", &T::SourceControl, OmitEmpty},
                         {"read_only", &T::ReadOnly, OmitEmpty},
                         {"deployment_parameters", &T::DeploymentParameters, OmitEmpty},
                         {"type_parameters", &T::TypeParameters, OmitEmpty},
                         {"decision_mappings", &T::DecisionMappings, OmitEmpty, DecisionMappingsCodec{}},
                         {"bundle_registry", &T::BundleRegistry, OmitEmpty},
                         {"error_setting", &T::ErrorSetting, OmitEmpty},
                         {"bundle_download", &T::BundleDownload, OmitEmpty},
                         {"mock_opa_enabled", &T::MockOpaEnabled},
                         {"context_bundle_roots", &T::ContextBundleRoots, OmitEmpty},
                         {"context_bundle_data_only", &T::ContextBundleDataOnly, OmitEmpty},
                         {"external_bundles", &T::ExternalBundles, OmitEmpty},
                         {"filter_stacks", &T::FilterStacks, OmitEmpty},
                         {"decisions_exporter", &T::DecisionExporterConfig, OmitEmpty});

TARQO_JSON_DEFINE_FIELDS(AgentConfig, {"id", &T::Id}, {"status", &T::Status, OmitEmpty});

TARQO_JSON_DEFINE_FIELDS(AgentErrors, {"waiting", &T::Waiting}, {"errors", &T::Errors});

TARQO_JSON_DEFINE_FIELDS(V1RoleBindingConfig, {"id", &T::Id}, {"role_name", &T::RoleName});

TARQO_JSON_DEFINE_FIELDS(AuthzConfig, {"role_bindings", &T::RoleBindings, OmitEmpty});

TARQO_JSON_DEFINE_FIELDS(DatasourceConfig,
                         {"id", &T::Id},
                         {"category", &T::Category},
                         {"status", &T::Status, OmitEmpty},
                         {"optional", &T::Optional, OmitEmpty});

TARQO_JSON_DEFINE_FIELDS(MigrationRecord,
                         {"from", &T::From},
                         {"to", &T::To},
                         {"migrated_at", &T::MigratedAt},
                         {"initiated_by", &T::InitiatedBy},
                         {"initiating_user", &T::InitiatingUser},
                         {"recovered", &T::Recovered, OmitEmpty});

TARQO_JSON_DEFINE_FIELDS(EnforcementConfig, {"enforced", &T::Enforced}, {"type", &T::Type});

TARQO_JSON_DEFINE_FIELDS(Module,
                         {"name", &T::Name},
                         {"read_only", &T::ReadOnly},
                         {"rules", &T::Rules, OmitEmpty},
                         {"placeholder", &T::Placeholder, OmitEmpty});

TARQO_JSON_DEFINE_FIELDS(PolicyConfig,
                         {"id", &T::Id},
                         {"type", &T::Type},
                         {"rules", &T::Rules, OmitEmpty},
                         {"enforcement", &T::Enforcement},
                         {"modules", &T::Modules, OmitEmpty},
                         {"created", &T::Created, OmitEmpty});

TARQO_JSON_DEFINE_FIELDS(SystemConfig,
                         {json::Embed, &T::SystemParameters},
                         {"id", &T::Id},
                         {"tokens", &T::Tokens, OmitEmpty},
                         {"policies", &T::Policies},
                         {"datasources", &T::Datasources},
                         {"authz", &T::Authz},
                         {"install", &T::Install, OmitEmpty},
                         {"uninstall", &T::Uninstall, OmitEmpty},
                         {"errors", &T::Errors},
                         {"warnings", &T::Warnings},
                         {"info", &T::Info},
                         {"metadata", &T::Metadata},
                         {"status", &T::Status},
                         {"minimum_opa_version", &T::MinimumOpaVersion, OmitEmpty},
                         {"matching_stacks", &T::MatchingStacks, OmitEmpty},
                         {"migration_history", &T::MigrationHistory, OmitEmpty});

TARQO_JSON_DEFINE_FIELDS(DeploymentCommand, {"title", &T::Title}, {"action", &T::Action});

TARQO_JSON_DEFINE_FIELDS(DeploymentInstruction, {"category", &T::Category}, {"commands", &T::Commands});

TARQO_JSON_DEFINE_FIELDS(DeploymentInstructions,
                         {"install", &T::Install, OmitEmpty},
                         {"uninstall", &T::Uninstall, OmitEmpty});

TARQO_JSON_DEFINE_FIELDS(SystemsListResponse,
                         {json::Embed, &T::Header},
                         {"result", &T::Result},
                         {"offset", &T::Offset});

TARQO_JSON_DEFINE_FIELDS(SystemsGetResponse, {json::Embed, &T::Header}, {"result", &T::Result});

TARQO_JSON_DEFINE_FIELDS(SystemsPostResponse, {json::Embed, &T::Header}, {"result", &T::Result});

TARQO_JSON_DEFINE_FIELDS(SystemsGetInstructionsResponse, {json::Embed, &T::Header}, {"result", &T::Result});

TARQO_JSON_DEFINE_FIELDS(ComplianceParameters,
                         {"policy_type", &T::PolicyType, OmitEmpty},
                         {"extended", &T::Extended, OmitEmpty});

TARQO_JSON_DEFINE_FIELDS(SortField, {"field", &T::Field}, {"descending", &T::Descending});

TARQO_JSON_DEFINE_FIELDS(SystemsComplianceRequest,
                         {json::Embed, &T::ComplianceParameters},
                         {"mode", &T::Mode},
                         {"drafts", &T::Drafts},
                         {"filter", &T::Filter},
                         {"mocks", &T::Mocks},
                         {"group_by", &T::GroupBy},
                         {"sort", &T::Sort},
                         {"limit", &T::Limit});

TARQO_JSON_DEFINE_FIELDS(ComplianceValidation,
                         {"all", &T::All, OmitEmpty},
                         {"new", &T::New, OmitEmpty},
                         {"resolved", &T::Resolved, OmitEmpty},
                         {"unchanged", &T::Unchanged, OmitEmpty},
                         {"all_count", &T::AllCount, OmitEmpty},
                         {"new_count", &T::NewCount, OmitEmpty},
                         {"resolved_count", &T::ResolvedCount, OmitEmpty},
                         {"unchanged_count", &T::UnchangedCount, OmitEmpty},
                         {"metadata", &T::Metadata, OmitEmpty});

TARQO_JSON_DEFINE_FIELDS(SystemsComplianceResponse,
                         {json::Embed, &T::Header},
                         {"result", &T::Result},
                         {"mocks", &T::Mocks, OmitEmpty});

TARQO_JSON_DEFINE_FIELDS(SystemsTestsRequest,
                         {"mode", &T::Mode},
                         {"policy_type", &T::PolicyType},
                         {"drafts", &T::Drafts});

TARQO_JSON_DEFINE_FIELDS(Location, {"file", &T::File}, {"row", &T::Row}, {"col", &T::Col});

TARQO_JSON_DEFINE_FIELDS(TesterResult,
                         {"location", &T::Location},
                         {"package", &T::Package},
                         {"name", &T::Name},
                         {"fail", &T::Fail},
                         {"error", &T::Error, OmitEmpty},
                         {"duration", &T::Duration},
                         {"failed_at", &T::FailedAt, OmitEmpty},
                         {"presence_changed", &T::PresenceChanged, OmitEmpty});

// Written in byte order of the keys: "stateful" first.
TARQO_JSON_DEFINE_FIELDS(SuggestedRules,
                         {"stateful", &T::Stateful, OmitEmpty},
                         {"stateless", &T::Stateless, OmitEmpty});

TARQO_JSON_DEFINE_FIELDS(UnitTestsValidation,
                         {"all", &T::All, OmitEmpty},
                         {"new", &T::New, OmitEmpty},
                         {"resolved", &T::Resolved, OmitEmpty},
                         {"unchanged", &T::Unchanged, OmitEmpty},
                         {"all_count", &T::AllCount, OmitEmpty},
                         {"all_failed_count", &T::AllFailedCount, OmitEmpty},
                         {"all_errors_count", &T::AllErrorsCount, OmitEmpty},
                         {"new_count", &T::NewCount, OmitEmpty},
                         {"new_failed_count", &T::NewFailedCount, OmitEmpty},
                         {"new_errors_count", &T::NewErrorsCount, OmitEmpty},
                         {"resolved_count", &T::ResolvedCount, OmitEmpty},
                         {"resolved_failed_count", &T::ResolvedFailedCount, OmitEmpty},
                         {"resolved_errors_count", &T::ResolvedErrorsCount, OmitEmpty},
                         {"unchanged_count", &T::UnchangedCount, OmitEmpty},
                         {"unchanged_failed_count", &T::UnchangedFailedCount, OmitEmpty},
                         {"unchanged_errors_count", &T::UnchangedErrorsCount, OmitEmpty});

namespace {

// Appends "key":value for each member, in the order given.
template <class... M>
Result<std::string> Members(const std::pair<const char*, const M&>&... members) {
  std::string out = "{";
  Error err;
  auto add = [&](const char* key, const auto& value) {
    if (err) return;
    auto text = json::Encode(value);
    if (!text.ok()) {
      err = text.error();
      return;
    }
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
    out += *text;
  };
  (add(members.first, members.second), ...);
  if (err) return err;
  out += '}';
  return out;
}

template <class M>
std::pair<const char*, const M&> Key(const char* key, const M& value) {
  return {key, value};
}

}  // namespace

Result<std::string> MarshalJSON(const UnitTestsValidation& v) {
  if (v.Mode == "all") return Members(Key("all", v.All));
  if (v.Mode == "delta") return Members(Key("new", v.New), Key("resolved", v.Resolved), Key("unchanged", v.Unchanged));
  if (v.Mode == "all-count") {
    return Members(Key("all_count", v.AllCount), Key("all_failed_count", v.AllFailedCount),
                   Key("all_errors_count", v.AllErrorsCount));
  }
  if (v.Mode == "delta-count") {
    return Members(Key("new_count", v.NewCount), Key("resolved_count", v.ResolvedCount),
                   Key("unchanged_count", v.UnchangedCount), Key("new_failed_count", v.NewFailedCount),
                   Key("resolved_failed_count", v.ResolvedFailedCount),
                   Key("unchanged_failed_count", v.UnchangedFailedCount), Key("new_errors_count", v.NewErrorsCount),
                   Key("resolved_errors_count", v.ResolvedErrorsCount),
                   Key("unchanged_errors_count", v.UnchangedErrorsCount));
  }
  return json::EncodeFields(v);
}

Error UnmarshalJSON(std::string_view text, UnitTestsValidation& v) {
  TARQO_ASSIGN_OR_RETURN(json::Json doc, json::DecodeText(text));
  return json::DecodeFields(doc, &v);
}

TARQO_JSON_DEFINE_FIELDS(SystemsTestsResponse, {json::Embed, &T::Header}, {"result", &T::Result});

}  // namespace tarqo::apis::systems::v1
