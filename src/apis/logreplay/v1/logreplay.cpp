/*
 * Binds the replay request and its scopes to their JSON keys; OmitEmpty decides which keys
 * disappear when their member is empty.
 */
#include "apis/logreplay/v1/logreplay.h"

#include "json/record.h"

namespace tarqo::apis::logreplay::v1 {

using json::OmitEmpty;

// Every key may be left out, so an empty scope has none. A MaxRevisions of 0 is not written, and
// the service then assumes 1.
TARQO_JSON_DEFINE_FIELDS(ReplayScope,
                         {"path", &T::Path, OmitEmpty},
                         {"max_revisions", &T::MaxRevisions, OmitEmpty},
                         {"max_age", &T::MaxAge, OmitEmpty},
                         {"min_age", &T::MinAge, OmitEmpty});

// Three keys lack OmitEmpty and stay in an empty request: "max_samples", "deterministic_policies"
// and "mocks".
TARQO_JSON_DEFINE_FIELDS(ReplayRequest,
                         {"duration", &T::Duration, OmitEmpty},
                         {"max_samples", &T::MaxSamples},
                         {"policies", &T::Policies, OmitEmpty},
                         {"scope", &T::Scope, OmitEmpty},
                         {"data_patches", &T::DataPatches, OmitEmpty},
                         {"decision_patches", &T::DecisionPatches, OmitEmpty},
                         {"skip_batches", &T::SkipBatches, OmitEmpty},
                         {"compare_full_results", &T::CompareFullResults, OmitEmpty},
                         {"deterministic_policies", &T::DeterministicPolicies},
                         {"mocks", &T::Mocks});

}  // namespace tarqo::apis::logreplay::v1
