// The HTTP request metrics. Nothing in the tool observes them and the
// registry is never exposed; they are registered so that the process's
// registry holds the same families as the service's.
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/summary.h>

#include <cstdio>
#include <cstdlib>

#include "http/requests.h"
#include "metrics/metrics.h"

namespace tarqo::http {
namespace {

struct RequestFamilies {
  prometheus::Family<prometheus::Gauge>* inFlight = nullptr;
  prometheus::Family<prometheus::Counter>* statuses = nullptr;
  prometheus::Family<prometheus::Summary>* durations = nullptr;
};

RequestFamilies& Families() {
  static auto* f = [] {
    auto* fams = new RequestFamilies();
    try {
      auto& registry = metrics::Registry();
      fams->inFlight =
          &prometheus::BuildGauge().Name("tarqo_orrim_http_requests_in_flight").Help("HTTP requests active.").Register(
              registry);
      fams->statuses = &prometheus::BuildCounter()
                            .Name("tarqo_orrim_http_request_statuses")
                            .Help("HTTP request statuses.")
                            .Register(registry);
      fams->durations = &prometheus::BuildSummary()
                             .Name("tarqo_orrim_http_request_durations_milliseconds")
                             .Help("HTTP latency distributions.")
                             .Register(registry);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      std::exit(2);
    }
    return fams;
  }();
  return *f;
}

}  // namespace

void RegisterRequestMetrics() { (void)Families(); }

void AddRequestInFlight(const std::string& tenant, double delta) {
  Families().inFlight->Add({{"tenant", tenant}}).Increment(delta);
}

void ObserveRequest(const std::string& tenant, const std::string& method, const std::string& status,
                    const std::string& path, double milliseconds) {
  prometheus::Labels labels{{"tenant", tenant}, {"method", method}, {"status", status}, {"path", path}};
  Families().statuses->Add(labels).Increment();
  // The objectives are whole numbers: quantile 0.5 within 50, 0.9 within 10, 0.99 within 1.
  static const prometheus::Summary::Quantiles objectives{{0.5, 50}, {0.9, 10}, {0.99, 1}};
  Families().durations->Add(labels, objectives).Observe(milliseconds);
}

}  // namespace tarqo::http
