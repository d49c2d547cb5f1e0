/*
 * Turns the configured limits into checked rules and builds the middleware that enforces them.
 * ReadLimitSettings validates everything at once; RateLimit then asks KeysFor for a function that
 * names the counters of a request, hands its result to xlimit::Hit and acts on the verdict. Both
 * KeysFor and LimitsOn choose by the same route names and treat any unlisted name as "cancel", so
 * a new route must be added to both.
 */
#include "api/router/limits.h"

#include <functional>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/services/cancel.h"
#include "internal/services/req.h"
#include "internal/services/store_failure.h"
#include "internal/services/verify.h"
#include "lib/metrics/operations.h"
#include "lib/utils/codec.h"
#include "pkg/xconf/settings.h"
#include "pkg/xctx/xctx.h"
#include "pkg/xmd5/xmd5.h"
#include "pkg/xnet/xnet.h"
#include "platform/http/bind.h"

namespace varnholt::router {
namespace {

constexpr std::string_view kTooMany = "请求过于频繁，请稍后再试";
// Longer names (an openid is any text a client chose) are digested to keep Redis keys small.
constexpr size_t kMaxName = 64;

// The window is cut to whole milliseconds before the test: 500 microseconds become 0 and are
// refused when a count is set. A count of 0 needs no window.
Result<xlimit::Rule> ReadRule(std::string_view name, const xconf::RateRuleSettings& s) {
  const std::string base = "rate_limits." + std::string(name);
  xlimit::Rule r;
  r.count = s.count;
  r.window = std::chrono::duration_cast<std::chrono::milliseconds>(s.window);
  if (r.count > 0 && r.window.count() <= 0) {
    return Error("config: " + base + ".count needs a window of 1ms or more");
  }
  return r;
}

// The route prefix keeps counters apart, so one openid has separate "auth:" and "payback:" counts.
// A name of 64 bytes stays as it is and one of 65 is digested; a SHA-256 hex digest is exactly 64
// and is not hashed again.
std::string Name(std::string_view route, std::string_view who) {
  std::string n(route);
  n += ':';
  if (who.size() > kMaxName) {
    n += xmd5::GetMD5Encode(who);
  } else {
    n.append(who);
  }
  return n;
}

using KeysFn = std::function<std::vector<xlimit::Counted>(http::Context&)>;

// The returned function captures rules, key and proxies by value, because it runs on later
// requests, when the settings passed in may be gone.
KeysFn KeysFor(std::string_view route, const LimitSettings& l) {
  if (route == "login") {
    return [login = l.login, login_ip = l.login_ip, proxies = l.proxies](http::Context& c) {
      std::vector<xlimit::Counted> out;
      // Each login rule is tested by itself, since LimitsOn installs the middleware when either is
      // on; the body is bound only for the device rule.
      if (login.on()) {
        services::Req req;
        http::Bind(c, req);
        out.push_back({Name("login", xmd5::GetMD5Encode(req.Uuid)), login});
      }
      if (login_ip.on()) out.push_back({Name("login_ip", proxies.ClientAddress(c)), login_ip});
      return out;
    };
  }
  if (route == "auth" || route == "payback") {
    const xlimit::Rule rule = route == "auth" ? l.auth : l.payback;
    // The openid comes from the request context, so AuthUser must run earlier in the chain. The
    // route is copied into a string because a string_view would only borrow its text.
    return [rule, route = std::string(route)](http::Context& c) {
      return std::vector<xlimit::Counted>{{Name(route, xctx::LoadCtx(c).Openid), rule}};
    };
  }
  if (route == "verify") {
    return [rule = l.verify, key = l.identity_key](http::Context& c) {
      services::VerifyReq req;
      http::Bind(c, req);
      // Identity numbers enter the counter name only as a keyed hash, so the number itself is not
      // written to Redis.
      return std::vector<xlimit::Counted>{
          {Name("verify", utils::HmacSha256Hex(key, req.UserIdNum)), rule}};
    };
  }
  return [rule = l.cancel, key = l.identity_key](http::Context& c) {
    services::CancelReq req;
    services::BindCancelReq(c, req);
    return std::vector<xlimit::Counted>{
        {Name("cancel", utils::HmacSha256Hex(key, req.IdentityNumber)), rule}};
  };
}

}  // namespace

// The router asks this before installing RateLimit. Apart from login, KeysFor does not test
// whether its rule is on.
bool LimitsOn(std::string_view route, const LimitSettings& l) {
  if (route == "login") return l.login.on() || l.login_ip.on();
  if (route == "auth") return l.auth.on();
  if (route == "payback") return l.payback.on();
  if (route == "verify") return l.verify.on();
  return l.cancel.on();
}

namespace {

void TooMany(http::Context& c, std::chrono::milliseconds retry_after) {
  metrics::RecordRateLimited(c.FullPath());
  // Rounds up to whole seconds, so a client is not told to return too early: 1500 ms gives 2, and
  // 0 ms is raised to 1.
  const int64_t seconds = std::max<int64_t>(1, (retry_after.count() + 999) / 1000);
  c.SetHeader("Retry-After", std::to_string(seconds));
  xnet::base rsp = xnet::NewDefaultResponse();
  rsp.Status = 99;
  rsp.Msg = std::string(kTooMany);
  c.JSON(429, xnet::ToJson(rsp));
  c.Abort();
}

}  // namespace

Result<LimitSettings> ReadLimitSettings(const xconf::Settings& s) {
  LimitSettings l;
  const xconf::RateLimitSettings& c = s.rate_limits;
  const std::tuple<const char*, xlimit::Rule*, const xconf::RateRuleSettings*> rules[] = {
      {"login", &l.login, &c.login},    {"login_ip", &l.login_ip, &c.login_ip},
      {"auth", &l.auth, &c.auth},       {"payback", &l.payback, &c.payback},
      {"verify", &l.verify, &c.verify}, {"cancel", &l.cancel, &c.cancel}};
  // Each row ties a configuration name to its source and its target; the first bad rule ends the
  // reading.
  for (const auto& [name, rule, set] : rules) {
    auto r = ReadRule(name, *set);
    if (!r.ok()) return r.error();
    *rule = *r;
  }
  // Only the exact text "true" closes on a Redis failure; any other value lets requests through.
  l.fail_closed = c.fail_closed == "true";
  l.identity_key = c.identity_key;
  // Must follow the loop, which fills the rules tested here.
  if ((l.verify.on() || l.cancel.on()) && l.identity_key.empty()) {
    return Error(
        "config: rate_limits.verify and rate_limits.cancel count identity numbers under a keyed "
        "hash: set rate_limits.identity_key");
  }
  auto proxies = TrustedProxies::Parse(s.http_trusted_proxies);
  if (!proxies.ok()) return proxies.error();
  l.proxies = std::move(*proxies);
  return l;
}

http::Handler RateLimit(std::string_view route, const LimitSettings& limits,
                        const conf::Stores& stores) {
  return {"router.RateLimit." + std::string(route),
          [keys = KeysFor(route, limits), fail_closed = limits.fail_closed,
           rds = stores.rds](http::Context& c) {
            auto verdict = xlimit::Hit(rds, keys(c));
            // Returning without Abort lets the chain go on, so with fail_closed off a Redis
            // failure is reported but the request is still served uncounted.
            if (!verdict.ok()) {
              services::ReportStoreFailure(services::kRedis, c, verdict.error());
              if (fail_closed) {
                services::AnswerStoreBusy(c);
                c.Abort();
              }
              return;
            }
            if (!verdict->allowed) TooMany(c, verdict->retry_after);
          }};
}

}  // namespace varnholt::router
