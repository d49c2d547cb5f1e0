/*
 * Limits, counts and times routed requests as a middleware. New applies the options, builds the
 * bounded label sets, starts the hourly peak reset and registers the metrics; Instrument then
 * wraps serve in a handler. For each request serve looks up the path template by handler name,
 * asks the concurrency counter for admission, runs the rest of the chain and records the result.
 * Counter and histogram series are reached through caches keyed by their varying labels. Requests
 * whose handler has no mapped template pass through unlimited and unrecorded.
 */
#include "lib/metrics/reqmetrics/reqmetrics.h"

#include <charconv>
#include <chrono>
#include <exception>
#include <utility>

namespace varnholt::reqmetrics {
namespace {

constexpr std::string_view kCntHelp =
    "How many HTTP requests processed, partitioned by status code and HTTP method.";
constexpr std::string_view kDurHelp = "The HTTP request latency bucket";

// Runs the admitted request's Decrement on every way out, unwinding included.
class Admission {
 public:
  Admission() = default;
  // Does nothing unless Hold was called, which covers refused requests and the routes exempt from
  // the limit.
  ~Admission() {
    if (c_) c_->Decrement();
  }
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  // Call only after a successful Increment; otherwise the destructor would take off a request that
  // was never counted.
  void Hold(concurrency* c) { c_ = c; }

