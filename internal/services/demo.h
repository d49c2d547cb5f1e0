// The liveness probe behind GET /test.
#pragma once

#include "platform/http/context.h"

namespace varnholt::services {

// Answers 200 with the JSON string "kk". Never blocks.
void Demo(http::Context& c);

}  // namespace varnholt::services
