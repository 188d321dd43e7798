// Change notifications: writers of a tenant's namespace announce the
// resources they are about to change, so that readers learn which resources
// moved. Backends register themselves by name at start-up; GetNotifier picks
// the one that UPDATES_BACKEND names.
//
//   auto n = updates::GetNotifier(ctx, tenant);       // once, by the owner
//   auto tx = n->Open(ctx, 300 * Second, {{"namespace/a"}, {}});
//   if (!tx.ok()) return tx.error();
//   ... write; on failure or no change: (*tx)->Cancel();
//   (*tx)->Close(ctx);                                 // on every way out
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apis/updates/v1/updates.h"
#include "utils/chan.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"
#include "utils/time.h"

namespace tarqo::updates {

using apis::updates::v1::ResourceVersion;
using apis::updates::v1::ResourceVersionInfo;
using apis::updates::v1::Update;

// One announcement, from Open to Close.
class Transaction {
 public:
  virtual ~Transaction() = default;
  // Marks the announcement as abandoned; nothing is sent now.
  virtual void Cancel() = 0;
  // Publishes the announced changes, or withdraws them after Cancel. Returns
  // at once: the work runs in a background task that keeps ctx's values but
  // not its deadline, and reports failures only to the log.
  virtual void Close(const Context& ctx) = 0;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Announces the update; timeout bounds the announcement.
  virtual Result<std::shared_ptr<Transaction>> Open(const Context& ctx, Duration timeout, const Update& update) = 0;
};

using Versions = std::map<std::string, ResourceVersion>;
using Changes = std::map<std::string, ResourceVersionInfo>;

class Waiter {
 public:
  virtual ~Waiter() = default;
  // The resources whose version differs from the one the caller knows.
  virtual Result<Changes> Wait(const Context& ctx, const Versions& known) = 0;
};

// Lists of changed resource names, until the watch ends.
using ChangeChannel = std::shared_ptr<Chan<std::vector<std::string>>>;

class Watcher {
 public:
  virtual ~Watcher() = default;
  // A channel of lists of changed names; it closes when ctx ends.
  virtual ChangeChannel Watch(const Context& ctx, const std::vector<std::string>& names) = 0;
};

// A backend's makers for a tenant; null when the backend cannot serve.
using NotifierFactory = std::function<std::shared_ptr<Notifier>(const Context& ctx, const std::string& tenant)>;
using WaiterFactory = std::function<std::shared_ptr<Waiter>(const Context& ctx, const std::string& tenant)>;
using WatcherFactory = std::function<std::shared_ptr<Watcher>(const Context& ctx, const std::string& tenant)>;

// The process-wide registries by backend name: written during start-up (and
// by tests), only read afterwards.
std::map<std::string, NotifierFactory>& NotifierFactories();
std::map<std::string, WaiterFactory>& WaiterFactories();
std::map<std::string, WatcherFactory>& WatcherFactories();

// The shared do-nothing notifier and transaction.
const std::shared_ptr<Notifier>& DummyNotifier();
const std::shared_ptr<Transaction>& DummyTransaction();

// "notifier is no longer valid": Open after UPDATES_BACKEND changed.
const Error& ErrNotifierNoLongerValid();

// The notifier of the backend that UPDATES_BACKEND names for ctx, guarded
// against a later change of the flag; the do-nothing notifier when no
// registered backend serves. Never fails.
std::shared_ptr<Notifier> GetNotifier(const Context& ctx, const std::string& tenant);

// Whether a program of this name registers the backends: not when it ends in ".test".
bool RegistersBackends(std::string_view programName);

}  // namespace tarqo::updates
