// The HTTP request metrics. Nothing in the tool observes them and the
// registry is never exposed; they are registered so that the process's
// registry holds the same families as the service's.
#include <cstdio>
#include <cstdlib>
#include <new>

#include "http/requests.h"
#include "metrics/metrics.h"

namespace tarqo::http {
namespace {

struct RequestFamilies {
  metrics::prom::Family<metrics::prom::Gauge> inFlight;
  metrics::prom::Family<metrics::prom::Counter> statuses;
  metrics::prom::Family<metrics::prom::Summary> durations;
};

RequestFamilies& Families() {
  static auto* f = [] {
    auto* fams = new RequestFamilies();
    try {
      auto& registry = metrics::Registry();
      fams->inFlight = registry.Gauges("tarqo_orrim_http_requests_in_flight", "HTTP requests active.");
      fams->statuses = registry.Counters("tarqo_orrim_http_request_statuses", "HTTP request statuses.");
      fams->durations =
          registry.Summaries("tarqo_orrim_http_request_durations_milliseconds", "HTTP latency distributions.");
    } catch (const std::bad_alloc&) {
      throw;  // the program's guard: "Error: out of memory", status 1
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
  Families().inFlight.Add({{"tenant", tenant}}).Increment(delta);
}

void ObserveRequest(const std::string& tenant, const std::string& method, const std::string& status,
                    const std::string& path, double milliseconds) {
  metrics::prom::Labels labels{{"tenant", tenant}, {"method", method}, {"status", status}, {"path", path}};
  Families().statuses.Add(labels).Increment();
  // The objectives are whole numbers: quantile 0.5 within 50, 0.9 within 10, 0.99 within 1.
  static const metrics::prom::Summary::Quantiles objectives{{0.5, 50}, {0.9, 10}, {0.99, 1}};
  metrics::prom::AddSummary(Families().durations, labels, objectives).Observe(milliseconds);
}

}  // namespace tarqo::http
