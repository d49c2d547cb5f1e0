// Settlement of an App Store purchase: verification, then one transaction that records the App
// Store transaction, marks the order settled and credits its beans.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/conf/conf.h"
#include "internal/data/appstore.h"
#include "platform/base/error.h"
#include "platform/http/context.h"
#include "platform/sql/sql.h"

namespace varnholt::services {

// POST /varnholt/v1/auth/payback/appstore/:app_id/:channel_id/:version/:region (behind
// AuthUser). Gathers the purchase (GatherPayment), has it verified (data::AppStore::Verify),
// then Settle()s it for the caller. Answers {"bean": credited}; any failure is logged with
// applog ("校验失败 %v"), followed by one line naming the step that refused ("settlement refused
// by: ..."), and answered 99 "校验失败"; a store failure also writes the rate-limited store
// error line.
void PayBack(http::Context& c, const conf::Stores& stores);

// The order number and receipts a settlement request names, in this order of sources: the
// headers "orderid", "receipt", "curReceipt"; the "Data" envelope (only on a path containing
// "payback/appstore"; its failure is logged and the search goes on); the form fields; the
// headers once more. `isnew` is true when the first two gave an order number.
// `envelope_step`, when given, names what refused an envelope that was sent and not opened.
data::ReqPay GatherPayment(const http::Context& c, const data::VerifySettings& settings,
                           std::string* envelope_step = nullptr);

struct Settlement {
  int64_t beans = 0;  // credited; valid when `error` is empty
  Status error;
  bool store_failure = false;  // the error came from the database, not from a refusal
  std::string_view step;       // what refused, on failure
};

// Settles `verified` for the player `caller_openid` on `db`.
//
// The caller must be the order's creator, else nothing is touched. In one transaction: the
// verified order goes from status 0 to 1 (no such change means another settlement won); the App
// Store transaction is recorded under its unique key, so one transaction settles one order
// only (a second is refused and rolled back, its order staying unsettled); the caller's
// balance moves by the award. A negative award debits only a balance that covers it; a credit
// that would pass the column's range fails. Any failure rolls back and returns the error.
Settlement Settle(const sql::Db& db, const data::VerifiedPurchase& verified,
                  std::string_view caller_openid);

}  // namespace varnholt::services
