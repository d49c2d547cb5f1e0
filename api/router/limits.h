// Per-player, per-device and per-identity request limits in front of the routes, counted in
// Redis (pkg/xlimit) so that every instance shares them. Off unless configured.
#pragma once

#include <string>

#include "api/router/trusted_proxies.h"
#include "internal/conf/conf.h"
#include "pkg/xlimit/xlimit.h"
#include "platform/base/error.h"
#include "platform/http/context.h"

namespace varnholt::router {

struct LimitSettings {
  xlimit::Rule login;     // per device (the uuid)
  xlimit::Rule login_ip;  // per client address
  xlimit::Rule auth;      // per openid: the wallet and order creation
  xlimit::Rule payback;   // per openid: settlement
  xlimit::Rule verify;    // per identity number (a keyed hash of it)
  xlimit::Rule cancel;    // per identity number (a keyed hash of it)
  bool fail_closed = false;
  std::string identity_key;  // the hash key; never logged
  TrustedProxies proxies;
};

// Reads "rate_limits.*" and "http_trusted_proxies". Errors: a bad CIDR, a count without a
// window, a limit by identity number without rate_limits.identity_key.
Result<LimitSettings> ReadLimitSettings(const xconf::Settings& s);

// Whether any rule of the route ("login", "auth", "payback", "verify", "cancel") is on.
bool LimitsOn(std::string_view route, const LimitSettings& limits);

// The middleware that counts each request of its routes: "login", "auth", "payback", "verify"
// or "cancel". Past a limit: 429 with the envelope {"status":99,"msg":"请求过于频繁，请稍后再试",
// "data":null} and Retry-After, counted in varnholt_rate_limited_total{path}. When Redis fails:
// the request goes on, or with fail_closed the store-failure answer. Nothing is counted (and
// no Redis call made) for rules that are off.
http::Handler RateLimit(std::string_view route, const LimitSettings& limits,
                        const conf::Stores& stores);

}  // namespace varnholt::router
