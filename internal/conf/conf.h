// The configuration record and the store registry.
//
// Written once by Init on the start task, before the HTTP server exists; read afterwards by any
// number of request threads without locks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/xlog/xlog.h"
#include "platform/base/error.h"
#include "platform/redis/redis.h"
#include "platform/sql/sql.h"
#include "platform/text/value.h"

namespace varnholt::conf {

// The names of the stores; the configuration only supplies their settings.
inline const std::vector<std::string> dbList{"mysql"};
inline const std::vector<std::string> rdList{"redis"};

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

// The deployment settings read beside the record. Secrets: never printed.
struct extras {
  std::string appkey_brand1;
  std::string appkey_other;
  std::string appstore_sandbox_url;
  std::vector<std::string> appstore_endpoints;
  std::string verify_base;            // empty: the program's compiled-in base
  int64_t max_tokens_per_player = 0;  // 0: every token lives out its own lifetime
};

inline constexpr std::string_view kDefaultSandboxUrl =
    "https://sandbox.itunes.apple.com/verifyReceipt";

extern confs conf;

// The two store handles every request uses, built once at start from the registry and bound
// into the route table, so no request looks a store up by name. Both handles are cheap to copy
// and pick their pooled connection internally.
struct Stores {
  sql::Db db;
  redis::Client rds;
  // "mysql.read_addr": the reads that may see any synced node (with wsrep_sync_wait); empty
  // when unset, and Reader() is then `db`.
  sql::Db reads = sql::Db();
  const sql::Db& Reader() const { return reads.is_open() ? reads : db; }
};

// Reads the optional key instance_id (0-999) into the order numbers; an error outside that.
Status CheckInstanceId();

// Fills the record from the loaded configuration, registers the stores (the statement-logging
// form of the MySQL handle when the logger's mode is "debug") and writes "配置： %+v" at info
// level. A MySQL failure ends the process inside the registration; a Redis PING failure is
// returned behind "/conf/conf/ironcap" (the client is registered all the same).
Status Init(xlog::Xlog& logger);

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
// table built afterwards uses them.
void SetStoresForTest(sql::Db db, redis::Client rds);
// Tests only: replaces the deployment settings beside the record.
void SetExtrasForTest(extras e);

}  // namespace varnholt::conf
