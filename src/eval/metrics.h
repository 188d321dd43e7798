// The evaluation component's metrics.
#pragma once

namespace prometheus {
class Counter;
template <typename T>
class Family;
}  // namespace prometheus

namespace tarqo::eval {

struct ModulesCacheMetrics {
  prometheus::Family<prometheus::Counter>* hits = nullptr;
  prometheus::Family<prometheus::Counter>* misses = nullptr;
};

// Registers the module-cache counters "eval_modules_cache_hits" and
// "eval_modules_cache_misses" (label "tenant") in the process-wide registry,
// once. The compiler does not count into them.
const ModulesCacheMetrics& RegisterMetrics();

}  // namespace tarqo::eval
