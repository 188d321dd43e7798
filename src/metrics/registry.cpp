#include "metrics/registry.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "metrics/prom_abi.h"

namespace tarqo::metrics::prom {
namespace {

constexpr const char* kModule = "libtarqo_metrics_prom.so";

// The places of the module: beside the executable, else in the build tree
// (test programs live in the tree's subdirectories).
std::vector<std::string> ModulePaths() {
  std::vector<std::string> paths;
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    std::string path(exe, static_cast<size_t>(n));
    paths.push_back(path.substr(0, path.rfind('/') + 1) + kModule);
  }
#ifdef TARQO_METRICS_MODULE_DIR
  paths.push_back(TARQO_METRICS_MODULE_DIR "/libtarqo_metrics_prom.so");
#endif
  return paths;
}

// Ends the process as every error of the tool does.
[[noreturn]] void Unavailable(const std::string& why) {
  std::fprintf(stderr, "Error: cannot load the metrics registry module: %s\n", why.c_str());
  std::exit(1);
}

const TarqoPromApi& Api() {
  static const TarqoPromApi* api = [] {
    void* h = OpenModule(ModulePaths());
    auto fn = reinterpret_cast<TarqoPromApiFn>(dlsym(h, "tarqo_metrics_prom_api"));
    const TarqoPromApi* a = fn ? fn() : nullptr;
    if (!a || a->abiVersion != TARQO_PROM_ABI_VERSION) Unavailable(std::string(kModule) + " is of another build");
    return a;
  }();
  return *api;
}

std::vector<TarqoPromLabel> ToC(const Labels& labels) {
  std::vector<TarqoPromLabel> out;
  out.reserve(labels.size());
  for (const auto& [k, v] : labels) out.push_back({k.c_str(), v.c_str()});
  return out;
}

void* Checked(void* h, const char* err) {
  // Lack of memory stays what it is, for the program's guard to report.
  if (!h && err && std::strcmp(err, TARQO_PROM_OUT_OF_MEMORY) == 0) throw std::bad_alloc();
  if (!h) throw std::invalid_argument(err ? err : "metric refused");
  return h;
}

void* AddMetric(void* family, int kind, const Labels& labels, const std::vector<double>& params, double maxAge) {
  auto l = ToC(labels);
  const char* err = nullptr;
  return Checked(Api().addMetric(family, kind, l.data(), l.size(), params.data(), params.size(), maxAge, &err), err);
}

void* AddFamily(void* registry, int kind, const std::string& name, const std::string& help) {
  const char* err = nullptr;
  return Checked(Api().addFamily(registry, kind, name.c_str(), help.c_str(), &err), err);
}

}  // namespace

void* OpenModule(const std::vector<std::string>& paths) {
  std::string tried;
  for (const std::string& path : paths) {
    if (void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
    tried += tried.empty() ? "" : "; ";
    tried += dlerror();
  }
  Unavailable(tried);
}

void Gauge::Set(double v) { Api().gaugeSet(h_, v); }
void Gauge::Increment(double v) { Api().gaugeAdd(h_, v); }
double Gauge::Value() const { return Api().value(h_, kTarqoPromGauge); }
void Counter::Increment(double v) { Api().counterAdd(h_, v); }
double Counter::Value() const { return Api().value(h_, kTarqoPromCounter); }
void Summary::Observe(double v) { Api().observe(h_, kTarqoPromSummary, v); }
void Histogram::Observe(double v) { Api().observe(h_, kTarqoPromHistogram, v); }

template <>
Gauge Family<Gauge>::Add(const Labels& labels) const {
  return Gauge(AddMetric(h_, kTarqoPromGauge, labels, {}, 0));
}

template <>
Counter Family<Counter>::Add(const Labels& labels) const {
  return Counter(AddMetric(h_, kTarqoPromCounter, labels, {}, 0));
}

Summary AddSummary(const Family<Summary>& f, const Labels& labels, const Summary::Quantiles& q, double maxAgeSeconds) {
  std::vector<double> params;
  for (const auto& [quantile, error] : q) {
    params.push_back(quantile);
    params.push_back(error);
  }
  return Summary(AddMetric(f.Handle(), kTarqoPromSummary, labels, params, maxAgeSeconds));
}

Histogram AddHistogram(const Family<Histogram>& f, const Labels& labels, const Histogram::BucketBoundaries& b) {
  return Histogram(AddMetric(f.Handle(), kTarqoPromHistogram, labels, b, 0));
}

Family<Gauge> Registry::Gauges(const std::string& name, const std::string& help) {
  return Family<Gauge>(AddFamily(h_, kTarqoPromGauge, name, help));
}
Family<Counter> Registry::Counters(const std::string& name, const std::string& help) {
  return Family<Counter>(AddFamily(h_, kTarqoPromCounter, name, help));
}
Family<Summary> Registry::Summaries(const std::string& name, const std::string& help) {
  return Family<Summary>(AddFamily(h_, kTarqoPromSummary, name, help));
}
Family<Histogram> Registry::Histograms(const std::string& name, const std::string& help) {
  return Family<Histogram>(AddFamily(h_, kTarqoPromHistogram, name, help));
}

std::vector<MetricFamily> Registry::Collect() const {
  if (beforeCollect_) beforeCollect_();
  std::vector<MetricFamily> out;
  TarqoPromFamilyFn family = [](void* ctx, const char* name, const char* help, int kind) {
    static_cast<std::vector<MetricFamily>*>(ctx)->push_back({name, help, static_cast<MetricType>(kind), {}});
  };
  TarqoPromSampleFn sample = [](void* ctx, const TarqoPromSample* s) {
    ClientMetric m;
    for (size_t i = 0; i < s->numLabels; i++) m.label.push_back({s->labels[i].name, s->labels[i].value});
    m.gauge.value = m.counter.value = s->value;
    m.summary.sample_count = m.histogram.sample_count = s->sampleCount;
    m.summary.sample_sum = m.histogram.sample_sum = s->sampleSum;
    static_cast<std::vector<MetricFamily>*>(ctx)->back().metric.push_back(std::move(m));
  };
  Api().collect(h_, &out, family, sample);
  return out;
}

Registry* NewRegistry(void (*beforeCollect)()) { return new Registry(Api().newRegistry(), beforeCollect); }

Gauge NewGauge() { return Gauge(Api().newGauge()); }

}  // namespace tarqo::metrics::prom
