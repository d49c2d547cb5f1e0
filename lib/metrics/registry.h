// The metrics registry behind the text exposition: prometheus-cpp families (counters,
// histograms, plain gauges) plus collectables of our own — function gauges and the process
// metrics — which a prometheus::Registry cannot hold.
//
// Thread safety: every member may be called from any thread at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include "platform/base/error.h"
#include "platform/base/mutex.h"

namespace varnholt::metrics {

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Where counters, histograms and plain gauges are built (Merge: building a family again
  // under the same name returns the existing one).
  prometheus::Registry& Families() { return *families_; }

  // Adds a collectable of our own, gathered after the families in the order added.
  void Add(std::shared_ptr<const prometheus::Collectable> collectable);

  // Registers a gauge whose value is read from `value` at every gather. Fails on an invalid
  // name or when this registry already has a function gauge of that name (the first stays).
  Status RegisterGaugeFunc(const std::string& name, const std::string& help,
                           std::function<double()> value);

  // As RegisterGaugeFunc, for a count that only grows (shares the gauges' names).
  Status RegisterCounterFunc(const std::string& name, const std::string& help,
                             std::function<double()> value);

  // Everything registered: families sorted by name, the series of a family by their labels.
  // Fails when a collectable throws or when two of them produce the same family name.
  Result<std::vector<prometheus::MetricFamily>> Gather() const;

 private:
  Status RegisterFunc(const std::string& name, const std::string& help, prometheus::MetricType type,
                      std::function<double()> value);

  std::shared_ptr<prometheus::Registry> families_;
  mutable Mutex mu_;
  std::vector<std::shared_ptr<const prometheus::Collectable>> own_ GUARDED_BY(mu_);
  std::vector<std::string> gauge_func_names_ GUARDED_BY(mu_);
};

// The process-wide registry that /metrics serves; carries the process metrics. Never
// destroyed, so request threads still running at exit may keep counting into it.
Registry& Default();

// Content type of the text exposition format.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// The families in the text exposition format.
std::string ExpositionText(const std::vector<prometheus::MetricFamily>& families);

}  // namespace varnholt::metrics
