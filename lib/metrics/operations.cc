/*
 * Records operational events as Prometheus series in the registry returned by Default(). Every
 * recorder goes through F(), whose first call registers all the families, and then asks a family
 * for the series with the wanted labels. prometheus-cpp's Add returns the existing series when the
 * labels are already known, so the counters need no stored handles. The build and store-address
 * gauges work differently: their news is in the labels, so a change removes the old series and
 * adds another, under a mutex that guards the pointer to the current one.
 */
#include "lib/metrics/operations.h"

#include <map>
#include <string>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

#include "lib/metrics/registry.h"
#include "platform/base/mutex.h"

namespace varnholt::metrics {
namespace {

// Built once in Default() and never destroyed, like the registry itself.
struct Families {
  // Register returns a reference into the registry; these members stay valid because Default() is
  // never destroyed.
  prometheus::Family<prometheus::Gauge>& build_info =
      prometheus::BuildGauge()
          .Name("varnholt_build_info")
          .Help("Always 1; the labels name the running build")
          .Register(Default().Families());
  prometheus::Family<prometheus::Counter>& outbound =
      prometheus::BuildCounter()
          .Name("varnholt_outbound_requests_total")
          .Help("Outbound calls by peer service and outcome")
          .Register(Default().Families());
  prometheus::Family<prometheus::Histogram>& outbound_duration =
      prometheus::BuildHistogram()
          .Name("varnholt_outbound_duration_seconds")
          .Help("Duration of outbound calls, whatever their outcome")
          .Register(Default().Families());
  prometheus::Family<prometheus::Counter>& rate_limited =
      prometheus::BuildCounter()
          .Name("varnholt_rate_limited_total")
          .Help("Requests refused with 429 by a per-player, per-device or per-identity limit.")
          .Register(Default().Families());
  prometheus::Family<prometheus::Counter>& business =
      prometheus::BuildCounter()
          .Name("varnholt_business_failures_total")
          .Help("Answers whose envelope carried status 99, by route")
          .Register(Default().Families());
  prometheus::Family<prometheus::Counter>& refused =
      prometheus::BuildCounter()
          .Name("varnholt_http_refused_total")
          .Help("Requests the HTTP server refused before routing, by answer code")
          .Register(Default().Families());
  prometheus::Family<prometheus::Gauge>& store_address =
      prometheus::BuildGauge()
          .Name("varnholt_store_address")
          .Help("Always 1; the label names the address a store's new connections go to")
          .Register(Default().Families());
  prometheus::Family<prometheus::Counter>& store_failovers =
      prometheus::BuildCounter()
          .Name("varnholt_store_failovers_total")
          .Help("Changes of the address a store's new connections go to")
          .Register(Default().Families());
  prometheus::Family<prometheus::Counter>& sql_retries =
      prometheus::BuildCounter()
          .Name("varnholt_sql_write_retries_total")
          .Help("MySQL write failures that were tried again or looked up, by reason")
          .Register(Default().Families());

  // Held across the whole remove-and-add, so two callers cannot both remove the same gauge.
  Mutex build_mu;
  prometheus::Gauge* build_gauge GUARDED_BY(build_mu) = nullptr;
  Mutex store_mu;
  // The family owns the gauges; these pointers only tell which series to remove at the next
  // change.
  std::map<std::string, prometheus::Gauge*> store_gauges GUARDED_BY(store_mu);  // by store
};

// Initialisation of a local static runs once, and threads arriving meanwhile wait for it, so
// recorders need no set-up call.
Families& F() {
  static Families* f = [] {
    auto* made = new Families();  // NOLINT: intentionally immortal, as Default()
    // The refusals exist from the start, so a rate over them is 0 rather than absent.
    for (const char* code : {"400", "413", "431"}) made->refused.Add({{"code", code}});
    // RecordSqlRetry with one of these reasons finds the series made here and counts on from 0;
    // another reason would get its series at its first count.
    for (const char* reason : {"conflict", "lock_wait", "lost_connection", "not_ready"}) {
      made->sql_retries.Add({{"reason", reason}});
    }
    return made;
  }();
  return *f;
}

// Peers answer in tens of milliseconds to tens of seconds; calls have no deadline of their own.
const prometheus::Histogram::BucketBoundaries& OutboundBuckets() {
  // Bounds are inclusive upper limits in seconds: a call of 0.3 s falls under 0.5, one of 40 s
  // only under +Inf. They take effect when a service's series is first made.
  static const prometheus::Histogram::BucketBoundaries b{0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
  return b;
}

}  // namespace

void SetBuildInfo(std::string_view version, std::string_view build_type) {
  Families& f = F();
  MutexLock lock(f.build_mu);
  // Remove destroys the gauge, so it has to come before Add. With unchanged labels, Add would
  // return the gauge that is still registered, and removing it afterwards would leave build_gauge
  // dangling.
  if (f.build_gauge != nullptr) f.build_info.Remove(f.build_gauge);
  f.build_gauge = &f.build_info.Add(
      {{"version", std::string(version)}, {"build_type", std::string(build_type)}});
  f.build_gauge->Set(1);
}

void RecordOutbound(std::string_view service, std::string_view outcome,
                    std::chrono::nanoseconds elapsed) {
  Families& f = F();
  const std::string svc(service);
  // The outcome labels the counter only; the histogram pools all outcomes of a service.
  f.outbound.Add({{"service", svc}, {"outcome", std::string(outcome)}}).Increment();
  f.outbound_duration.Add({{"service", svc}}, OutboundBuckets())
      .Observe(std::chrono::duration<double>(elapsed).count());
}

void RecordBusinessFailure(std::string_view path) {
  F().business.Add({{"path", std::string(path)}}).Increment();
}

void RecordRateLimited(std::string_view path) {
  F().rate_limited.Add({{"path", std::string(path)}}).Increment();
}

// The code becomes decimal text, so 413 finds the "413" series made in F(), while 503 gets a
// series at its first count.
void RecordHttpRefused(int code) { F().refused.Add({{"code", std::to_string(code)}}).Increment(); }

}  // namespace varnholt::metrics

namespace varnholt::metrics {

void RecordStoreAddress(std::string_view store, std::string_view addr, bool failover) {
  Families& f = F();
  const std::string name(store);
  MutexLock lock(f.store_mu);
  // Looked up even without a failover, so the store's counter shows 0 from its first reported
  // address.
  prometheus::Counter& failovers = f.store_failovers.Add({{"store", name}});
  if (failover) failovers.Increment();
  // One series per store: the address list is the operator's, so the label set stays small.
  prometheus::Gauge*& g = f.store_gauges[name];
  if (g != nullptr) f.store_address.Remove(g);
  // The reference g writes back into the map, replacing the pointer that Remove has just made
  // invalid.
  g = &f.store_address.Add({{"store", name}, {"addr", std::string(addr)}});
  g->Set(1);
}

}  // namespace varnholt::metrics

namespace varnholt::metrics {

void RecordSqlRetry(std::string_view reason) {
  F().sql_retries.Add({{"reason", std::string(reason)}}).Increment();
}

}  // namespace varnholt::metrics
