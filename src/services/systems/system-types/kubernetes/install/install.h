// The agent versions the Kubernetes install instructions are built with:
// copies of the build's versions, fixed when the program is built.
#pragma once

#include <string>

namespace tarqo::kubernetesinstall {

struct Versions {
  std::string Datasources;  // the data-source agent
  std::string OPA;
  std::string Vexa;
  std::string OPADocs;  // the policy agent's documentation version
};

const Versions& AgentVersions();

}  // namespace tarqo::kubernetesinstall
