// The exposition route: gathers a registry and answers it in the text exposition format.
#pragma once

#include "lib/metrics/registry.h"
#include "platform/http/context.h"

namespace varnholt::metrics {

// Serves Default(). Answers 200 with kTextContentType, never compressed (whatever the client
// accepts); a failure to gather is answered 500 with the error text. Scrapes are counted in
// the served registry: promhttp_metric_handler_requests_total{code} and
// promhttp_metric_handler_requests_in_flight. No limit of scrapes in flight, no time-out.
http::Handler PromMetricsHandler();

// The same for another registry (tests); `registry` must outlive the handler.
http::Handler HandlerFor(Registry& registry);

}  // namespace varnholt::metrics
