/*
 * Fills the notifier, waiter and watcher registries with factories for two backends, keyed by
 * name. Nothing is connected here: a factory runs when a backend is asked for, and only then looks
 * up the coordinator's address or the key-value store client.
 */
#include "storage/updates/backends/backends.h"

#include "config/urls/urls.h"
#include "storage/updates/backends/coordinator.h"
#include "storage/updates/backends/web.h"

namespace tarqo::updates::backends {

void Register() {
  NotifierFactories()["coordinator"] = [](const Context&, const std::string& tenant) {
    return NewCoordinatorNotifier(urls::CoordinatorURL(), tenant);
  };
  WaiterFactories()["coordinator"] = [](const Context&, const std::string& tenant) {
    return NewCoordinatorWaiter(urls::CoordinatorURL(), tenant);
  };
  WatcherFactories()["coordinator"] = [](const Context&, const std::string& tenant) {
    return NewCoordinatorWatcher(urls::CoordinatorURL(), tenant);
  };
  // The client is looked up at each call, so one set after Register is still found. Without one
  // the factory returns null, which callers must expect.
  NotifierFactories()["web"] = [](const Context&, const std::string& tenant) -> std::shared_ptr<Notifier> {
    auto client = dstore::GlobalClient();
    return client ? NewWebNotifier(client, tenant) : nullptr;
  };
  WaiterFactories()["web"] = [](const Context&, const std::string& tenant) -> std::shared_ptr<Waiter> {
    auto client = dstore::GlobalClient();
    return client ? NewWebWaiter(client, tenant) : nullptr;
  };
  WatcherFactories()["web"] = [](const Context&, const std::string& tenant) -> std::shared_ptr<Watcher> {
    auto client = dstore::GlobalClient();
    return client ? NewWebWatcher(client, tenant) : nullptr;
  };
}

}  // namespace tarqo::updates::backends
