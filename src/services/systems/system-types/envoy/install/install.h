// The agent versions the Envoy install instructions are built with: copies
// of the build's versions, fixed when the program is built.
#pragma once

#include <string>

namespace tarqo::envoyinstall {

struct Versions {
  std::string OPAEnvoy;  // the policy agent's Envoy distribution
  std::string OPA;
  std::string Vexa;
};

const Versions& AgentVersions();

}  // namespace tarqo::envoyinstall
