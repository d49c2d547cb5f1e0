/*
 * Turns the settings of one store into a connection string and pool options, and opens MySQL
 * handles from them. Register opens the main handle, and RegisterReads a second one when read
 * addresses are configured; both start from Options and end the process through Fail if opening
 * fails. The address callbacks report to the metrics, with the read handle under a name of its
 * own.
 */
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
std::string genFmt(std::string_view tag, const xconf::MysqlSettings& s) {
  // Logs the loaded configuration under the tag without its password; the string returned below
  // does contain the password, so it must stay out of the logs.
  log::Plainf("Initializing mysql Client... %s %v \n", std::string(tag),
              xconf::Printable(tag, {"password"}));
  return s.username + ":" + s.password + "@tcp(" + s.addr + ")/" + s.db + "?charset=" + s.charset;
}

sql::Options Options(std::string_view tag, const xconf::MysqlSettings& s) {
  sql::Options o;
  // A key that is missing or empty keeps the default.
  if (s.connect_timeout) o.connect_timeout = *s.connect_timeout;
  if (s.read_timeout) o.read_timeout = *s.read_timeout;
  if (s.write_timeout) o.write_timeout = *s.write_timeout;
  if (s.pool_timeout) o.pool_timeout = *s.pool_timeout;
  if (s.max_open) {
    // Clamped before the narrowing cast, which could otherwise change the value: 5000000000
    // becomes 2147483647, and -3 becomes 0.
    o.max_open_conns =
        static_cast<int>(std::clamp<int64_t>(*s.max_open, 0, std::numeric_limits<int>::max()));
  }
  if (s.wsrep_sync_wait) {
    // Values outside the range move to its nearest end: 20 becomes 15 and -7 becomes -1.
    o.wsrep_sync_wait = static_cast<int>(std::clamp<int64_t>(*s.wsrep_sync_wait, -1, 15));
  }
  if (s.node_check_interval) o.node_check_interval = *s.node_check_interval;
  // The callback outlives this call, so it owns a copy of the tag; the view might dangle by then.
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
  // _Exit flushes no stdio buffers and runs no destructors or exit handlers, so open streams are
  // flushed by hand first.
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
    // For a piece of spaces only, the line above has already emptied it; the search then gives
    // npos, and npos + 1 wraps to 0, a valid position. Such pieces are dropped, so "a:1, ,b:2"
    // gives "a:1" and "b:2".
    one.erase(one.find_last_not_of(' ') + 1);
    if (!one.empty()) out.push_back(one);
    at = end + 1;
  }
  return out;
}

}  // namespace

Result<sql::Db> Register(std::string_view tag, const xconf::MysqlSettings& s) {
  sql::SetRetryObserver([](std::string_view reason) { metrics::RecordSqlRetry(reason); });
  auto db = sql::Db::Open(genFmt(tag, s), Options(tag, s));
  if (!db.ok()) Fail(db.error());
  db->SetConnMaxIdleTime(s.maxidletime);
  db->SetConnMaxLifetime(s.maxlifetime);
  return db;
}

sql::Db RegisterReads(std::string_view tag, const xconf::MysqlSettings& s) {
  std::vector<std::string> addrs = s.read_addr;
  if (addrs.empty()) return sql::Db();
  for (const std::string& a : SplitList(s.addr)) {
    // Read addresses keep their place at the front: read_addr "b:1" with addr "a:1,b:1" gives
    // "b:1,a:1". Duplicates are found by exact text.
    if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
  }
  std::string list;
  for (const std::string& a : addrs) list += (list.empty() ? "" : ",") + a;
  log::Plainf("Initializing mysql Client... %s reads from %s \n", std::string(tag), list);
  sql::Options o = Options(tag, s);
  // Raised for this handle only; without the wait, a node that lags behind could answer with data
  // older than a write already committed elsewhere.
  if (o.wsrep_sync_wait <= 0) o.wsrep_sync_wait = 1;
  // Replaces the callback set by Options, so that for the tag "mysql" the reads appear as
  // "mysql.read", apart from the writer.
  o.on_address = [store = std::string(tag) + ".read"](const std::string& addr, bool failover) {
    metrics::RecordStoreAddress(store, addr, failover);
  };
  auto db = sql::Db::Open(
      s.username + ":" + s.password + "@tcp(" + list + ")/" + s.db + "?charset=" + s.charset,
      std::move(o));
  if (!db.ok()) Fail(db.error());
  db->SetConnMaxIdleTime(s.maxidletime);
  db->SetConnMaxLifetime(s.maxlifetime);
  return *db;
}

}  // namespace varnholt::xdb
