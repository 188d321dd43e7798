// The "web" change-notification backend on the key-value store: every
// resource name is a key of the bucket "updates/<tenant>" whose vector value
// holds a change counter. Open schedules the changes to happen when the
// announcement times out; Close performs them at once, naming the scheduled
// tasks, or cancels the tasks. Each try of a close ends after the
// announcement's timeout, when the tasks run anyway.
#pragma once

#include <memory>
#include <string>

#include "services/web/dstore/dstore.h"
#include "storage/updates/updates.h"

namespace tarqo::updates::backends {

std::shared_ptr<Notifier> NewWebNotifier(std::shared_ptr<dstore::Client> client, const std::string& tenant);
// The waiter keeps what it fetched: one Wait at a time per waiter.
std::shared_ptr<Waiter> NewWebWaiter(std::shared_ptr<dstore::Client> client, const std::string& tenant);
std::shared_ptr<Watcher> NewWebWatcher(std::shared_ptr<dstore::Client> client, const std::string& tenant);

}  // namespace tarqo::updates::backends
