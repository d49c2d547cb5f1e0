// The readiness probe behind GET /readyz (GET /test stays the liveness probe).
#pragma once

#include "platform/http/context.h"

namespace varnholt::services {

// Checks the MySQL store (by asking for the columns of data::CheckOwnSchema, which answers as a
// ping) and then the Redis store (PING), each on the request coroutine under a 1 s budget of its
// own. 200 {"ready":true,"mysql":"ok","redis":"ok"} when both answered; otherwise 503 with each
// store's state: "ok", "timeout" (no answer within its second) or "error", and, when a table or
// column this version added is missing, "schema" with the text naming it.
void Ready(http::Context& c);

}  // namespace varnholt::services
