#include "pkg/xdb/xdb.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "lib/metrics/operations.h"
#include "pkg/xconf/xconf.h"
#include "platform/log/output.h"
#include "platform/log/plainlog.h"
#include "platform/sql/retry.h"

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
  duration("node_check_interval", o.node_check_interval);
  o.on_address = [store = std::string(tag)](const std::string& addr, bool failover) {
    metrics::RecordStoreAddress(store, addr, failover);
  };
  return o;
}

namespace {

// A start-up failure: nothing was started that needs stopping.
[[noreturn]] void Fail(const Error& e) {
  log::Emit(STDERR_FILENO, e.text + "\n");
  (void)log::FlushOutput();
  std::fflush(nullptr);
  std::_Exit(2);
}

std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    std::string one = list.substr(at, end - at);
    one.erase(0, one.find_first_not_of(' '));
    one.erase(one.find_last_not_of(' ') + 1);
    if (!one.empty()) out.push_back(one);
    at = end + 1;
  }
  return out;
}

}  // namespace

Result<sql::Db> Register(std::string_view tag) {
  sql::SetRetryObserver([](std::string_view reason) { metrics::RecordSqlRetry(reason); });
  auto db = sql::Db::Open(genFmt(tag), Options(tag));
  if (!db.ok()) Fail(db.error());
  db->SetConnMaxIdleTime(xconf::GetDuration(xconf::Key(tag, "maxidletime")));
  db->SetConnMaxLifetime(xconf::GetDuration(xconf::Key(tag, "maxlifetime")));
  return db;
}

sql::Db RegisterReads(std::string_view tag) {
  std::vector<std::string> addrs = xconf::GetStringList(xconf::Key(tag, "read_addr"));
  if (addrs.empty()) return sql::Db();
  for (const std::string& a : SplitList(xconf::GetString(xconf::Key(tag, "addr")))) {
    if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
  }
  std::string list;
  for (const std::string& a : addrs) list += (list.empty() ? "" : ",") + a;
  log::Plainf("Initializing mysql Client... %s reads from %s \n", std::string(tag), list);
  sql::Options o = Options(tag);
  if (o.wsrep_sync_wait <= 0) o.wsrep_sync_wait = 1;
  o.on_address = [store = std::string(tag) + ".read"](const std::string& addr, bool failover) {
    metrics::RecordStoreAddress(store, addr, failover);
  };
  auto db = sql::Db::Open(xconf::GetString(xconf::Key(tag, "username")) + ":" +
                              xconf::GetString(xconf::Key(tag, "password")) + "@tcp(" + list +
                              ")/" + xconf::GetString(xconf::Key(tag, "db")) +
                              "?charset=" + xconf::GetString(xconf::Key(tag, "charset")),
                          std::move(o));
  if (!db.ok()) Fail(db.error());
  db->SetConnMaxIdleTime(xconf::GetDuration(xconf::Key(tag, "maxidletime")));
  db->SetConnMaxLifetime(xconf::GetDuration(xconf::Key(tag, "maxlifetime")));
  return *db;
}

}  // namespace varnholt::xdb
