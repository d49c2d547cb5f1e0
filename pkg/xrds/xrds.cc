#include "pkg/xrds/xrds.h"

#include <limits>
#include <string>

#include "pkg/xconf/xconf.h"
#include "platform/log/plainlog.h"
#include "platform/service/probe.h"
#include "platform/text/value.h"

namespace varnholt::xrds {
namespace {
constexpr std::chrono::seconds kStartupCheck{10};
}  // namespace

Registered connRds(std::string_view Addr, std::string_view Pwd, int64_t db, int64_t poolsize) {
  redis::Options o;
  o.addr = std::string(Addr);
  o.password = std::string(Pwd);
  o.db = db;
  o.pool_size =
      poolsize <= 0 || poolsize > std::numeric_limits<int>::max() ? 0 : static_cast<int>(poolsize);
  const std::string what = "redis ping " + (o.addr.empty() ? "127.0.0.1:6379" : o.addr);
  Registered r{redis::Client(std::move(o)), std::nullopt};
  // The client has no read deadline: a server that accepts and never answers must still end
  // start-up, within the time MySQL's connect gets.
  r.err = service::Probe([c = r.client] { return c.Ping(); }).Run(kStartupCheck, what);
  return r;
}

Registered Register(std::string_view tag) {
  log::Plainf("Initializing Redis Client... %s %v \n", std::string(tag),
              xconf::Printable(tag, {"password"}));
  Registered r = connRds(
      xconf::GetString(xconf::Key(tag, "addr")), xconf::GetString(xconf::Key(tag, "password")),
      xconf::GetInt(xconf::Key(tag, "db")), xconf::GetInt(xconf::Key(tag, "poolsize")));
  if (r.err) {
    r.err = Error(
        text::Format("connRds err:%v %v", {text::Value::Error(r.err->text), std::string(tag)}));
  }
  return r;
}

}  // namespace varnholt::xrds
