// The embedded agent runtime, made from a configuration file and never
// started: no server runs and no plugin starts by itself. Callers use its
// plugin manager and start the plugins they need.
#pragma once

#include <memory>
#include <string>

#include "agent/plugins.h"
#include "utils/ferrors/result.h"

namespace agent {

struct RuntimeParams {
  // YAML or JSON; "${NAME}" references to the environment are expanded.
  std::string configFile;
  // Empty: a fresh UUID.
  std::string id;
  ManagerOptions managerOptions;
};

struct Runtime {
  std::string id;
  std::unique_ptr<Manager> manager;
};

tarqo::Result<std::unique_ptr<Runtime>> NewRuntime(const RuntimeParams& params);

}  // namespace agent
