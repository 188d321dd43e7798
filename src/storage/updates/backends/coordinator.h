// The "coordinator" change-notification backend: announcements are
// transactions at the coordinator service ("/v1/updates/..."), and readers
// ask it which resources moved beyond the versions they know.
#pragma once

#include <memory>
#include <string>

#include "nethttp/url.h"
#include "storage/updates/updates.h"
#include "utils/time.h"

namespace tarqo::updates::backends {

struct CoordinatorOptions {
  // An open or a close whose exchange moves no byte for this long fails
  // (and is tried again as the backend tries). The checks of Wait and
  // Watch are long polls, with no such deadline.
  Duration idle = 30 * Second;
};

// The notifier, waiter and watcher of one tenant at the coordinator at
// service (any base address, https verified); an empty tenant sends no
// "Tarqo-Tenant". Each try of a close also ends after the effective timeout
// its open sent, so that a close never holds its task for ever.
std::shared_ptr<Notifier> NewCoordinatorNotifier(const nethttp::URL& service, const std::string& tenant,
                                                 CoordinatorOptions options = {});
std::shared_ptr<Waiter> NewCoordinatorWaiter(const nethttp::URL& service, const std::string& tenant,
                                             CoordinatorOptions options = {});
std::shared_ptr<Watcher> NewCoordinatorWatcher(const nethttp::URL& service, const std::string& tenant,
                                               CoordinatorOptions options = {});

// The time limit an announcement asks of the coordinator: the asked timeout,
// cut to the time left before ctx's deadline (never below 0), plus 60 s.
Duration EffectiveTimeout(const Context& ctx, Duration timeout, Time now);

}  // namespace tarqo::updates::backends
