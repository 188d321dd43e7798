// The registry module: the plain-C table of prom_abi.h over prometheus-cpp.
// Nothing here throws past the table: failures come back as texts.
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/summary.h>

#include <chrono>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "metrics/prom_abi.h"

namespace {

// Holds the text of the last failure on this thread. The pointer handed out stays valid until the
// next failure on the same thread, so callers must read or copy it before then, and must not free
// it.
thread_local std::string lastError;

const char* Fail(const std::exception& e) {
  lastError = e.what();
  return lastError.c_str();
}

// Names and values must end in a zero byte. When a name occurs twice, the last value wins.
prometheus::Labels ToLabels(const TarqoPromLabel* labels, size_t n) {
  prometheus::Labels out;
  for (size_t i = 0; i < n; i++) out[labels[i].name] = labels[i].value;
  return out;
}

// The table has no call to free a registry, so it stays until the process ends.
void* NewRegistry() { return new prometheus::Registry(); }

// Returns the family's address, which the registry owns, or null with *err set; *err is untouched
// on success. The pointer carries no type, so the caller must keep the kind and pass the same one
// to AddMetric. Running out of memory is reported by a constant text, as copying the message could
// need memory again.
void* AddFamily(void* registry, int kind, const char* name, const char* help, const char** err) {
  auto& r = *static_cast<prometheus::Registry*>(registry);
  try {
    switch (kind) {
      case kTarqoPromGauge:
        return &prometheus::BuildGauge().Name(name).Help(help).Register(r);
      case kTarqoPromCounter:
        return &prometheus::BuildCounter().Name(name).Help(help).Register(r);
      case kTarqoPromSummary:
        return &prometheus::BuildSummary().Name(name).Help(help).Register(r);
      case kTarqoPromHistogram:
        return &prometheus::BuildHistogram().Name(name).Help(help).Register(r);
    }
    *err = "unknown metric kind";
  } catch (const std::bad_alloc&) {
    *err = TARQO_PROM_OUT_OF_MEMORY;
  } catch (const std::exception& e) {
    *err = Fail(e);
  }
  return nullptr;
}

// The meaning of params depends on the kind: quantile and error pairs for a summary, bucket bounds
// for a histogram, unused for the others. maxAgeSeconds counts for summaries only.
void* AddMetric(void* family, int kind, const TarqoPromLabel* labels, size_t numLabels, const double* params,
                size_t numParams, double maxAgeSeconds, const char** err) {
  prometheus::Labels l = ToLabels(labels, numLabels);
  try {
    switch (kind) {
      case kTarqoPromGauge:
        return &static_cast<prometheus::Family<prometheus::Gauge>*>(family)->Add(l);
      case kTarqoPromCounter:
        return &static_cast<prometheus::Family<prometheus::Counter>*>(family)->Add(l);
      case kTarqoPromSummary: {
        prometheus::Summary::Quantiles q;
        // {0.5, 0.05, 0.9, 0.01} gives two quantiles; a last value without a partner is dropped.
        for (size_t i = 0; i + 1 < numParams; i += 2) q.emplace_back(params[i], params[i + 1]);
        auto* f = static_cast<prometheus::Family<prometheus::Summary>*>(family);
        // Zero or less leaves the age window at the library's default.
        if (maxAgeSeconds > 0) {
          auto age = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(maxAgeSeconds));
          return &f->Add(l, q, age);
        }
        return &f->Add(l, q);
      }
      case kTarqoPromHistogram: {
        // The bounds must be in ascending order.
        prometheus::Histogram::BucketBoundaries b(params, params + numParams);
        return &static_cast<prometheus::Family<prometheus::Histogram>*>(family)->Add(l, b);
      }
    }
    *err = "unknown metric kind";
  } catch (const std::bad_alloc&) {
    *err = TARQO_PROM_OUT_OF_MEMORY;
  } catch (const std::exception& e) {
    *err = Fail(e);
  }
  return nullptr;
}

// Belongs to no registry, so Collect does not report it.
void* NewGauge() { return new prometheus::Gauge(); }
// In this and the calls below, the cast is unchecked: the pointer must come from a metric of the
// matching kind.
void GaugeSet(void* g, double v) { static_cast<prometheus::Gauge*>(g)->Set(v); }
void GaugeAdd(void* g, double v) { static_cast<prometheus::Gauge*>(g)->Increment(v); }
void CounterAdd(void* c, double v) { static_cast<prometheus::Counter*>(c)->Increment(v); }

// Other kinds are ignored.
void Observe(void* m, int kind, double v) {
  if (kind == kTarqoPromSummary) static_cast<prometheus::Summary*>(m)->Observe(v);
  if (kind == kTarqoPromHistogram) static_cast<prometheus::Histogram*>(m)->Observe(v);
}

double Value(void* m, int kind) {
  if (kind == kTarqoPromGauge) return static_cast<prometheus::Gauge*>(m)->Value();
  if (kind == kTarqoPromCounter) return static_cast<prometheus::Counter*>(m)->Value();
  // Summaries and histograms have no single value, so they read as 0.
  return 0;
}

int KindOf(prometheus::MetricType t) {
  switch (t) {
    case prometheus::MetricType::Counter:
      return kTarqoPromCounter;
    case prometheus::MetricType::Summary:
      return kTarqoPromSummary;
    case prometheus::MetricType::Histogram:
      return kTarqoPromHistogram;
    // Any type outside the table's four kinds is passed on as a gauge.
    default:
      return kTarqoPromGauge;
  }
}

// Calls family once, then sample for each of its metrics. A sample does not name its family, so
// the receiver has to remember the last one through ctx. All pointers passed are valid only during
// the callback.
void Collect(void* registry, void* ctx, TarqoPromFamilyFn family, TarqoPromSampleFn sample) {
  for (const auto& fam : static_cast<prometheus::Registry*>(registry)->Collect()) {
    int kind = KindOf(fam.type);
    family(ctx, fam.name.c_str(), fam.help.c_str(), kind);
    for (const auto& m : fam.metric) {
      std::vector<TarqoPromLabel> labels;
      for (const auto& l : m.label) labels.push_back({l.name.c_str(), l.value.c_str()});
      // Fields that do not apply to the kind stay 0; quantiles and buckets are not passed on.
      TarqoPromSample s{labels.data(), labels.size(), 0, 0, 0};
      if (kind == kTarqoPromGauge) s.value = m.gauge.value;
      if (kind == kTarqoPromCounter) s.value = m.counter.value;
      if (kind == kTarqoPromSummary) {
        s.sampleSum = m.summary.sample_sum;
        s.sampleCount = m.summary.sample_count;
      }
      if (kind == kTarqoPromHistogram) {
        s.sampleSum = m.histogram.sample_sum;
        s.sampleCount = m.histogram.sample_count;
      }
      sample(ctx, &s);
    }
  }
}

// Filled by position, so the order must match the members of TarqoPromApi.
const TarqoPromApi kApi = {
    TARQO_PROM_ABI_VERSION, NewRegistry, AddFamily, AddMetric, NewGauge, GaugeSet, GaugeAdd, CounterAdd,
    Observe,                Value,       Collect,
};

}  // namespace

// C linkage keeps the symbol name unmangled for a lookup by name, and default visibility exports
// it even when the module is built with hidden symbols.
extern "C" __attribute__((visibility("default"))) const TarqoPromApi* tarqo_metrics_prom_api() { return &kApi; }
