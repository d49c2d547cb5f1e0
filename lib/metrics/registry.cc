/*
 * Gathers metrics from two sources into one ordered list and renders it as text. Ordinary families
 * live in a prometheus::Registry, while function metrics and other collectables sit in own_,
 * guarded by mu_. Gather collects both, sorts them and rejects a family name that occurs twice;
 * ExpositionText serialises the list it returns. Default() holds the process-wide instance, filled
 * while it is being constructed.
 */
#include "lib/metrics/registry.h"

#include <algorithm>
#include <exception>
#include <sstream>
#include <utility>

#include <prometheus/check_names.h>
#include <prometheus/text_serializer.h>

#include "lib/metrics/process.h"
#include "platform/log/output.h"

namespace varnholt::metrics {
namespace {

// A family with a single unlabelled series, computed by calling value_ on the gathering thread.
// Gathers may overlap, so the function must tolerate concurrent calls.
class FuncMetric : public prometheus::Collectable {
 public:
  FuncMetric(std::string name, std::string help, prometheus::MetricType type,
             std::function<double()> value)
      : name_(std::move(name)), help_(std::move(help)), type_(type), value_(std::move(value)) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    prometheus::MetricFamily family;
    family.name = name_;
    family.help = help_;
    family.type = type_;
    // The serializer reads the field that matches the family's type, so the value must go into
    // that one.
    if (type_ == prometheus::MetricType::Counter) {
      family.metric.emplace_back().counter.value = value_();
    } else {
      family.metric.emplace_back().gauge.value = value_();
    }
    return {std::move(family)};
  }

 private:
  std::string name_;
  std::string help_;
  prometheus::MetricType type_;
  std::function<double()> value_;
};

}  // namespace

Registry::Registry() : families_(std::make_shared<prometheus::Registry>()) {}
Registry::~Registry() = default;

// Names are not compared here; a clash shows up as an error from Gather.
void Registry::Add(std::shared_ptr<const prometheus::Collectable> collectable) {
  MutexLock lock(mu_);
  own_.push_back(std::move(collectable));
}

Status Registry::RegisterGaugeFunc(const std::string& name, const std::string& help,
                                   std::function<double()> value) {
  return RegisterFunc(name, help, prometheus::MetricType::Gauge, std::move(value));
}

Status Registry::RegisterCounterFunc(const std::string& name, const std::string& help,
                                     std::function<double()> value) {
  return RegisterFunc(name, help, prometheus::MetricType::Counter, std::move(value));
}

// The name check and the insertion share one lock, so of two threads registering the same name
// exactly one succeeds. Only function metrics are compared; a clash with an ordinary family
// surfaces in Gather.
Status Registry::RegisterFunc(const std::string& name, const std::string& help,
                              prometheus::MetricType type, std::function<double()> value) {
  if (!prometheus::CheckMetricName(name)) {
    return Error("invalid metric name \"" + name + "\"");
  }
  MutexLock lock(mu_);
  if (std::find(gauge_func_names_.begin(), gauge_func_names_.end(), name) !=
      gauge_func_names_.end()) {
    return Error("metric \"" + name + "\" is already registered");
  }
  gauge_func_names_.push_back(name);
  own_.push_back(std::make_shared<FuncMetric>(name, help, type, std::move(value)));
  return Ok();
}

Result<std::vector<prometheus::MetricFamily>> Registry::Gather() const {
  // Copying the pointers keeps the collectables alive while they run without mu_, so a slow one
  // does not block Add or a registration.
  std::vector<std::shared_ptr<const prometheus::Collectable>> own;
  {
    MutexLock lock(mu_);
    own = own_;
  }
  std::vector<prometheus::MetricFamily> out;
  try {
    out = families_->Collect();
    for (const auto& c : own) {
      auto more = c->Collect();
      std::move(more.begin(), more.end(), std::back_inserter(out));
    }
  } catch (const std::exception& e) {
    return Error(std::string("gathering metrics: ") + e.what());
  }
  // Sorting puts equal names side by side, so comparing neighbours finds every duplicate: b, a, b
  // becomes a, b, b and fails at i = 2.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i].name == out[i - 1].name) {
      return Error("gathering metrics: metric family \"" + out[i].name + "\" collected twice");
    }
  }
  // Series order inside a family is hash order in prometheus-cpp; sort for stable scrapes.
  for (auto& f : out) {
    std::sort(f.metric.begin(), f.metric.end(),
              [](const auto& a, const auto& b) { return a.label < b.label; });
  }
  return out;
}

Registry& Default() {
  // A union member is never destroyed implicitly: the registry outlives every thread.
  union Forever {
    // Runs inside the initialisation of the static below, so it must use the member directly;
    // calling Default() here would re-enter that initialisation.
    Forever() : registry() {
      registry.Add(std::make_shared<ProcessCollector>());
      (void)registry.RegisterCounterFunc(
          "varnholt_log_lines_dropped_total",
          "Log entries dropped because the log reader did not keep up",
          [] { return static_cast<double>(log::DroppedLines()); });
    }
    // Has to be written out: Registry's destructor is not trivial, so the union's implicit one
    // would be deleted.
    ~Forever() {}
    Registry registry;
  };
  static Forever forever;
  return forever.registry;
}

std::string ExpositionText(const std::vector<prometheus::MetricFamily>& families) {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return std::move(out).str();
}

}  // namespace varnholt::metrics
