/*
 * Defines the JSON keys, and their order, for policy sets and for the rule counts of a policy or
 * module.
 */
#include "apis/policies/v1/policies.h"

#include "json/record.h"

namespace tarqo::apis::policies::v1 {

// Metadata alone may be missing from the output; an empty set still writes its language, modules
// and packages.
TARQO_JSON_DEFINE_FIELDS(Policies,
                         {"language", &T::Language},
                         {"modules", &T::Modules},
                         {"packages", &T::Packages},
                         {"metadata", &T::Metadata, json::OmitEmpty});

// No count is left out at zero, so a reader need not treat a missing key as 0.
TARQO_JSON_DEFINE_FIELDS(RuleCounts,
                         {"total", &T::Total},
                         {"allow", &T::Allow},
                         {"deny", &T::Deny},
                         {"enforce", &T::Enforce},
                         {"monitor", &T::Monitor},
                         {"ignore", &T::Ignore},
                         {"notify", &T::Notify},
                         {"test", &T::Test},
                         {"other", &T::Other});

}  // namespace tarqo::apis::policies::v1
