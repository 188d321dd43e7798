// Metrics registries: families of gauges, counters, summaries and histograms
// with labels, as the service's components register them. The registry code
// lives in a module of its own (src/metrics/prom), opened on the first call
// here: a command that never registers or updates a metric never loads it.
// Every handle lives as long as the process.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tarqo::metrics::prom {

using Labels = std::map<std::string, std::string>;

class Gauge {
 public:
  Gauge() = default;
  explicit Gauge(void* h) : h_(h) {}
  void Set(double v);
  void Increment(double v = 1);
  void Decrement(double v = 1) { Increment(-v); }
  double Value() const;
  explicit operator bool() const { return h_ != nullptr; }

 private:
  void* h_ = nullptr;
};

class Counter {
 public:
  Counter() = default;
  explicit Counter(void* h) : h_(h) {}
  void Increment(double v = 1);
  double Value() const;
  explicit operator bool() const { return h_ != nullptr; }

 private:
  void* h_ = nullptr;
};

class Summary {
 public:
  // (quantile, allowed error) pairs.
  using Quantiles = std::vector<std::pair<double, double>>;
  Summary() = default;
  explicit Summary(void* h) : h_(h) {}
  void Observe(double v);
  explicit operator bool() const { return h_ != nullptr; }

 private:
  void* h_ = nullptr;
};

class Histogram {
 public:
  using BucketBoundaries = std::vector<double>;
  Histogram() = default;
  explicit Histogram(void* h) : h_(h) {}
  void Observe(double v);
  explicit operator bool() const { return h_ != nullptr; }

 private:
  void* h_ = nullptr;
};

// What Collect gives, one record per family and per labelled metric.
struct LabelPair {
  std::string name;
  std::string value;
};
struct ClientMetric {
  std::vector<LabelPair> label;
  struct {
    double value = 0;
  } gauge, counter;
  struct {
    uint64_t sample_count = 0;
    double sample_sum = 0;
  } summary, histogram;
};
enum class MetricType { Gauge, Counter, Summary, Histogram };
struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::Gauge;
  std::vector<ClientMetric> metric;
};

// A family of metrics of one kind under one name. Add gives the metric of
// those labels, made on first use. A label set the registry refuses (a bad
// label name) throws std::invalid_argument, as registration does.
template <class M>
class Family {
 public:
  Family() = default;
  explicit Family(void* h) : h_(h) {}
  M Add(const Labels& labels) const;
  explicit operator bool() const { return h_ != nullptr; }
  void* Handle() const { return h_; }

 private:
  void* h_ = nullptr;
};

template <>
Gauge Family<Gauge>::Add(const Labels& labels) const;
template <>
Counter Family<Counter>::Add(const Labels& labels) const;

// Summaries and histograms take their shape with their labels.
Summary AddSummary(const Family<Summary>& f, const Labels& labels, const Summary::Quantiles& q,
                   double maxAgeSeconds = 0);
Histogram AddHistogram(const Family<Histogram>& f, const Labels& labels, const Histogram::BucketBoundaries& b);

class Registry {
 public:
  explicit Registry(void* h) : h_(h) {}
  // beforeCollect runs at the start of every Collect.
  Registry(void* h, void (*beforeCollect)()) : h_(h), beforeCollect_(beforeCollect) {}
  // Throws std::invalid_argument when the name or help is refused, or the
  // name is taken by another kind.
  Family<Gauge> Gauges(const std::string& name, const std::string& help);
  Family<Counter> Counters(const std::string& name, const std::string& help);
  Family<Summary> Summaries(const std::string& name, const std::string& help);
  Family<Histogram> Histograms(const std::string& name, const std::string& help);
  std::vector<MetricFamily> Collect() const;

 private:
  void* h_;
  void (*beforeCollect_)() = nullptr;
};

// A registry of its own, for metrics that nothing collects.
Registry* NewRegistry(void (*beforeCollect)() = nullptr);
// A gauge in no registry: it still holds its value.
Gauge NewGauge();

// The registry module from the first of the paths that loads. When none
// does, the process ends as on any error of the tool: "Error: cannot load
// the metrics registry module: " with what each path gave, and status 1.
void* OpenModule(const std::vector<std::string>& paths);

}  // namespace tarqo::metrics::prom
