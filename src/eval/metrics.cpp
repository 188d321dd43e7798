#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/registry.h>

#include "eval/evaluator.h"
#include "metrics/metrics.h"

namespace tarqo::eval {

void RegisterMetrics() {
  static const bool registered = [] {
    auto& r = metrics::Registry();
    prometheus::BuildCounter()
        .Name("eval_modules_cache_hits")
        .Help("Evaluation module parsing cache hits.")
        .Register(r);
    prometheus::BuildCounter()
        .Name("eval_modules_cache_misses")
        .Help("Evaluation module parsing cache misses.")
        .Register(r);
    return true;
  }();
  (void)registered;
}

}  // namespace tarqo::eval
