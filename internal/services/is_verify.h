// Read-only real-name status queries over the two marks a verification leaves.
#pragma once

#include "internal/conf/conf.h"
#include "platform/http/context.h"

namespace varnholt::services {

// POST and GET /varnholt/v1/is_verify: the user row's mark, inside the envelope; 99
// "服务繁忙，请重试" when the row cannot be read (a missing row answers false).
void IsVerify(http::Context& c, const conf::Stores& stores);
// Every method on /varnholt/v1/is_verify2: an auth_user row, as a bare answer record;
// StoreBusyRsp() when the rows cannot be counted.
void IsVerify2(http::Context& c, const conf::Stores& stores);

}  // namespace varnholt::services
