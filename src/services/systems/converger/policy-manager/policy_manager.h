// The in-memory store of rendered policy packages, for callers without a
// policy service (the template diff commands and tests). A plain map
// without a lock: one task uses one manager.
#pragma once

#include <memory>

#include "services/systems/system-types/plugin.h"

namespace tarqo::policymanager {

// A manager over an empty map, keyed by package identity; the owner is ignored.
std::shared_ptr<systemtypes::PolicyManager> NewMockPolicyManager();

}  // namespace tarqo::policymanager