 private:
  concurrency* c_ = nullptr;
};

// Methods that are always their own label value.
std::vector<std::string> StandardMethods() {
  return {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};
}

}  // namespace

// Shared ownership, because the gauge callbacks and the reset thread keep the counter too.
RequestMetrics::RequestMetrics(Key) : concurrency_(std::make_shared<concurrency>()) {}
// Destroying the jthread requests a stop and joins, so this waits until the reset loop returns.
RequestMetrics::~RequestMetrics() = default;

metrics::Registry& RequestMetrics::target() { return Registry ? *Registry : metrics::Default(); }

Status RequestMetrics::registerMetrics() {
  const std::string prefix = Namespace + "_";
  Status status;
  // Keeps the first failure only; registration carries on with the remaining metrics.
  auto note = [&status](std::string text) {
    if (status.ok()) status = Error(std::move(text));
  };
  // A kind conflict in the target registry must not leave the record without metrics.
  auto fallback = [this]() -> metrics::Registry& {
    // Made at most once and used by whichever family fails, so a conflict over one leaves the
    // other in the target registry.
    if (!fallback_) fallback_ = std::make_unique<metrics::Registry>();
    return *fallback_;
  };
  auto counter = [&](metrics::Registry & r) -> auto& {
    return prometheus::BuildCounter()
        .Name(prefix + "requests_total")
        .Help(std::string(kCntHelp))
        .Register(r.Families());
  };
  auto histogram = [&](metrics::Registry & r) -> auto& {
    return prometheus::BuildHistogram()
        .Name(prefix + "request_duration")
        .Help(std::string(kDurHelp))
        .Register(r.Families());
  };
  // Register throws when the name already belongs to another metric type. The fallback then gives
  // reqCnt_ a family, since counterFor dereferences it unchecked.
  try {
    reqCnt_ = &counter(target());
  } catch (const std::exception& e) {
    note(prefix + "requests_total: " + e.what());
    reqCnt_ = &counter(fallback());
  }
  try {
    reqDur_ = &histogram(target());
  } catch (const std::exception& e) {
    note(prefix + "request_duration: " + e.what());
    reqDur_ = &histogram(fallback());
  }
  // The callbacks capture the counter, not this, so a registry that outlives the record still
  // reads a live object.
  auto c = concurrency_;
  if (auto st = target().RegisterGaugeFunc(
          prefix + "concurrency", "Currently handling HTTP requests", [c] { return c->Get(); });
      !st.ok()) {
    note(st.error().text);
  }
  if (auto st =
          target().RegisterGaugeFunc(prefix + "peak_concurrency", "Peak HTTP requests concurrency",
                                     [c] { return c->GetPeak(); });
      !st.ok()) {
    note(st.error().text);
  }
  return status;
}

void RequestMetrics::update() {
  WriterLock map_lock(PathMap.mu);
  ReaderLock ignored_lock(Ignored.mu);
  // Set even without an Engine: an empty map counts as filled, so serve does not call update again
  // for every request.
  if (!PathMap.m) PathMap.m.emplace();
  if (!Engine) return;
  for (const auto& route : Engine->Routes()) {
    if (Ignored.m.count(route.path)) continue;
    // Keyed by handler: if one handler serves "/a" and then "/b", requests to both are recorded
    // under "/b".
    auto& slot = (*PathMap.m)[route.handler];
    // Readers hold their own reference, so a refill never changes a text under them.
    if (!slot || *slot != route.path) slot = std::make_shared<const std::string>(route.path);
  }
}

std::shared_ptr<const std::string> RequestMetrics::get(std::string_view handler) const {
  ReaderLock lock(PathMap.mu);
  if (!PathMap.m) return nullptr;
  auto it = PathMap.m->find(handler);
  return it == PathMap.m->end() ? nullptr : it->second;
}

prometheus::Counter& RequestMetrics::counterFor(std::string_view code, std::string_view method,
                                                std::string_view handler, std::string_view host,
                                                const std::string& path) {
  // One buffer per thread, reused between requests, hence the Clear. The key takes the five labels
  // that vary; sub_system is the same for the whole record and is left out.
  thread_local SeriesKey key;
  key.Clear();
  key.Add(code).Add(method).Add(handler).Add(host).Add(path);
  return counters_.Get(key.View(), [&]() -> prometheus::Counter& {
    return reqCnt_->Add({{"code", std::string(code)},
                         {"method", std::string(method)},
                         {"handler", std::string(handler)},
                         {"host", std::string(host)},
                         {"path", path},
                         {"sub_system", Subsystem}});
  });
}

prometheus::Histogram& RequestMetrics::histogramFor(std::string_view method,
                                                    const std::string& path) {
  thread_local SeriesKey key;
  key.Clear();
  key.Add(method).Add(path);
  return histograms_.Get(key.View(), [&]() -> prometheus::Histogram& {
    // Every series carries a count per bound, 12 plus +Inf with DefaultBuckets(), and is split by
    // method and path alone.
    return reqDur_->Add(
        {{"method", std::string(method)}, {"path", path}, {"sub_system", Subsystem}}, BucketsSize);
  });
}

void RequestMetrics::serve(http::Context& c) {
  bool mapped;
  {
    // This shared lock must be released before update(), which takes the same mutex exclusively.
    // Two early requests may both find the map absent; the second fill ends with the same
    // contents.
    ReaderLock lock(PathMap.mu);
    mapped = PathMap.m.has_value();
  }
  if (!mapped) update();

  const std::string_view handler = c.HandlerName();
  auto path = get(handler);
  if (!path) {
    c.Next();
    return;
  }

  // Declared outside the block below so that the slot is held until serve returns, after c.Next()
  // and the recording.
  Admission admission;
  // Scrapes and readiness probes must get through while the service is saturated.
  if (path->find("/metrics") == std::string::npos && *path != "/readyz") {
    if (!concurrency_->Increment()) {
      // Refusals are counted here because the return skips the recording below; they get no
      // duration.
      counterFor("429", methods_->Map(c.Method()), handler, hosts_->Map(c.Host()), *path)
          .Increment();
      c.AbortWithStatus(429);
      return;
    }
    admission.Hold(concurrency_.get());
  }

  const auto start = std::chrono::steady_clock::now();
  // Runs the rest of the chain. If it throws, admission still gives the slot back, but the request
  // is neither counted nor timed.
  c.Next();
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start);
  const double seconds = static_cast<double>(elapsed.count()) / 1e9;

