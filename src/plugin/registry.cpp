/*
 * Keeps the registrations in one process-wide map behind a reader-writer lock, so lookups can run
 * side by side.
 */
#include <shared_mutex>

#include "plugin/plugin.h"

namespace tarqo::plugin {

namespace {

struct Registry {
  std::shared_mutex lock;
  std::map<std::string, registration> kinds;
};

Registry& TheRegistry() {
  // Created on first use and never destroyed, so it works during static initialization and at
  // exit.
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

void RegisterDatasource(const std::string& category, Factory factory, ConfigSpec spec) {
  Registry& r = TheRegistry();
  std::unique_lock held(r.lock);
  r.kinds[category] = registration{category, std::move(spec), std::move(factory)};
}

std::optional<registration> LookupDatasource(const std::string& category) {
  Registry& r = TheRegistry();
  std::shared_lock held(r.lock);
  auto it = r.kinds.find(category);
  if (it == r.kinds.end()) return std::nullopt;
  // Copied under the lock; a later replacement leaves it untouched.
  return it->second;
}

}  // namespace tarqo::plugin
