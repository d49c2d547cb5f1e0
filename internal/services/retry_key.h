// The client's retry key: the optional header "Idempotency-Key" of the wallet route and order
// creation. The same key from the same player within the window answers what the first request
// answered and applies nothing again.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "pkg/xconf/settings.h"
#include "platform/http/context.h"

namespace varnholt::services {

inline constexpr std::string_view kRetryKeyHeader = "Idempotency-Key";
// A key used again for a request of another amount or body.
inline constexpr std::string_view kRetryKeyReused = "Idempotency-Key 已用于其他请求";
// A key used again after the window.
inline constexpr std::string_view kRetryKeyExpired = "Idempotency-Key 已过期";

// The request's key: empty when the header is absent. A header that is present but not 1-64
// printable ASCII characters is answered here with HTTP 400 and the envelope
// {"status":99,"msg":"Idempotency-Key 无效","data":null}, and std::nullopt comes back.
std::optional<std::string_view> RetryKey(http::Context& c);

// How long a key holds: "idempotency_window" (24h when unset or not positive).
std::chrono::seconds RetryKeyWindow(const xconf::Settings& s);

}  // namespace varnholt::services
