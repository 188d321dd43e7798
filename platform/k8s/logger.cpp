/*
 * Keeps the process-wide logger behind one mutex and hands out shared ownership of it, so a logger
 * replaced by SetLogger lives until its last user lets go.
 */
#include "k8s/logger.h"

#include <mutex>

namespace kube {
namespace {

class Discard final : public Logger {
 public:
  bool Enabled(int) const override { return false; }
  void Info(int, std::string_view, const std::vector<tarqo::json::Json>&) const override {}
  void Error(const tarqo::Error&, std::string_view, const std::vector<tarqo::json::Json>&) const override {}
};

std::mutex& Mu() {
  // Never deleted, so the mutex stays usable by code that logs during static destruction.
  static auto* mu = new std::mutex;
  return *mu;
}
std::shared_ptr<const Logger>& Current() {
  static auto* l = new std::shared_ptr<const Logger>(std::make_shared<Discard>());
  return *l;
}

}  // namespace

void SetLogger(std::shared_ptr<const Logger> logger) {
  std::lock_guard lock(Mu());
  Current() = logger ? std::move(logger) : std::make_shared<Discard>();
}

std::shared_ptr<const Logger> GetLogger() {
  std::lock_guard lock(Mu());
  return Current();
}

}  // namespace kube
