// Settlement of an App Store purchase: verification, then one transaction that marks the
// order settled and credits its beans.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/data/authcode_parser.h"
#include "platform/base/error.h"
#include "platform/http/context.h"
#include "platform/sql/sql.h"

namespace varnholt::services {

// POST /varnholt/v1/auth/payback/appstore/:app_id/:channel_id/:version/:region (behind
// AuthUser). Verifies the purchase (data::AppStore::Verify), then Settle()s it for the caller.
// Answers {"bean": credited}; any failure is logged with applog ("校验失败 %v") and answered
// 99 "校验失败".
void PayBack(http::Context& c);

// Settles the purchase `verified` (the map of a successful Verify) for the player
// `caller_openid` on `db`, returning the number of beans credited (the award's second entry).
//
// The caller must be the order's creator (verified["openid"]), else nothing is touched. In one
// transaction: the verified order (verified["order_id"]) goes from status 0 to 1 — no such
// change means another settlement won, and nothing happens — and the caller's balance moves by
// the award. A negative award debits only a balance that covers it; a credit that would pass
// the column's range fails. Any failure rolls back and returns the error.
Result<int64_t> Settle(const sql::Db& db, const data::ParamMap& verified,
                       std::string_view caller_openid);

// The award list's second entry, from its JSON text (a list of at least two integers).
Result<int64_t> AwardBeans(std::string_view award);

}  // namespace varnholt::services
