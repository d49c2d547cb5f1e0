#include "pkg/xrds/xrds.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <system_error>

#include "lib/metrics/operations.h"
#include "pkg/xconf/xconf.h"
#include "platform/log/plainlog.h"
#include "platform/service/probe.h"
#include "platform/text/value.h"

namespace varnholt::xrds {
namespace {
constexpr std::chrono::seconds kStartupCheck{10};

// Whole milliseconds, rounded up so that a tiny positive limit stays a limit.
std::chrono::milliseconds Millis(std::chrono::nanoseconds d) {
  // 1 ns becomes 1 ms and 1.5 ms becomes 2 ms; cutting off instead would turn 1 ns into 0, which
  // selects the client's default limit.
  return d.count() <= 0 ? std::chrono::milliseconds(0)
                        : std::chrono::ceil<std::chrono::milliseconds>(d);
}

// Logins wait for replicas that are not there (yet), so each would fail until they are.
void WarnFewReplicas(std::string_view tag, const redis::Client& c) {
  // This is the clamped value the client holds, not the raw setting; at zero no INFO is sent.
  const int want = c.options().min_replicas_ack;
  if (want <= 0) return;
  const std::string key = xconf::Key(tag, "min_replicas_ack");
  auto info = c.Command({"INFO", "replication"});
  const int64_t have = info.ok() ? ConnectedReplicas(info->str) : -1;
  if (!info.ok() || have < 0) {
    log::Plainf(
        "config warning: %s is %v, and the replicas of the primary could not be counted: %s", key,
        want, info.ok() ? std::string("no connected_slaves in INFO") : info.error().text);
    return;
  }
  if (have >= want) return;
  log::Plainf(
      "config warning: %s is %v, but the primary has %v replicas connected; logins fail until "
      "enough replicas confirm the token",
      key, want, have);
}

}  // namespace

int64_t ConnectedReplicas(std::string_view info) {
  constexpr std::string_view kField = "connected_slaves:";
  for (size_t at = 0; at < info.size();) {
    size_t end = info.find('\n', at);
    if (end == std::string_view::npos) end = info.size();
    std::string_view line = info.substr(at, end - at);
    // After a last line without a newline this passes the end and stops the loop.
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with(kField)) continue;
    line.remove_prefix(kField.size());
    int64_t n = -1;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), n);
    // The whole rest of the line must be a non-negative number: "2" gives 2, while "2x", "-3" and
    // an empty value give -1.
    return ec == std::errc() && p == line.data() + line.size() && n >= 0 ? n : -1;
  }
  return -1;
}

Registered connRds(std::string_view Addr, std::string_view Pwd, int64_t db, int64_t poolsize,
                   const Timeouts& timeouts, const Failover& failover, std::string_view store) {
  redis::Options o;
  o.addr = std::string(Addr);
  o.password = std::string(Pwd);
  o.db = db;
  o.pool_size =
      poolsize <= 0 || poolsize > std::numeric_limits<int>::max() ? 0 : static_cast<int>(poolsize);
  o.connect_timeout = Millis(timeouts.dial);
  o.read_timeout = Millis(timeouts.read);
  o.write_timeout = Millis(timeouts.write);
  std::string what = "redis ping " + (o.addr.empty() ? "127.0.0.1:6379" : o.addr);
  o.min_replicas_ack = static_cast<int>(
      std::clamp<int64_t>(failover.min_replicas_ack, 0, std::numeric_limits<int>::max()));
  if (!failover.addrs.empty() && !failover.master_name.empty()) {
    redis::SentinelLocator(failover.addrs, failover.master_name).Use(o);
    what = "redis ping " + failover.master_name + " via sentinels";
  }
  if (!store.empty()) {
    o.on_address = [name = std::string(store)](const std::string& addr, bool changed) {
      metrics::RecordStoreAddress(name, addr, changed);
    };
  }
  Registered r{redis::Client(std::move(o)), Ok()};
  // The client's own limits (connect, then the reply) may add up to more than MySQL's connect
  // gets: the start-up check ends within that time whatever they are set to.
  r.err = service::Probe([c = r.client] { return c.Ping(); }).Run(kStartupCheck, what);
  return r;
}

Registered Register(std::string_view tag, const xconf::RedisSettings& s) {
  log::Plainf("Initializing Redis Client... %s %v \n", std::string(tag),
              xconf::Printable(tag, {"password"}));
  Registered r = connRds(s.addr, s.password, s.db, s.poolsize,
                         Timeouts{s.dial_timeout, s.read_timeout, s.write_timeout},
                         Failover{s.sentinels, s.master_name, s.min_replicas_ack}, tag);
  if (!r.err.ok()) {
    r.err = Error(text::Format("connRds err:%v %v",
                               {text::Value::Error(r.err.error().text), std::string(tag)}));
    return r;
  }
  WarnFewReplicas(tag, r.client);
  return r;
}

}  // namespace varnholt::xrds
