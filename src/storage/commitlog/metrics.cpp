/*
 * Builds the storage layer's metric families once, on the first call of StorageMetrics, and hands
 * out the same object from then on. Build splits the families over two registries: the
 * persistent-cache ones go to the process-wide registry, the rest to a private one kept in the
 * result. The three latency histograms take their bounds from LatencyBuckets, which is a separate
 * static and so can be called while Build is still running.
 */
#include "storage/commitlog/metrics.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include "metrics/metrics.h"

namespace tarqo::commitlog {

namespace {

// Put before the S3 and object-cache names only; the persistent_cache and storage_gc names go
// without it. As a global of this file it may not be built yet while other files' globals are, so
// StorageMetrics must not be called from their initialisers.
const std::string kPrefix = "tarqo_orrim_";

Metrics* Build() {
  auto* m = new Metrics();
  try {
    auto& shared = metrics::Registry();
    // Created for their shape only: the tool exposes no registry.
    m->unexposed = metrics::prom::NewRegistry();
    auto* own = m->unexposed;
    auto gauge = [](metrics::prom::Registry& r, const std::string& name, const char* help) {
      // A family without labels has its one gauge from the start.
      auto f = r.Gauges(name, help);
      f.Add({});
      return f;
    };
    // Adds no counter to the family, unlike the gauge helper; the cache and garbage-collection
    // families are split by tenant, and no tenant is known yet.
    auto counter = [](metrics::prom::Registry& r, const std::string& name, const char* help) {
      return r.Counters(name, help);
    };
    // Adds the one unlabelled histogram at once, since the bucket bounds are passed in at that
    // point.
    auto histogram = [](metrics::prom::Registry& r, const std::string& name, const char* help) {
      auto f = r.Histograms(name, help);
      metrics::prom::AddHistogram(f, {}, LatencyBuckets());
      return f;
    };
    m->persistentCacheObjects = gauge(shared, "persistent_cache_objects", "Persistent cache objects");
    m->persistentCacheBytes = gauge(shared, "persistent_cache_bytes", "Persistent cache bytes consumed");
    m->persistentCacheMax = gauge(shared, "persistent_cache_max", "Persistent cache max memory consumed");
    m->persistentCacheAccesses = counter(shared, "persistent_cache_accesses", "Persistent cache accesses");
    m->persistentCacheHits = counter(shared, "persistent_cache_hits", "Persistent cache hits");
    m->persistentCacheMisses = counter(shared, "persistent_cache_misses", "Persistent cache misses");
    // From here on the families go to the private registry, so collecting the shared one does not
    // show them.
    m->storageGcCommitsPurged = counter(*own, "storage_gc_commits_purged", "Storage commits garbage collected.");
    m->storageGcLogs = counter(*own, "storage_gc_logs", "Storage logs garbage collected.");
    m->s3ReadTotal = counter(*own, kPrefix + "commitlog_s3_read_total", "Commitlog S3 reads.");
    m->s3ReadSuccessTotal = counter(*own, kPrefix + "commitlog_s3_read_success_total", "Commitlog S3 read successes.");
    m->s3ReadFailureTotal = counter(*own, kPrefix + "commitlog_s3_read_failure_total", "Commitlog S3 read failures.");
    m->s3ReadLatency =
        histogram(*own, kPrefix + "commitlog_s3_read_latency_milliseconds", "Commitlog S3 read latencies.");
    m->s3WriteTotal = counter(*own, kPrefix + "commitlog_s3_write_total", "S3 writes.");
    m->s3WriteSuccessTotal = counter(*own, kPrefix + "commitlog_s3_write_success_total", "S3 write successes.");
    m->s3WriteFailureTotal = counter(*own, kPrefix + "commitlog_s3_write_failure_total", "S3 write failures.");
    m->s3WriteLatency = histogram(*own, kPrefix + "commitlog_s3_write_latency_milliseconds", "S3 write latencies.");
    m->s3RemoveTotal = counter(*own, kPrefix + "commitlog_s3_remove_total", "S3 removes.");
    m->s3RemoveSuccessTotal = counter(*own, kPrefix + "commitlog_s3_remove_success_total", "S3 remove successes.");
    m->s3RemoveFailureTotal = counter(*own, kPrefix + "commitlog_s3_remove_failure_total", "S3 remove failures.");
    m->s3RemoveLatency = histogram(*own, kPrefix + "commitlog_s3_remove_latency_milliseconds", "S3 remove latencies.");
    m->objectCacheObjects = gauge(*own, kPrefix + "commitlog_object_cache_objects", "Object cache objects.");
    m->objectCacheBytes = gauge(*own, kPrefix + "commitlog_object_cache_bytes", "Object cache bytes consumed.");
    m->objectCacheMaxBytes =
        gauge(*own, kPrefix + "commitlog_object_cache_max_bytes", "Object cache max memory (bytes) consumed.");
    m->objectCacheAccessTotal = counter(*own, kPrefix + "commitlog_object_cache_access_total", "Object cache accesses.");
    m->objectCacheHitTotal = counter(*own, kPrefix + "commitlog_object_cache_hit_total", "Object cache hits.");
    m->objectCacheMissTotal = counter(*own, kPrefix + "commitlog_object_cache_miss_total", "Object cache misses.");
  } catch (const std::bad_alloc&) {
    // This handler must come before the next one, which would otherwise catch bad_alloc as a
    // std::exception and exit with status 2.
    throw;  // the program's guard: "Error: out of memory", status 1
  } catch (const std::exception& e) {
    // A family that cannot be created ends the process, so callers of StorageMetrics need no error
    // path.
    std::fprintf(stderr, "%s\n", e.what());
    std::exit(2);
  }
  return m;
}

}  // namespace

// The language runs the static's initialiser once even when several threads arrive together. The
// object is never deleted, so references to it stay valid during process exit.
const Metrics& StorageMetrics() {
  static const Metrics* m = Build();
  return *m;
}

const std::vector<double>& LatencyBuckets() {
  static const auto* b = [] {
    auto* v = new std::vector<double>();
    double bound = 1;
    // The bound is multiplied after each push, so the list starts at 1 and goes 2.5, 6.25 and on
    // to 2.5^10, about 9536.74; in milliseconds the last bound is roughly nine and a half seconds.
    for (int i = 0; i < 11; i++, bound *= 2.5) v->push_back(bound);
    return v;
  }();
  return *b;
}

}  // namespace tarqo::commitlog
