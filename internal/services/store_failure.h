// Store failures on a request path: the answer that says so, and one rate-limited error line
// through the program logger naming the store and the route.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/context.h"

namespace varnholt::services {

// The message of the failure answer every route gives when a store failed.
inline constexpr std::string_view kStoreBusy = "服务繁忙，请重试";

// The store names used in the error line.
inline constexpr std::string_view kMysql = "mysql";
inline constexpr std::string_view kRedis = "redis";

// Writes at error level (no stack) "store failure" with the fields store, route, error and
// suppressed. At most one line per store and route per second: failures in between are only
// counted, and the next line carries that count, so an outage does not flood the log. Thread
// safe; the number of distinct keys is bounded by the route table.
void ReportStoreFailure(std::string_view store, std::string_view route, const Error& err);
// The route is the matched template of `c` (its path when unmatched).
void ReportStoreFailure(std::string_view store, const http::Context& c, const Error& err);

// Answers the envelope {"status":99,"msg":"服务繁忙，请重试","data":null}.
void AnswerStoreBusy(http::Context& c);

// Tests only: the clock of the rate limit (empty: steady clock); forgets what was counted.
void SetStoreFailureClockForTest(std::function<std::chrono::steady_clock::time_point()> clock);

}  // namespace varnholt::services
