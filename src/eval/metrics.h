// The evaluation component's metrics.
#pragma once

#include "metrics/registry.h"

namespace tarqo::eval {

struct ModulesCacheMetrics {
  metrics::prom::Family<metrics::prom::Counter> hits;
  metrics::prom::Family<metrics::prom::Counter> misses;
};

// Registers the module-cache counters "eval_modules_cache_hits" and
// "eval_modules_cache_misses" (label "tenant") in the process-wide registry,
// once. The compiler does not count into them.
const ModulesCacheMetrics& RegisterMetrics();

}  // namespace tarqo::eval
