#include "lib/metrics/handler.h"

#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>

#include "platform/base/mutex.h"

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

// The last text rendered, shared by every scrape within the interval. One scrape renders at
// a time; the others meanwhile get the text before it.
class RenderCache {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RenderCache(std::chrono::milliseconds interval) : interval_(interval) {}

  // The cached text when fresh (or being renewed), else nullptr: the caller renders and Keeps.
  std::shared_ptr<const std::string> Fresh() {
    if (interval_.count() <= 0) return nullptr;
    MutexLock lock(mu_);
    if (text_ && (rendering_ || Clock::now() - at_ < interval_)) return text_;
    rendering_ = true;
    return nullptr;
  }
  void Keep(std::shared_ptr<const std::string> text) {
    if (interval_.count() <= 0) return;
    MutexLock lock(mu_);
    rendering_ = false;
    if (!text) return;
    text_ = std::move(text);
    at_ = Clock::now();
  }

 private:
  const std::chrono::milliseconds interval_;
  Mutex mu_;
  std::shared_ptr<const std::string> text_ GUARDED_BY(mu_);
  Clock::time_point at_ GUARDED_BY(mu_);
  bool rendering_ GUARDED_BY(mu_) = false;
};

// How long a rendered scrape is served again: far below any scrape interval, long enough that
// a flood of scrapes costs one render a second.
constexpr std::chrono::milliseconds kRenderInterval{1000};

}  // namespace

http::Handler HandlerFor(Registry& registry, std::chrono::milliseconds cache_for) {
  ScrapeMetrics m = BuildScrapeMetrics(registry);
  auto cache = std::make_shared<RenderCache>(cache_for);
  return http::Handler{"metrics.PromMetricsHandler", [&registry, m, cache](http::Context& c) {
                         // Only the text format is offered: every scraper accepts it, and it is
                         // never compressed.
                         if (auto text = cache->Fresh()) {
                           c.Data(200, kTextContentType, *text);
                           if (m.ok) m.ok->Increment();
                           return;
                         }
                         InFlight in_flight(m.in_flight);
                         auto gathered = registry.Gather();
                         if (!gathered.ok()) {
                           cache->Keep(nullptr);
                           c.Data(500, "text/plain; charset=utf-8", gathered.error().text);
                           if (m.failed) m.failed->Increment();
                           return;
                         }
                         auto text = std::make_shared<const std::string>(ExpositionText(*gathered));
                         cache->Keep(text);
                         c.Data(200, kTextContentType, *text);
                         if (m.ok) m.ok->Increment();
                       }};
}

http::Handler PromMetricsHandler() { return HandlerFor(Default(), kRenderInterval); }

}  // namespace varnholt::metrics
