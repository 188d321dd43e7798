// What the system configurator shares with the type plugins.
#pragma once

#include "services/systems/system-types/records.h"
#include "utils/ferrors/result.h"

namespace tarqo::configurator {

// Keeps systems that are not deleted (a selection function of system lists).
Result<bool> notDeleted(const systemtypes::SystemConfig& s);

}  // namespace tarqo::configurator
