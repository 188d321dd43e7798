// The metric families of the storage layer. The persistent-cache families are
// registered in the process-wide registry; the others are created in a
// registry of their own that is never exposed. Nothing updates them yet.
#pragma once

#include <vector>

#include "metrics/registry.h"

namespace tarqo::commitlog {

struct Metrics {
  metrics::prom::Family<metrics::prom::Gauge> persistentCacheObjects;
  metrics::prom::Family<metrics::prom::Gauge> persistentCacheBytes;
  metrics::prom::Family<metrics::prom::Gauge> persistentCacheMax;
  metrics::prom::Family<metrics::prom::Counter> persistentCacheAccesses;  // label "tenant"
  metrics::prom::Family<metrics::prom::Counter> persistentCacheHits;      // label "tenant"
  metrics::prom::Family<metrics::prom::Counter> persistentCacheMisses;    // label "tenant"
  metrics::prom::Family<metrics::prom::Counter> storageGcCommitsPurged;   // label "tenant"
  metrics::prom::Family<metrics::prom::Counter> storageGcLogs;            // label "tenant"
  metrics::prom::Family<metrics::prom::Counter> s3ReadTotal;
  metrics::prom::Family<metrics::prom::Counter> s3ReadSuccessTotal;
  metrics::prom::Family<metrics::prom::Counter> s3ReadFailureTotal;
  metrics::prom::Family<metrics::prom::Histogram> s3ReadLatency;
  metrics::prom::Family<metrics::prom::Counter> s3WriteTotal;
  metrics::prom::Family<metrics::prom::Counter> s3WriteSuccessTotal;
  metrics::prom::Family<metrics::prom::Counter> s3WriteFailureTotal;
  metrics::prom::Family<metrics::prom::Histogram> s3WriteLatency;
  metrics::prom::Family<metrics::prom::Counter> s3RemoveTotal;
  metrics::prom::Family<metrics::prom::Counter> s3RemoveSuccessTotal;
  metrics::prom::Family<metrics::prom::Counter> s3RemoveFailureTotal;
  metrics::prom::Family<metrics::prom::Histogram> s3RemoveLatency;
  metrics::prom::Family<metrics::prom::Gauge> objectCacheObjects;
  metrics::prom::Family<metrics::prom::Gauge> objectCacheBytes;
  metrics::prom::Family<metrics::prom::Gauge> objectCacheMaxBytes;
  metrics::prom::Family<metrics::prom::Counter> objectCacheAccessTotal;
  metrics::prom::Family<metrics::prom::Counter> objectCacheHitTotal;
  metrics::prom::Family<metrics::prom::Counter> objectCacheMissTotal;
  // Holds the families created but not registered.
  metrics::prom::Registry* unexposed;
};

// The families, created on first use (start-up step 5 forces it).
const Metrics& StorageMetrics();
// The upper bounds of the latency histograms: 1, 2.5, 6.25, ... (11 of them).
const std::vector<double>& LatencyBuckets();

}  // namespace tarqo::commitlog
