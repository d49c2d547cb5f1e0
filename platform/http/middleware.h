// The HTTP layer's own middlewares: the access log (installed in debug run mode only) and
// recovery from failures that unwind out of later middlewares and handlers.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

#include "platform/http/context.h"
#include "platform/log/logger.h"

namespace varnholt::http {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// After the rest of the chain: one info entry with the URL path as message and the fields
// "status", "method", "path", "query", "ip", "user-agent", "time" (RFC 3339, UTC, to the
// second) and "latency"; the query has its identity and token values masked
// (log::MaskQuery). When the request collected errors, one error entry per error text
// instead. `logger` must outlive the router. `clock` (tests) defaults to the system clock.
Handler AccessLog(log::Logger& logger, WallClock clock = {});

// Thrown by code that wrote to a client connection that is already broken or reset.
class BrokenConnection : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Catches anything thrown by the rest of the chain: one error entry with the time, the failure
// and the request head (credentials and the query's identity and token values masked, control
// characters escaped), never with a stack trace, then HTTP 500 with an
// empty body. A BrokenConnection is recorded the same way, but nothing is sent (the connection
// is dropped) and its text goes to the request's error list.
Handler Recovery(log::Logger& logger, WallClock clock = {});

}  // namespace varnholt::http
