// The one outbound exchange the forwarding handlers make (POST a JSON text, read the whole
// answer whatever its HTTP status).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/client/client.h"
#include "platform/text/value.h"

namespace varnholt::services {

// A fresh client per call, the client's deadline and bounds, the default redirect rule. Any
// answer body is returned; building, sending and reading failures are errors, and so are the
// deadline passing, an answer over the size cap and too many calls in flight to that service.
Result<std::string> PostJson(const httpclient::Options& bounds, const std::string& url,
                             std::string_view body);

// The answer text of a forwarding handler whose outside service could not be reached or
// answered nothing usable; what went wrong goes to the log, not to the player.
inline constexpr std::string_view kNetworkFailure = "网络错误请重试";

}  // namespace varnholt::services