  // The longest int, -2147483648, takes 11 characters. to_chars writes no terminator, so the
  // length comes from end: 200 gives three characters.
  char code[12];
  auto [end, ec] = std::to_chars(code, code + sizeof code, c.StatusCode());
  (void)ec;  // an int always fits
  const std::string_view method = methods_->Map(c.Method());
  counterFor(std::string_view(code, static_cast<size_t>(end - code)), method, handler,
             hosts_->Map(c.Host()), *path)
      .Increment();
  histogramFor(method, *path).Observe(seconds);
}

http::Handler RequestMetrics::Instrument() {
  // shared_from_this needs a record already owned by a shared_ptr, which New provides.
  return http::Handler{"reqmetrics.Instrument",
                       [self = shared_from_this()](http::Context& c) { self->serve(c); }};
}

RequestMetrics::Option WithEngine(const http::Router& router) {
  // Only the address is kept, so the router must outlive every later update().
  return [&router](RequestMetrics& m) { m.Engine = &router; };
}

RequestMetrics::Option WithMaxConcurrency(int64_t max) {
  return [max](RequestMetrics& m) { m.Concurrency().SetMax(max); };
}

RequestMetrics::Option WithBucketsSize(std::vector<double> buckets) {
  return [buckets = std::move(buckets)](RequestMetrics& m) { m.BucketsSize = buckets; };
}

RequestMetrics::Option WithRegistry(std::shared_ptr<metrics::Registry> registry) {
  return [registry = std::move(registry)](RequestMetrics& m) { m.Registry = registry; };
}

RequestMetrics::Option WithIgnored(std::vector<std::string> paths) {
  return [paths = std::move(paths)](RequestMetrics& m) {
    WriterLock lock(m.Ignored.mu);
    // Adds to the set, so repeated options accumulate, whereas WithHosts replaces the list.
    // Entries must match a route's template exactly.
    m.Ignored.m.insert(paths.begin(), paths.end());
  };
}

RequestMetrics::Option WithHosts(std::vector<std::string> hosts) {
  return [hosts = std::move(hosts)](RequestMetrics& m) { m.Hosts = hosts; };
}

RequestMetrics::Option WithResetClock(ResetClock clock) {
  return [clock = std::move(clock)](RequestMetrics& m) { m.ResetSchedule = clock; };
}

std::vector<double> DefaultBuckets() {
  return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2, 5, 8, 10};
}

std::shared_ptr<RequestMetrics> New(const std::vector<RequestMetrics::Option>& options) {
  auto m = std::make_shared<RequestMetrics>(RequestMetrics::Key());
  for (auto& option : options) option(*m);
  // A configured list turns learning off, so any other host becomes "other"; with an empty list
  // the first 16 distinct hosts are learned.
  m->hosts_ = std::make_unique<BoundedLabel>(m->Hosts, m->Hosts.empty() ? kLearnedLabels : 0);
  m->methods_ = std::make_unique<BoundedLabel>(StandardMethods(), kLearnedLabels);
  // The thread gets copies of the counter pointer and the clock, not m. Holding m would keep the
  // record alive, and its destructor, which stops the thread, would never run.
  m->reset_task_ =
      std::jthread([c = m->concurrency_, clock = m->ResetSchedule](const std::stop_token& stop) {
        c->resetPeakConcurrencyPerHourStart(clock, stop);
      });
  // A failure does not stop New; callers see it through RegisterStatus().
  m->register_status_ = m->registerMetrics();
  return m;
}

std::shared_ptr<RequestMetrics> DefaultNew(const http::Router& router, int64_t max_conn,
                                           std::vector<std::string> hosts) {
  return New({WithEngine(router), WithMaxConcurrency(max_conn), WithBucketsSize(DefaultBuckets()),
              WithHosts(std::move(hosts))});
}

}  // namespace varnholt::reqmetrics
