/*
 * Ties the members of the API client's request records, and of the Point sample, to their JSON
 * keys, so that the key names and the choice of fields that may be left out are settled here and
 * not in the header.
 */
#include "services/tarqo-cli/api/inputs.h"

#include "json/record.h"

namespace tarqo::api {

using json::OmitEmpty;

// Keys without OmitEmpty are written even when empty, so mock_opa_enabled is sent as false while a
// false read_only is left out. The key decisions_exporter belongs to the member
// DecisionExporterConfig; the two spellings differ.
TARQO_JSON_DEFINE_FIELDS(CreateSystemInput,
                         {"name", &T::Name},
                         {"external_id", &T::ExternalId, OmitEmpty},
                         {"kafka_topic", &T::KafkaTopic, OmitEmpty},
                         {"description", &T::Description},
                         {"type", &T::Type},
                         {"source_control", &T::SourceControl, OmitEmpty},
                         {"read_only", &T::ReadOnly, OmitEmpty},
                         {"deployment_parameters", &T::DeploymentParameters, OmitEmpty},
                         {"type_parameters", &T::TypeParameters, OmitEmpty},
                         {"decision_mappings", &T::DecisionMappings, OmitEmpty},
                         {"bundle_registry", &T::BundleRegistry, OmitEmpty},
                         {"error_setting", &T::ErrorSetting, OmitEmpty},
                         {"bundle_download", &T::BundleDownload, OmitEmpty},
                         {"mock_opa_enabled", &T::MockOpaEnabled},
                         {"context_bundle_roots", &T::ContextBundleRoots, OmitEmpty},
                         {"context_bundle_data_only", &T::ContextBundleDataOnly, OmitEmpty},
                         {"external_bundles", &T::ExternalBundles, OmitEmpty},
                         {"filter_stacks", &T::FilterStacks, OmitEmpty},
                         {"decisions_exporter", &T::DecisionExporterConfig, OmitEmpty});

// Type has no entry, which is what keeps it out of the body; adding one would send it.
TARQO_JSON_DEFINE_FIELDS(GetTimeseriesInput, {"system", &T::System, OmitEmpty}, {"start_time", &T::StartTime});

TARQO_JSON_DEFINE_FIELDS(CopyBundleInput, {"source_system_id", &T::SourceSystemId}, {"version", &T::Version});

// PolicyType travels under the key "id", not under a name like its own.
TARQO_JSON_DEFINE_FIELDS(ActivateBundleInput, {"id", &T::PolicyType}, {"revision", &T::Revision},
                         {"version", &T::Version});

TARQO_JSON_DEFINE_FIELDS(PostDataDraftInput, {"rego_modules", &T::RegoModules, OmitEmpty});

TARQO_JSON_DEFINE_FIELDS(Point, {"timestamp", &T::Timestamp}, {"value", &T::Value});

}  // namespace tarqo::api
