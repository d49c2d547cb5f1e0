// Request metrics and the concurrency limit: a middleware that counts and times every routed
// request under its route's path template and answers 429 while the in-flight limit is
// reached (routes whose template contains "/metrics", and "/readyz", are never limited).
//
// Metrics (namespace "varnholt"): varnholt_requests_total{code,method,handler,host,path,
// sub_system}, varnholt_request_duration{method,path,sub_system} (seconds),
// varnholt_concurrency and varnholt_peak_concurrency.
//
// The client chooses the Host header and the method, so their label values come from bounded
// sets (BoundedLabel): "host" is one of Hosts when that list is set, else one of the first 16
// distinct hosts seen (each cut to 64 bytes), anything else "other"; "method" is a standard
// method, else one of the first 16 others seen (cut the same way), else "other".
//
// Thread safety: the middleware runs on any number of request threads at once; PathMap and
// Ignored carry their own reader/writer locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>

#include "lib/metrics/registry.h"
#include "lib/metrics/reqmetrics/concurrency.h"
#include "lib/metrics/reqmetrics/label_set.h"
#include "lib/metrics/reqmetrics/series_cache.h"
#include "platform/base/error.h"
#include "platform/base/mutex.h"
#include "platform/http/context.h"
#include "platform/http/router.h"

namespace varnholt::reqmetrics {

inline constexpr std::string_view kNamespace = "varnholt";

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Handler name to path template, absent until the first request fills it.
struct pmap {
  mutable SharedMutex mu;
  std::optional<std::unordered_map<std::string, std::shared_ptr<const std::string>, TextHash,
                                   std::equal_to<>>>
      m GUARDED_BY(mu);
};

// A set of path templates.
struct pmapb {
  mutable SharedMutex mu;
  std::unordered_set<std::string, TextHash, std::equal_to<>> m GUARDED_BY(mu);
};

class RequestMetrics : public std::enable_shared_from_this<RequestMetrics> {
 public:
  // Applied by New, in order, before the metrics are registered.
  using Option = std::function<void(RequestMetrics&)>;

  // Only New makes records.
  class Key {
    friend std::shared_ptr<RequestMetrics> New(const std::vector<Option>& options);
    Key() = default;
  };
  explicit RequestMetrics(Key);
  ~RequestMetrics();  // stops the hourly reset task
  RequestMetrics(const RequestMetrics&) = delete;
  RequestMetrics& operator=(const RequestMetrics&) = delete;

  // The middleware; it keeps this record alive.
  http::Handler Instrument();

  // Fills PathMap from Engine's route list (the last route of a handler wins), leaving out
  // the templates in Ignored.
  void update();
  // The path template of a handler name; nullptr when not mapped.
  std::shared_ptr<const std::string> get(std::string_view handler) const;
  // Registers the four metrics in Registry (or metrics::Default()). A metric of the same name
  // and kind already there is shared; a function gauge already there is kept. Failures are
  // returned; the record then records into a registry of its own that nobody serves.
  Status registerMetrics();

  concurrency& Concurrency() { return *concurrency_; }
  // Why registration failed at New, if it did.
  const Status& RegisterStatus() const { return register_status_; }

  // Set through options; read-only once New returns.
  std::string Namespace{kNamespace};
  std::string Subsystem;
  pmapb Ignored;
  const http::Router* Engine = nullptr;
  pmap PathMap;
  std::vector<double> BucketsSize;
  std::vector<std::string> Hosts;               // the only "host" values; empty: the first 16 seen
  std::shared_ptr<metrics::Registry> Registry;  // nullptr: metrics::Default()
  ResetClock ResetSchedule = ResetClock::Real();

 private:
  friend std::shared_ptr<RequestMetrics> New(const std::vector<Option>& options);

  void serve(http::Context& c);
  prometheus::Counter& counterFor(std::string_view code, std::string_view method,
                                  std::string_view handler, std::string_view host,
                                  const std::string& path);
  prometheus::Histogram& histogramFor(std::string_view method, const std::string& path);
  metrics::Registry& target();

  std::shared_ptr<concurrency> concurrency_;
  prometheus::Family<prometheus::Counter>* reqCnt_ = nullptr;
  prometheus::Family<prometheus::Histogram>* reqDur_ = nullptr;
  SeriesCache<prometheus::Counter> counters_;
  SeriesCache<prometheus::Histogram> histograms_;
  std::unique_ptr<BoundedLabel> hosts_;    // made by New from Hosts
  std::unique_ptr<BoundedLabel> methods_;  // made by New
  std::unique_ptr<metrics::Registry> fallback_;
  Status register_status_;
  std::jthread reset_task_;
};

// Options for New.
RequestMetrics::Option WithEngine(const http::Router& router);
RequestMetrics::Option WithMaxConcurrency(int64_t max);
RequestMetrics::Option WithBucketsSize(std::vector<double> buckets);
RequestMetrics::Option WithRegistry(std::shared_ptr<metrics::Registry> registry);
RequestMetrics::Option WithIgnored(std::vector<std::string> paths);
RequestMetrics::Option WithResetClock(ResetClock clock);
RequestMetrics::Option WithHosts(std::vector<std::string> hosts);

// The histogram bounds of the service, in seconds.
std::vector<double> DefaultBuckets();

// A record with the defaults (namespace "varnholt", empty Subsystem, no limit, nothing
// ignored, no PathMap), then `options` in order; starts the hourly reset task and registers
// the metrics.
std::shared_ptr<RequestMetrics> New(const std::vector<RequestMetrics::Option>& options);

// New with the router, the limit `max_conn` (setting http_max_conn; 0: no limit),
// DefaultBuckets() and `hosts` (setting metrics_hosts; empty: the first 16 hosts seen).
std::shared_ptr<RequestMetrics> DefaultNew(const http::Router& router, int64_t max_conn,
                                           std::vector<std::string> hosts);

}  // namespace varnholt::reqmetrics
