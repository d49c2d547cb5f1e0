// Finding who a request on the "/auth" group claims to be. Kept apart from the middleware so
// the source order can be checked without stores.
#pragma once

#include <string>

#include "pkg/xctx/xctx.h"
#include "platform/http/context.h"

namespace varnholt::router {

struct Caller {
  // Openid is the userid as found; Token and Userid hold what a JSON body carried, when the
  // body was consulted for the userid.
  xctx::Info info;
  // The login token: query "token", form "token", JSON body "token" (a string), header
  // "token"; the first non-empty one.
  std::string token;
};

// userid sources in order, each consulted only while nothing was found: path parameter,
// query, form body, JSON body (keys matched without regard to case; only a string "userid"
// counts), header. Values are taken exactly as found. Leaves the body readable.
Caller FindCaller(http::Context& c);

}  // namespace varnholt::router
