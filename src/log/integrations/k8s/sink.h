// The logging sink given to the Kubernetes client layer: every message of
// that layer becomes an event of the logging facade, filtered by the level.
// A sink is never changed after it is made (except by Init).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "log/log.h"
#include "utils/context.h"
#include "utils/ferrors/error.h"

namespace tarqo::k8s {

class Sink {
 public:
  // A sink for the context, with initial call depth 1.
  static Sink New(const Context& ctx);

  void Init(int callDepth) { info_ = callDepth; }
  // Verbosity 0 is info, above 0 debug.
  bool Enabled(int level) const;
  void Info(int level, std::string_view msg, const std::vector<json::Json>& keysAndValues = {},
            log::SourceLoc loc = log::SourceLoc()) const;
  void Error(const ::tarqo::Error& err, std::string_view msg, const std::vector<json::Json>& keysAndValues = {},
             log::SourceLoc loc = log::SourceLoc()) const;
  Sink WithValues(const std::vector<json::Json>& keysAndValues) const;
  Sink WithName(std::string_view name) const;
  Sink WithCallDepth(int depth) const;

  const std::vector<std::string>& Names() const { return names_; }
  int CallDepth() const { return callDepth_ != 0 ? callDepth_ : info_; }

 private:
  Context ctx_;
  int info_ = 1;
  int callDepth_ = 0;
  std::vector<std::string> names_;
  std::vector<json::Json> keysAndValues_;
};

// The sink of the process, made on first use with a background context; the
// Kubernetes client layer takes it as its logger.
const Sink& ProcessSink();

}  // namespace tarqo::k8s
