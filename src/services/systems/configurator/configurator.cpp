/*
 * Selects systems by their Deleted flag; the check itself cannot fail.
 */
#include "services/systems/configurator/configurator.h"

namespace tarqo::configurator {

Result<bool> notDeleted(const systemtypes::SystemConfig& s) { return !s.Deleted; }

}  // namespace tarqo::configurator
