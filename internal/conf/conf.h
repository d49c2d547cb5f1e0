// The configuration record and the store registry.
//
// Written once by Init on the start task, before the HTTP server exists; read afterwards by any
// number of request threads without locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/xconf/settings.h"
#include "pkg/xlog/xlog.h"
#include "platform/base/error.h"
#include "platform/http/client/client.h"
#include "platform/redis/redis.h"
#include "platform/sql/sql.h"
#include "platform/text/value.h"

namespace varnholt::conf {

struct confs {
  std::map<std::string, sql::Db> dbMap;
  std::map<std::string, redis::Client> rdsMap;
  int64_t port = 0;
  std::string notifyDomain;
  int64_t brand = 0;
  std::string CancelUser;

  // "{dbMap:map[mysql:0x...] rdsMap:map[redis:0x...] port:0 notifyDomain: brand:0 CancelUser:}"
  // under "%+v"; store handles print as their addresses.
  text::Value Form() const;
};

inline constexpr std::string_view kDefaultSandboxUrl =
    "https://sandbox.itunes.apple.com/verifyReceipt";

extern confs conf;

// What the handlers are built with, once at start, and bound into the route table, so no request
// looks a store or a setting up by name: the two store handles (cheap to copy; they pick their
// pooled connection internally), the bounds of outbound calls and the settings.
struct Stores {
  Stores() = default;
  Stores(sql::Db d, redis::Client r, sql::Db rd = sql::Db())
      : db(std::move(d)), rds(std::move(r)), reads(std::move(rd)) {}

  sql::Db db;
  redis::Client rds;
  // "mysql.read_addr": the reads that may see any synced node (with wsrep_sync_wait); empty
  // when unset, and Reader() is then `db`.
  sql::Db reads = sql::Db();
  const sql::Db& Reader() const { return reads.is_open() ? reads : db; }
  httpclient::Options outbound;
  // Never null: the zero settings until Init.
  std::shared_ptr<const xconf::Settings> settings = std::make_shared<const xconf::Settings>();
};
using Deps = Stores;

// The settings of the loaded configuration with the service's defaults filled in:
// appstore_sandbox_url (the App Store's sandbox endpoint), appstore_endpoints (the sandbox URL
// alone).
xconf::Settings ReadSettings();
// The bounds of outbound calls: outbound.timeout, outbound.max_body (bytes) and
// outbound.max_inflight (calls per service); zero or less keeps the client's default.
httpclient::Options OutboundOptions(const xconf::OutboundSettings& s);

// Checks instance_id (0-999) and hands it to the order numbers; an error outside that.
Status CheckInstanceId(const xconf::Settings& s);

// Fills the record from `settings`, registers the stores (the statement-logging form of the
// MySQL handle when the logger's mode is "debug") and writes "配置： %+v" at info level. A MySQL
// failure ends the process inside the registration; a Redis PING failure is returned behind
// "/conf/conf/ironcap" (the client is registered all the same).
Status Init(xlog::Xlog& logger, const std::shared_ptr<const xconf::Settings>& settings);

// The configured port; 0 becomes 9001 (and stays so in the record).
int64_t Port();
int64_t Brand();
const std::string& CancelUser();
const std::string& AppkeyBrand1();
const std::string& AppkeyOther();
// "appstore_sandbox_url", else the App Store's sandbox endpoint.
const std::string& AppstoreSandboxUrl();
// "appstore_endpoints", else the sandbox URL alone.
const std::vector<std::string>& AppstoreEndpoints();

// "verify_base": the real-name service base that replaces the compiled-in one; empty when unset.
const std::string& VerifyBase();
// The settings Init was given (the zero settings before).
const xconf::Settings& GetSettings();

// "redis.max_tokens_per_player": live tokens a player keeps, the newest; 0 for no bound.
int64_t MaxTokensPerPlayer();

// The registered store of that name; a handle that is not open (every call fails) otherwise.
sql::Db Mysql(std::string_view name);
redis::Client RdsRedis(std::string_view name);

// The registered "mysql" and "redis" handles as one value (the same handles the lookups give).
// Built by Init (and by SetStoresForTest); before that both are handles that are not open.
const Stores& GetStores();

// Closes every store, writing "关闭 <name> mysql数据库" / "关闭 <name> rds数据库" through the
// logger's Info first. Entries stay registered, closed.
void Recover();

// Tests only: registers the given handles as "mysql" and "redis" without the start-up; a route
// table built afterwards uses them (and the settings already in place).
void SetStoresForTest(sql::Db db, redis::Client rds);
// Tests only: replaces the whole bundle (stores, outbound bounds, settings) and registers its
// handles as "mysql" and "redis".
void SetDepsForTest(Deps deps);

}  // namespace varnholt::conf
