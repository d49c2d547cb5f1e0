// The caller's player row as the identification middleware found or created it, handed to the
// handler in the request context so that the handler need not read the row again.
#pragma once

#include "internal/data/user.h"
#include "platform/http/context.h"

namespace varnholt::services {

// Copies `u` into the request.
void PutUserRow(http::Context& c, const data::User& u);
// The row PutUserRow left, or nullptr on a request that did not pass the middleware.
const data::User* UserRow(const http::Context& c);

}  // namespace varnholt::services
