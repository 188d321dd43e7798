// Which policy store is in force for a tenant. POLICIES_V2_ENABLED asks for
// the versioned store, but a tenant switches only through a migration, which
// leaves markers below "system/policies-v2" ("migrated", "maintenance-v1",
// "maintenance-v2", "migrating-v1", "migrating-v2"). Answers are cached per
// tenant for the process; a background task drops the entries whose flags
// changed.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "storage/namespace2/fs/namespace.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"
#include "utils/time.h"

namespace tarqo::commitlog {
class Registry;
}

namespace tarqo::policies {

// The phases of a tenant's switch between the stores.
enum StoreState : int {
  StateSettled = 0,      // the flag and the store agree
  StateNotStarted = 1,   // a switch is asked for and has not started
  StateMigrating = 2,    // the target's migrating marker is present
  StateMaintenance = 3,  // the target's maintenance marker is present
};

struct StoreStatus {
  bool enabled = false;  // the versioned store holds the tenant's policies ("migrated")
  int state = StateSettled;
};

// The status for the context's tenant; reads the tenant's namespace over the
// registry (at its head) only when the caches cannot answer.
Result<StoreStatus> Status(const Context& ctx, const std::shared_ptr<commitlog::Registry>& registry);
// The same for an opened namespace.
Result<StoreStatus> StatusNs2(const Context& ctx, fs::NamespaceReader& ns);

// The next window of MAINTENANCE_WINDOW ("date[~duration]" entries separated
// by commas): the first entry without duration, or the first whose end has
// not passed. Bad entries are logged and skipped.
struct MaintenanceWindow {
  std::optional<Time> start;
  std::optional<Time> end;
  std::string raw;  // the flag's text
};
MaintenanceWindow NextMaintenanceWindow(const Context& ctx);

// The pause of the refresher between two passes (30 s); tests shorten it.
void SetStatusRefreshInterval(Duration d);
// Empties both caches (tests).
void ResetStatusCaches();

}  // namespace tarqo::policies
