#include "pkg/xrds/xrds.h"

#include <algorithm>
#include <limits>
#include <string>

#include "pkg/xconf/xconf.h"
#include "platform/log/plainlog.h"
#include "platform/service/probe.h"
#include "platform/text/value.h"

namespace varnholt::xrds {
namespace {
constexpr std::chrono::seconds kStartupCheck{10};

// Whole milliseconds, rounded up so that a tiny positive limit stays a limit.
std::chrono::milliseconds Millis(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? std::chrono::milliseconds(0)
                        : std::chrono::ceil<std::chrono::milliseconds>(d);
}

}  // namespace

Registered connRds(std::string_view Addr, std::string_view Pwd, int64_t db, int64_t poolsize,
                   const Timeouts& timeouts, const Failover& failover) {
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
    o.locate = redis::SentinelLocator(failover.addrs, failover.master_name);
    what = "redis ping " + failover.master_name + " via sentinels";
  }
  Registered r{redis::Client(std::move(o)), Ok()};
  // The client's own limits (connect, then the reply) may add up to more than MySQL's connect
  // gets: the start-up check ends within that time whatever they are set to.
  r.err = service::Probe([c = r.client] { return c.Ping(); }).Run(kStartupCheck, what);
  return r;
}

Registered Register(std::string_view tag) {
  log::Plainf("Initializing Redis Client... %s %v \n", std::string(tag),
              xconf::Printable(tag, {"password"}));
  Timeouts t;
  t.dial = xconf::GetDuration(xconf::Key(tag, "dial_timeout"));
  t.read = xconf::GetDuration(xconf::Key(tag, "read_timeout"));
  t.write = xconf::GetDuration(xconf::Key(tag, "write_timeout"));
  Registered r = connRds(
      xconf::GetString(xconf::Key(tag, "addr")), xconf::GetString(xconf::Key(tag, "password")),
      xconf::GetInt(xconf::Key(tag, "db")), xconf::GetInt(xconf::Key(tag, "poolsize")), t,
      Failover{xconf::GetStringList(xconf::Key(tag, "sentinels")),
               xconf::GetString(xconf::Key(tag, "master_name")),
               xconf::GetInt(xconf::Key(tag, "min_replicas_ack"))});
  if (!r.err.ok()) {
    r.err = Error(text::Format("connRds err:%v %v",
                               {text::Value::Error(r.err.error().text), std::string(tag)}));
  }
  return r;
}

}  // namespace varnholt::xrds
