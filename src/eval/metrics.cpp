#include "eval/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/registry.h>

#include "metrics/metrics.h"

namespace tarqo::eval {

const ModulesCacheMetrics& RegisterMetrics() {
  static const ModulesCacheMetrics* m = [] {
    auto& r = metrics::Registry();
    auto* out = new ModulesCacheMetrics();
    out->hits = &prometheus::BuildCounter().Name("eval_modules_cache_hits").Help("Evaluation module parsing cache hits.").Register(r);
    out->misses =
        &prometheus::BuildCounter().Name("eval_modules_cache_misses").Help("Evaluation module parsing cache misses.").Register(r);
    return out;
  }();
  return *m;
}

}  // namespace tarqo::eval
