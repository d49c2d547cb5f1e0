// The bean wallet: raises or lowers the caller's balance by a signed amount.
#pragma once

#include "internal/conf/conf.h"
#include "platform/http/context.h"

namespace varnholt::services {

// POST /varnholt/v1/auth/bean/:app_id/:channel_id/:version/:region (behind AuthUser).
// Binds Req.Bean. The balance changes in one conditional statement, so concurrent operations
// lose nothing and a debit never takes the balance below zero; the answer carries the balance
// this operation produced. Refusals: "没有该用户", "豆豆数不够", "更新失败" (also for a credit
// that would pass 2^64-1). The player row is the one the identification middleware found, so
// a change takes one statement and amount 0 none; without that row (no middleware ran) it is
// read here, and a failed read answers 99 "服务繁忙，请重试".
void BeanOp(http::Context& c, const conf::Stores& stores);

}  // namespace varnholt::services
