// Listing the policy roots of a tenant and creating, changing or deleting one
// root descriptor at a time. On a namespace transaction the change is written
// into the transaction; on a plain namespace the controller runs itself in a
// retried transaction. Every write is announced through the tenant's notifier.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "services/policies/v2/roots.h"
#include "storage/namespace2/fs/namespace.h"

namespace tarqo::policies {

// Given the current descriptor (all empty for a new root), gives the one to
// store, or none to delete the root. It may change what it is given.
using RootUpdater = std::function<Result<std::optional<Root>>(RootInfo* current)>;

class RootsController {
 public:
  virtual ~RootsController() = default;
  // The stored roots on the line of path (all for ""), by logical path.
  virtual Result<std::map<std::string, RootInfo>> List(const Context& ctx, const std::string& path) = 0;
  // Creates, changes or deletes the descriptor of the root at path. An
  // unchanged descriptor, or the deletion of a missing root, writes nothing.
  virtual Error Upsert(const Context& ctx, const std::string& path, const RootUpdater& updater) = 0;
};

// A controller over ns (a Transaction or a plain namespace), announcing
// through the notifier of ns's tenant.
std::shared_ptr<RootsController> NewRootsController(const Context& ctx, std::shared_ptr<fs::NamespaceReadWriter> ns);

}  // namespace tarqo::policies
