/*
 * Binds the stack records to their JSON keys, from the source control settings up to the get and
 * list responses. Keys are written in table order, and an Embed entry puts the inner record's keys
 * at the same level as its neighbours. An entry without OmitEmpty is written even at its zero
 * value, so a default stack still shows "policies":[] and "status":"".
 */
#include "apis/stacks/v1/stacks.h"

#include "json/record.h"

namespace tarqo::apis::stacks::v1 {

using json::OmitEmpty;

TARQO_JSON_DEFINE_FIELDS(SourceControlConfig,
                         {"use_workspace_settings", &T::InheritWorkspaceConfig},
                         {"origin", &T::OriginRepo, OmitEmpty},
                         {"stack_origin", &T::StackRepo, OmitEmpty});

TARQO_JSON_DEFINE_FIELDS(StackParameters,
                         {"name", &T::Name},
                         {"type", &T::Type},
                         {"description", &T::Description},
                         {"read_only", &T::ReadOnly},
                         {"type_parameters", &T::TypeParameters, OmitEmpty},
                         {"source_control", &T::SourceControl, OmitEmpty});

// The embedded parameters stand first so that "name" and "read_only" come ahead of "id"; moving
// that entry changes the text that the ParametersFirst test expects.
TARQO_JSON_DEFINE_FIELDS(StackConfig,
                         {json::Embed, &T::StackParameters},
                         {"id", &T::Id},
                         {"policies", &T::Policies},
                         {"datasources", &T::Datasources},
                         {"metadata", &T::Metadata, OmitEmpty},
                         {"status", &T::Status},
                         {"authz", &T::Authz, OmitEmpty},
                         {"matching_systems", &T::MatchingSystems, OmitEmpty},
                         {"errors", &T::Errors, OmitEmpty},
                         {"warnings", &T::Warnings, OmitEmpty},
                         {"info", &T::Info, OmitEmpty},
                         {"minimum_opa_version", &T::MinimumOpaVersion, OmitEmpty},
                         {"migration_history", &T::MigrationHistory, OmitEmpty});

TARQO_JSON_DEFINE_FIELDS(StacksGetResponse, {json::Embed, &T::Header}, {"result", &T::Result});

TARQO_JSON_DEFINE_FIELDS(StacksListResponse, {json::Embed, &T::Header}, {"result", &T::Result});

}  // namespace tarqo::apis::stacks::v1
