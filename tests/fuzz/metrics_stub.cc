// The answer writer counts business failures for the operator's metrics; the fuzz targets
// build without the metrics registry, so the count goes nowhere.
#include "lib/metrics/operations.h"

namespace varnholt::metrics {
void RecordBusinessFailure(std::string_view) {}
}  // namespace varnholt::metrics
