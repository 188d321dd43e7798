/*
 * Maps the system records to their JSON keys and checks two of the word settings that come with
 * them. The tables build on one another: the system parameters are embedded in the full system
 * record, and the responses embed a common header beside their result. Decision mappings take a
 * path of their own when a system is read, through a codec that leads to ReadDecisionMappings,
 * because they may arrive in two shapes. Key order in a table matters to anything that compares
 * the written text.
 */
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
  // Writing has a single form, so both writing methods hand the mappings straight to the JSON
  // library; only reading differs.
  static Result<std::string> Marshal(const DecisionMappings& m) { return json::Encode(m); }
  static Result<json::Json> ToJson(const DecisionMappings& m) { return json::New(m); }
  // Sends a record field through the same reader that other callers use, so both accept the same
  // two shapes.
  static Error FromJson(const json::Json& v, DecisionMappings& m) { return ReadDecisionMappings(v, &m); }
};

}  // namespace

// Accepts exactly three lower-case words. An empty string is refused as well, so a caller with an
// unset value has to decide for itself before calling.
Error ValidateErrorSetting(std::string_view s) {
  if (s == "all" || s == "errors" || s == "none") return Error();
  return Errorf("invalid error setting %s", s);
}

// Matches exactly, so "Always" is refused. Unlike the check above, a failure is made by the http
// helper as an invalid media error rather than a plain one.
Error ValidateGenerationPolicy(std::string_view p) {
  if (p == "once" || p == "missing" || p == "always") return Error();
  return http::InvalidMediaErrorf("invalid generation policy %s", p);
}

// Tells the two shapes apart by the outermost JSON type: a list takes the first branch, anything
// else is decoded as the current form and fails there if it does not fit.
Error ReadDecisionMappings(const json::Json& v, DecisionMappings* m) {
  if (v.IsArray()) {
    // The list is decoded only to check its elements. The result is dropped and *m keeps what it
    // held, so success does not mean that mappings were stored.
    std::vector<RuleDecisionMappings> older;
    return json::Unmarshal(v, &older);
  }
  // Decoding into a local keeps *m unchanged when it fails halfway, and nothing that *m held
  // before is mixed into the new value.
  DecisionMappings read;
  TARQO_RETURN_IF_ERROR(json::Unmarshal(v, &read));
  *m = std::move(read);
  return Error();
}

// The three keys are written even when empty, so a mapping that is not negated says so explicitly.
TARQO_JSON_DEFINE_FIELDS(AllowedMapping, {"path", &T::Path}, {"negated", &T::Negated}, {"expected", &T::Expected});
TARQO_JSON_DEFINE_FIELDS(ReasonMapping, {"path", &T::Path});
TARQO_JSON_DEFINE_FIELDS(ColumnMapping, {"key", &T::Key}, {"path", &T::Path}, {"type", &T::Type});
// Also the element type that ReadDecisionMappings uses to check the list form, so a change here
// affects which lists are accepted.
TARQO_JSON_DEFINE_FIELDS(RuleDecisionMappings, {"allowed", &T::Allowed}, {"reason", &T::Reason}, {"columns", &T::Columns});

// No key is optional: deployment parameters that are present list each setting, including the
// empty ones.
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

// Only name, description, type and mock_opa_enabled are written regardless of their value. The
// codec on decision_mappings is what lets a list through; without it the field would bypass
// ReadDecisionMappings. The key decisions_exporter belongs to DecisionExporterConfig, so a search
// for the member's name does not find the key.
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

// Without role bindings the record is written as {}.
TARQO_JSON_DEFINE_FIELDS(AuthzConfig, {"role_bindings", &T::RoleBindings, OmitEmpty});

TARQO_JSON_DEFINE_FIELDS(DatasourceConfig,
                         {"id", &T::Id},
                         {"category", &T::Category},
                         {"status", &T::Status, OmitEmpty},
                         {"optional", &T::Optional, OmitEmpty});

// The recovered key appears only when set, while the other five are present in each record.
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

// The enforcement entry is written even when it holds defaults, whereas rules, modules and the
// creation data need content to appear.
TARQO_JSON_DEFINE_FIELDS(PolicyConfig,
                         {"id", &T::Id},
                         {"type", &T::Type},
                         {"rules", &T::Rules, OmitEmpty},
                         {"enforcement", &T::Enforcement},
                         {"modules", &T::Modules, OmitEmpty},
                         {"created", &T::Created, OmitEmpty});

// The parameters' keys come first and on the same level as id, so a key added here must not repeat
// one of SystemParameters. Errors, warnings, info and metadata have no OmitEmpty and stay visible
// when empty, unlike tokens and the install and uninstall entries.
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

// Either side drops out when empty, so a reader must allow for install without uninstall and the
// reverse.
TARQO_JSON_DEFINE_FIELDS(DeploymentInstructions,
                         {"install", &T::Install, OmitEmpty},
                         {"uninstall", &T::Uninstall, OmitEmpty});

// The offset is written on each page, even when it is zero.
TARQO_JSON_DEFINE_FIELDS(SystemsListResponse,
                         {json::Embed, &T::Header},
                         {"result", &T::Result},
                         {"offset", &T::Offset});

// The three single-result responses from here on share one shape, the header's keys followed by
// result, and differ only in the record type.
TARQO_JSON_DEFINE_FIELDS(SystemsGetResponse, {json::Embed, &T::Header}, {"result", &T::Result});

TARQO_JSON_DEFINE_FIELDS(SystemsPostResponse, {json::Embed, &T::Header}, {"result", &T::Result});

TARQO_JSON_DEFINE_FIELDS(SystemsGetInstructionsResponse, {json::Embed, &T::Header}, {"result", &T::Result});

}  // namespace tarqo::apis::systems::v1
