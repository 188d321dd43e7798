/*
 * Settles the runtime's id first, because the configuration loader and the plugin manager both
 * receive it, and returns the first error from either instead of a runtime.
 */
#include "agent/runtime.h"

#include "agent/config.h"
#include "utils/uuid.h"

namespace agent {

tarqo::Result<std::unique_ptr<Runtime>> NewRuntime(const RuntimeParams& params) {
  auto rt = std::make_unique<Runtime>();
  rt->id = params.id.empty() ? tarqo::MustNewUUID().String() : params.id;
  auto cfg = LoadConfigFile(params.configFile, rt->id);
  if (!cfg.ok()) return cfg.error();
  auto m = Manager::FromConfig(std::move(*cfg), rt->id, nullptr, params.managerOptions);
  if (!m.ok()) return m.error();
  rt->manager = std::move(*m);
  return rt;
}

}  // namespace agent
