/*
 * Copies four entries of the build's version table on first call; the record is never deleted, so
 * references stay valid.
 */
#include "services/systems/system-types/kubernetes/install/install.h"

#include "services/systems/configurator/templates/template_parameters.h"

namespace tarqo::kubernetesinstall {

const Versions& AgentVersions() {
  static const auto* v = [] {
    auto built = templates::AgentVersions();
    return new Versions{built["Datasources"], built["OPA"], built["VEXA"], built["OPADocs"]};
  }();
  return *v;
}

}  // namespace tarqo::kubernetesinstall
