// Logging of the Kubernetes client layer. The layer writes through one
// process-wide Logger that the program installs at start-up; until then
// nothing is written.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "utils/ferrors/error.h"

namespace kube {

class Logger {
 public:
  virtual ~Logger() = default;
  // Verbosity 0 is informational, higher levels are more detailed.
  virtual bool Enabled(int level) const = 0;
  // keysAndValues alternate: a text key, then its value.
  virtual void Info(int level, std::string_view msg, const std::vector<tarqo::json::Json>& keysAndValues) const = 0;
  virtual void Error(const tarqo::Error& err, std::string_view msg,
                     const std::vector<tarqo::json::Json>& keysAndValues) const = 0;
};

// Replaces the process-wide logger; null discards everything.
void SetLogger(std::shared_ptr<const Logger> logger);
std::shared_ptr<const Logger> GetLogger();

}  // namespace kube
