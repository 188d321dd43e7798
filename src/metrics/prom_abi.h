// The plain-C table of functions through which the metrics component reaches
// the registry module (src/metrics/prom). The module is the one piece of the
// process that links prometheus-cpp; it is opened on the first use of a
// registry, so that commands that never touch metrics do not load it.
#pragma once

#include <stddef.h>

extern "C" {

enum TarqoPromKind { kTarqoPromGauge = 0, kTarqoPromCounter = 1, kTarqoPromSummary = 2, kTarqoPromHistogram = 3 };

struct TarqoPromLabel {
  const char* name;
  const char* value;
};

// One metric of a family, as collected.
struct TarqoPromSample {
  const TarqoPromLabel* labels;
  size_t numLabels;
  double value;         // gauges and counters
  double sampleSum;     // summaries and histograms
  unsigned long long sampleCount;
};

typedef void (*TarqoPromFamilyFn)(void* ctx, const char* name, const char* help, int kind);
typedef void (*TarqoPromSampleFn)(void* ctx, const TarqoPromSample* sample);

// Handles are opaque; none is ever freed. A call that fails returns null and
// points *err at the reason (valid until the thread's next call).
struct TarqoPromApi {
  int abiVersion;
  void* (*newRegistry)(void);
  void* (*addFamily)(void* registry, int kind, const char* name, const char* help, const char** err);
  // params: the quantiles as (quantile, error) pairs of a summary, or the
  // bucket bounds of a histogram; maxAgeSeconds: a summary's window, 0 for
  // the default.
  void* (*addMetric)(void* family, int kind, const TarqoPromLabel* labels, size_t numLabels, const double* params,
                     size_t numParams, double maxAgeSeconds, const char** err);
  // A gauge outside every registry.
  void* (*newGauge)(void);
  void (*gaugeSet)(void* gauge, double v);
  void (*gaugeAdd)(void* gauge, double v);
  void (*counterAdd)(void* counter, double v);
  void (*observe)(void* metric, int kind, double v);
  double (*value)(void* metric, int kind);
  void (*collect)(void* registry, void* ctx, TarqoPromFamilyFn family, TarqoPromSampleFn sample);
};

#define TARQO_PROM_ABI_VERSION 1

// The reason a call gives when it ran out of memory, so that the caller can
// tell lack of memory from a refused registration.
#define TARQO_PROM_OUT_OF_MEMORY "out of memory"

// The module's one exported symbol.
typedef const TarqoPromApi* (*TarqoPromApiFn)(void);
}
