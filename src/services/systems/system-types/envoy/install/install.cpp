/*
 * Copies three entries of the build's version table into one record on first call and returns that
 * same record afterwards.
 */
#include "services/systems/system-types/envoy/install/install.h"

#include "services/systems/configurator/templates/template_parameters.h"

namespace tarqo::envoyinstall {

const Versions& AgentVersions() {
  static const auto* v = [] {
    auto built = templates::AgentVersions();
    return new Versions{built["OPAEnvoy"], built["OPA"], built["VEXA"]};
  }();
  return *v;
}

}  // namespace tarqo::envoyinstall
