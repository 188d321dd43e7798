/*
 * Creates the two module-cache counter families on the first call and returns the same object
 * afterwards, so neither name is registered twice.
 */
#include "eval/metrics.h"

#include "metrics/metrics.h"

namespace tarqo::eval {

const ModulesCacheMetrics& RegisterMetrics() {
  static const ModulesCacheMetrics* m = [] {
    auto& r = metrics::Registry();
    auto* out = new ModulesCacheMetrics();
    out->hits = r.Counters("eval_modules_cache_hits", "Evaluation module parsing cache hits.");
    out->misses = r.Counters("eval_modules_cache_misses", "Evaluation module parsing cache misses.");
    return out;
  }();
  return *m;
}

}  // namespace tarqo::eval
