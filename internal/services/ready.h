// The readiness probe behind GET /readyz (GET /test stays the liveness probe).
#pragma once

#include "platform/http/context.h"

namespace varnholt::services {

// Pings the MySQL store (by asking for the columns of data::CheckOwnSchema) and the Redis store
// (PING) at once and waits at most 1 s for both. 200 {"ready":true,"mysql":"ok","redis":"ok"} when
// both answered; otherwise 503 with each store's state: "ok", "timeout" (no answer within 1 s) or
// "error", and, when a table or column this version added is missing, "schema" with the text naming
// it. A store that never answers holds one pending ping, however often the probe is asked.
void Ready(http::Context& c);

}  // namespace varnholt::services
