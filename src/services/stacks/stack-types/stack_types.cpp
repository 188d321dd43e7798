/*
 * Merges and filters the default policies of a stack by the rules used for systems, and lists the
 * keys under which a stack is stored.
 */
#include "services/stacks/stack-types/stack_types.h"

#include "json/record.h"

namespace tarqo::stacktypes {

DefaultPolicies DefaultPolicies::Append(const DefaultPolicies& other) const {
  return DefaultPolicies{systemtypes::AppendPolicies(Policies, other.Policies),
                         systemtypes::AppendPackages(PolicyPackages, other.PolicyPackages)};
}

DefaultPolicies DefaultPolicies::FilterOutEmptyPackages() const {
  DefaultPolicies out;
  // Packages and policies go in together, so that the policy of a dropped package is dropped as
  // well.
  systemtypes::DropEmptyPackages(PolicyPackages, Policies, &out.PolicyPackages, &out.Policies);
  return out;
}

// A field without an entry here is not written, as with TypePlugin.
TARQO_JSON_DEFINE_FIELDS(StackConfig,
                         {json::Embed, &T::Stack},
                         {"deleted", &T::Deleted, json::OmitEmpty},
                         {"initializing", &T::Initializing},
                         {"migrating", &T::Migrating, json::OmitEmpty},
                         {"scheduled_migration", &T::ScheduledMigration, json::OmitEmpty});

}  // namespace tarqo::stacktypes
