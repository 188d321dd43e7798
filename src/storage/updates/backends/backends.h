// Registration of the change-notification backends under their names.
#pragma once

namespace tarqo::updates::backends {

// Adds the factories of "coordinator" (at the configured coordinator
// address) and "web" (declining while no key-value store client is set) to
// the three registries.
void Register();

}  // namespace tarqo::updates::backends
