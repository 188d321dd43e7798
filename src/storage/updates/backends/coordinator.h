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

// The notifier, waiter and watcher of one tenant at the coordinator at
// service (any base address, https verified); an empty tenant sends no
// "Tarqo-Tenant".
std::shared_ptr<Notifier> NewCoordinatorNotifier(const nethttp::URL& service, const std::string& tenant);
std::shared_ptr<Waiter> NewCoordinatorWaiter(const nethttp::URL& service, const std::string& tenant);
std::shared_ptr<Watcher> NewCoordinatorWatcher(const nethttp::URL& service, const std::string& tenant);

// The time limit an announcement asks of the coordinator: the asked timeout,
// cut to the time left before ctx's deadline (never below 0), plus 60 s.
Duration EffectiveTimeout(const Context& ctx, Duration timeout, Time now);

}  // namespace tarqo::updates::backends
