// The standard process metrics, read from procfs at every gather: process_cpu_seconds_total,
// process_resident_memory_bytes, process_virtual_memory_bytes, process_open_fds,
// process_max_fds, process_start_time_seconds. A value that cannot be read is left out
// rather than failing the whole scrape.
#pragma once

#include <string>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

namespace varnholt::metrics {

class ProcessCollector : public prometheus::Collectable {
 public:
  struct Paths {
    std::string self = "/proc/self";  // holds "stat" and "fd/"
    std::string stat = "/proc/stat";  // holds "btime"
  };

  ProcessCollector() = default;
  explicit ProcessCollector(Paths paths) : paths_(std::move(paths)) {}

  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  Paths paths_;
};

}  // namespace varnholt::metrics
