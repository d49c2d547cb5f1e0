#include "pkg/xdb/xdb.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "lib/metrics/operations.h"
#include "pkg/xconf/xconf.h"
#include "platform/log/output.h"
#include "platform/log/plainlog.h"

namespace varnholt::xdb {
std::string genFmt(std::string_view tag) {
  log::Plainf("Initializing mysql Client... %s %v \n", std::string(tag),
              xconf::Printable(tag, {"password"}));
  return xconf::GetString(xconf::Key(tag, "username")) + ":" +
         xconf::GetString(xconf::Key(tag, "password")) + "@tcp(" +
         xconf::GetString(xconf::Key(tag, "addr")) + ")/" +
         xconf::GetString(xconf::Key(tag, "db")) +
         "?charset=" + xconf::GetString(xconf::Key(tag, "charset"));
}

sql::Options Options(std::string_view tag) {
  sql::Options o;
  // A key that is missing or empty keeps the default.
  auto duration = [&](std::string_view name, std::chrono::nanoseconds& out) {
    const std::string key = xconf::Key(tag, name);
    if (!xconf::GetString(key).empty()) out = xconf::GetDuration(key);
  };
  duration("connect_timeout", o.connect_timeout);
  duration("read_timeout", o.read_timeout);
  duration("write_timeout", o.write_timeout);
  duration("pool_timeout", o.pool_timeout);
  const std::string max_open = xconf::Key(tag, "max_open");
  if (!xconf::GetString(max_open).empty()) {
    o.max_open_conns = static_cast<int>(
        std::clamp<int64_t>(xconf::GetInt(max_open), 0, std::numeric_limits<int>::max()));
  }
  const std::string sync_wait = xconf::Key(tag, "wsrep_sync_wait");
  if (!xconf::GetString(sync_wait).empty()) {
    o.wsrep_sync_wait = static_cast<int>(std::clamp<int64_t>(xconf::GetInt(sync_wait), -1, 15));
  }
  o.on_address = [store = std::string(tag)](const std::string& addr, bool failover) {
    metrics::RecordStoreAddress(store, addr, failover);
  };
  return o;
}

Result<sql::Db> Register(std::string_view tag) {
  auto db = sql::Db::Open(genFmt(tag), Options(tag));
  if (!db.ok()) {
    // A start-up failure: nothing was started that needs stopping.
    log::Emit(STDERR_FILENO, db.error().text + "\n");
    (void)log::FlushOutput();
    std::fflush(nullptr);
    std::_Exit(2);
  }
  db->SetConnMaxIdleTime(xconf::GetDuration(xconf::Key(tag, "maxidletime")));
  db->SetConnMaxLifetime(xconf::GetDuration(xconf::Key(tag, "maxlifetime")));
  return db;
}

}  // namespace varnholt::xdb
