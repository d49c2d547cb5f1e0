// Read-only real-name status queries over the two marks a verification leaves.
#pragma once

#include "platform/http/context.h"

namespace varnholt::services {

// POST and GET /varnholt/v1/is_verify: the user row's mark, inside the envelope.
void IsVerify(http::Context& c);
// Every method on /varnholt/v1/is_verify2: an auth_user row, as a bare answer record.
void IsVerify2(http::Context& c);

}  // namespace varnholt::services
