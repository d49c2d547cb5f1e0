#include "internal/services/outbound.h"

#include <chrono>

#include "lib/metrics/operations.h"
#include "platform/http/client/client.h"

namespace varnholt::services {
namespace {

// The metrics label of a peer, from the fixed path each forwarding handler posts to.
std::string_view ServiceOf(std::string_view url) {
  // Matched on the end of the url, so the host does not matter, but a query string after the path
  // would give "other".
  if (url.ends_with("/api/auth/add")) return "verify";
  if (url.ends_with("/cancel/account/add")) return "cancel";
  return "other";
}

}  // namespace

Result<std::string> PostJson(const httpclient::Options& bounds, const std::string& url,
                             std::string_view body) {
  const auto started = std::chrono::steady_clock::now();
  auto out = httpclient::Post(bounds, url, body, {{"Content-Type", "application/json"}});
  metrics::RecordOutbound(ServiceOf(url), out.ok() ? "ok" : httpclient::FailureName(out.failure),
                          std::chrono::steady_clock::now() - started);
  if (!out.ok())
    return out.error.value_or(Error(std::string(httpclient::FailureName(out.failure))));
  return std::move(out.response.body);
}

}  // namespace varnholt::services
