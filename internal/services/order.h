// Order creation: the purchase order a client makes before buying through the App Store.
#pragma once

#include <string>

#include "internal/conf/conf.h"
#include "internal/data/apple_order.h"
#include "platform/http/context.h"

namespace varnholt::services {

// POST /varnholt/v1/auth/order/:app_id/:channel_id/:version/:region (behind AuthUser).
// Binds Req (Bean, Url), writes the bound record as one "&{…}" line on standard output, and
// stores an apple_order row: a new 24-digit order number, award [15,<bean>], status 0, the
// client's url and the caller's openid. Answers {"orderid":…,"is_test":0}, or 99
// "生成订单失败" when the insert fails (a store failure also writes the store error line).
// Bean and url are stored as given.
void Order(http::Context& c, const conf::Stores& stores);

// Inserts `order` (Id set from the new row) under its number. A number another instance took
// (its unique key) is replaced once; a lost answer is settled by looking the number up, and a
// later try keeps the number, so an insert that committed late stops the retry on the key.
Status CreateOrder(const sql::Db& db, data::AppleOrder& order);

// The award text of an order for `bean` beans: "[15,<bean>]".
std::string AwardText(int64_t bean);

}  // namespace varnholt::services
