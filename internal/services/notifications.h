// The App Store's server notifications (version 2): Apple POSTs {"signedPayload": "<JWS>"}
// whenever a purchase changes, among others on a refund, a revocation and a refund's reversal.
#pragma once

#include "internal/conf/conf.h"
#include "platform/http/context.h"

namespace varnholt::services {

// POST /varnholt/v1/appstore/notifications (no token, no player identification).
//
// The payload and the signed transaction inside are verified against the configured roots
// (appstore.root_certs) as signed transactions are, and their bundleId and environment must be
// the configured ones. Answers, each with the envelope:
//   200 {"status":0,"msg":"done","data":{"outcome":"refunded"}}  recorded now, or before
//                                                                 ("duplicate")
//   400 {"status":99,"msg":"通知验证不通过","data":null}        not verifiable: nothing changed
//   413 the same, for a body over 64 KiB (none of Apple's is near it)
//   500 {"status":99,"msg":"服务繁忙，请重试","data":null}      store failure: nothing
//                                                                 recorded, Apple tries again
// Never 2xx for a notification that was not recorded.
void AppStoreNotifications(http::Context& c, const conf::Stores& stores);

}  // namespace varnholt::services
