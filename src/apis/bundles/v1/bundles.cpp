/*
 * Maps bundle origins to JSON, with each origin's git keys beside its roots.
 */
#include "apis/bundles/v1/bundles.h"

#include "json/record.h"

namespace tarqo::apis::bundles::v1 {

using json::OmitEmpty;

TARQO_JSON_DEFINE_FIELDS(RepoRoots, {json::Embed, &T::GitCommitPolicyMetadata}, {"roots", &T::Roots});

TARQO_JSON_DEFINE_FIELDS(SBOM, {"origins", &T::Origins, OmitEmpty});

}  // namespace tarqo::apis::bundles::v1
