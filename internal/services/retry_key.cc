#include "internal/services/retry_key.h"

#include "pkg/xnet/xnet.h"

namespace varnholt::services {

std::optional<std::string_view> RetryKey(http::Context& c) {
  if (!c.HasHeader(kRetryKeyHeader)) return std::string_view();
  const std::string_view key = c.Header(kRetryKeyHeader);
  bool ok = !key.empty() && key.size() <= 64;
  for (const char ch : key) ok = ok && ch >= 0x20 && ch <= 0x7e;
  if (ok) return key;
  xnet::base rsp = xnet::NewDefaultResponse();
  rsp.Status = 99;
  rsp.Msg = "Idempotency-Key 无效";
  c.JSON(400, xnet::ToJson(rsp));
  return std::nullopt;
}

std::chrono::seconds RetryKeyWindow(const xconf::Settings& s) {
  const auto d = std::chrono::duration_cast<std::chrono::seconds>(s.idempotency_window);
  return d.count() > 0 ? d : std::chrono::seconds(std::chrono::hours(24));
}

}  // namespace varnholt::services
