/*
 * Serves a registry as text over HTTP and keeps scrape counts in that same registry. The metrics
 * are registered once, when the handler is made, and the handler carries copies of the pointers to
 * them. Since the gauge rises before gathering and the counters after the answer, a scrape sees
 * itself in flight but not yet in the request total.
 */
#include "lib/metrics/handler.h"

#include <exception>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>

namespace varnholt::metrics {
namespace {

struct ScrapeMetrics {
  prometheus::Counter* ok = nullptr;
  prometheus::Counter* failed = nullptr;
  prometheus::Gauge* in_flight = nullptr;
};

// Pointers are filled in one by one, so an exception midway leaves the later ones null. This is
// why each use tests its own pointer.
ScrapeMetrics BuildScrapeMetrics(Registry& registry) {
  ScrapeMetrics m;
  try {
    auto& requests = prometheus::BuildCounter()
                         .Name("promhttp_metric_handler_requests_total")
                         .Help("Total number of scrapes by HTTP status code.")
                         .Register(registry.Families());
    m.ok = &requests.Add({{"code", "200"}});
    m.failed = &requests.Add({{"code", "500"}});
    // Nothing here increments this series; adding it makes code 503 appear with value 0.
    requests.Add({{"code", "503"}});
    m.in_flight = &prometheus::BuildGauge()
                       .Name("promhttp_metric_handler_requests_in_flight")
                       .Help("Current number of scrapes being served.")
                       .Register(registry.Families())
                       .Add({});
  } catch (const std::exception&) {
    // A name already taken by another kind of metric: serve the scrapes uncounted.
  }
  return m;
}

// Ties the gauge to a scope, so that it falls again on either return or on an exception. A copy
// would decrement twice, hence the deleted operations.
class InFlight {
 public:
  explicit InFlight(prometheus::Gauge* g) : g_(g) {
    if (g_) g_->Increment();
  }
  ~InFlight() {
    if (g_) g_->Decrement();
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  prometheus::Gauge* g_;
};

}  // namespace

http::Handler HandlerFor(Registry& registry) {
  ScrapeMetrics m = BuildScrapeMetrics(registry);
  return http::Handler{"metrics.PromMetricsHandler", [&registry, m](http::Context& c) {
                         InFlight in_flight(m.in_flight);
                         auto gathered = registry.Gather();
                         if (!gathered.ok()) {
                           c.Data(500, "text/plain; charset=utf-8", gathered.error().text);
                           if (m.failed) m.failed->Increment();
                           return;
                         }
                         // Only the text format is offered: every scraper accepts it, and it is
                         // never compressed.
                         c.Data(200, kTextContentType, ExpositionText(*gathered));
                         if (m.ok) m.ok->Increment();
                       }};
}

http::Handler PromMetricsHandler() { return HandlerFor(Default()); }

}  // namespace varnholt::metrics
