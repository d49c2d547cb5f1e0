// The exposition route: gathers a registry and answers it in the text exposition format.
#pragma once

#include <chrono>

#include "lib/metrics/registry.h"
#include "platform/http/context.h"

namespace varnholt::metrics {

// Serves Default(). Answers 200 with kTextContentType, never compressed (whatever the client
// accepts); a failure to gather is answered 500 with the error text. Scrapes are counted in
// the served registry: promhttp_metric_handler_requests_total{code} and
// promhttp_metric_handler_requests_in_flight. No limit of scrapes in flight, no time-out.
// The text is rendered at most once a second; the scrapes in between get that text again.
http::Handler PromMetricsHandler();

// The same for another registry (tests); `registry` must outlive the handler. A rendered text
// is served again for `cache_for` (0: every scrape renders).
http::Handler HandlerFor(Registry& registry,
                         std::chrono::milliseconds cache_for = std::chrono::milliseconds(0));

}  // namespace varnholt::metrics
