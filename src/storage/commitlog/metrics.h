// The metric families of the storage layer. The persistent-cache families are
// registered in the process-wide registry; the others are created in a
// registry of their own that is never exposed. Nothing updates them yet.
#pragma once

#include <vector>

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
class Registry;
template <class T>
class Family;
}  // namespace prometheus

namespace tarqo::commitlog {

struct Metrics {
  prometheus::Family<prometheus::Gauge>* persistentCacheObjects;
  prometheus::Family<prometheus::Gauge>* persistentCacheBytes;
  prometheus::Family<prometheus::Gauge>* persistentCacheMax;
  prometheus::Family<prometheus::Counter>* persistentCacheAccesses;  // label "tenant"
  prometheus::Family<prometheus::Counter>* persistentCacheHits;      // label "tenant"
  prometheus::Family<prometheus::Counter>* persistentCacheMisses;    // label "tenant"
  prometheus::Family<prometheus::Counter>* storageGcCommitsPurged;   // label "tenant"
  prometheus::Family<prometheus::Counter>* storageGcLogs;            // label "tenant"
  prometheus::Family<prometheus::Counter>* s3ReadTotal;
  prometheus::Family<prometheus::Counter>* s3ReadSuccessTotal;
  prometheus::Family<prometheus::Counter>* s3ReadFailureTotal;
  prometheus::Family<prometheus::Histogram>* s3ReadLatency;
  prometheus::Family<prometheus::Counter>* s3WriteTotal;
  prometheus::Family<prometheus::Counter>* s3WriteSuccessTotal;
  prometheus::Family<prometheus::Counter>* s3WriteFailureTotal;
  prometheus::Family<prometheus::Histogram>* s3WriteLatency;
  prometheus::Family<prometheus::Counter>* s3RemoveTotal;
  prometheus::Family<prometheus::Counter>* s3RemoveSuccessTotal;
  prometheus::Family<prometheus::Counter>* s3RemoveFailureTotal;
  prometheus::Family<prometheus::Histogram>* s3RemoveLatency;
  prometheus::Family<prometheus::Gauge>* objectCacheObjects;
  prometheus::Family<prometheus::Gauge>* objectCacheBytes;
  prometheus::Family<prometheus::Gauge>* objectCacheMaxBytes;
  prometheus::Family<prometheus::Counter>* objectCacheAccessTotal;
  prometheus::Family<prometheus::Counter>* objectCacheHitTotal;
  prometheus::Family<prometheus::Counter>* objectCacheMissTotal;
  // Holds the families created but not registered.
  prometheus::Registry* unexposed;
};

// The families, created on first use (start-up step 5 forces it).
const Metrics& StorageMetrics();
// The upper bounds of the latency histograms: 1, 2.5, 6.25, ... (11 of them).
const std::vector<double>& LatencyBuckets();

}  // namespace tarqo::commitlog
