// The answer writer counts business failures for the operator's metrics; the fuzz targets
// build without the metrics registry, so the count goes nowhere.
#include "lib/metrics/operations.h"

namespace varnholt::metrics {
void RecordBusinessFailure(std::string_view) {}
}  // namespace varnholt::metrics

// The router writes its debug notes through the log writer; the fuzz targets run without it
// (their routers are built without notes), so an entry goes nowhere.
#include "platform/log/output.h"

namespace varnholt::log {
void Emit(int, std::string_view) {}
}  // namespace varnholt::log
