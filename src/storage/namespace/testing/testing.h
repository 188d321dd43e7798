// A test double of the legacy namespace over a commit-log registry (a
// MockRegistry as a rule). Its catalog is the JSON resource "catalog" of the
// log "sys/catalog": {path: {"log": name, "type": type}}. It answers LookupN,
// Log, Lookup, CatalogWithTypes, Revision, Registry and Tenant; the other
// operations fail with "not implemented" or give nothing.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <string>

#include "storage/commitlog/mocks/mock_registry.h"
#include "storage/namespace/namespace.h"

namespace tarqo::ns::testing {

struct Entry {
  std::string type;                            // "policy", "data", "system", ...
  std::map<std::string, std::any> resources;   // resource name -> value, as MockRegistry::Populate takes them
};

// Appends one entry per path to the log named after the path (escaped), and
// the catalog listing them, keeping the catalog log's other resources (such
// as the versioned index "index.v1").
Error Populate(const Context& ctx, commitlog::mocks::MockRegistry& registry, const std::string& tenant,
               const std::map<std::string, Entry>& entries);

// The tenant's namespace at the head as it is now: the catalog and every log
// it lists are read at their current entries and stay there.
Result<std::shared_ptr<Namespace>> NewNamespace(const Context& ctx, std::shared_ptr<commitlog::Registry> registry,
                                                const std::string& tenant);

}  // namespace tarqo::ns::testing
