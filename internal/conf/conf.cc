#include "internal/conf/conf.h"

#include <algorithm>
#include <utility>

#include "pkg/orderid/orderid.h"
#include "pkg/xconf/xconf.h"
#include "pkg/xdb/xdb.h"
#include "pkg/xrds/xrds.h"

namespace varnholt::conf {

confs conf;

namespace {

extras more;
Stores stores;
xlog::Xlog* program_logger = nullptr;

xlog::Xlog& Logger() { return program_logger != nullptr ? *program_logger : xlog::logger; }

void ReadExtras() {
  extras e;
  e.appkey_brand1 = xconf::GetString("appkey_brand1");
  e.appkey_other = xconf::GetString("appkey_other");
  e.appstore_sandbox_url = xconf::GetString("appstore_sandbox_url");
  if (e.appstore_sandbox_url.empty()) e.appstore_sandbox_url = std::string(kDefaultSandboxUrl);
  e.appstore_endpoints = xconf::GetStringList("appstore_endpoints");
  if (e.appstore_endpoints.empty()) e.appstore_endpoints.push_back(e.appstore_sandbox_url);
  e.verify_base = xconf::GetString("verify_base");
  e.max_tokens_per_player = std::max<int64_t>(0, xconf::GetInt("redis.max_tokens_per_player"));
  more = std::move(e);
}

}  // namespace

text::Value confs::Form() const {
  std::vector<std::pair<text::Value, text::Value>> dbs;
  for (const auto& [name, db] : dbMap) dbs.emplace_back(name, text::Value::Pointer(db.address()));
  std::vector<std::pair<text::Value, text::Value>> rds;
  for (const auto& [name, c] : rdsMap) rds.emplace_back(name, text::Value::Pointer(c.address()));
  return text::Record({{"dbMap", text::Map(std::move(dbs))},
                       {"rdsMap", text::Map(std::move(rds))},
                       {"port", port},
                       {"notifyDomain", notifyDomain},
                       {"brand", brand},
                       {"CancelUser", CancelUser}});
}

Status CheckInstanceId() {
  if (!xconf::IsSet("instance_id")) return Ok();
  const int64_t id = xconf::GetInt("instance_id");
  if (id < 0 || id > 999) {
    return Error("config: instance_id " + std::to_string(id) + " is outside 0-999");
  }
  // Order numbers carry it in place of pid % 1000, so instances on other hosts never collide.
  orderid::SetInstanceId(id);
  return Ok();
}

Status Init(xlog::Xlog& logger) {
  program_logger = &logger;
  conf.port = xconf::GetInt("port");
  conf.notifyDomain = xconf::GetString("notify_domain");
  conf.brand = xconf::GetInt("brand");
  conf.CancelUser = xconf::GetString("cancel_user");
  ReadExtras();

  for (const auto& name : dbList) {
    // Register ends the process when the store cannot be opened.
    sql::Db db = *xdb::Register(name);
    conf.dbMap[name] = logger.GetMode() == "debug" ? db.Debug() : db;
  }
  for (const auto& name : rdList) {
    xrds::Registered r = xrds::Register(name);
    conf.rdsMap[name] = r.client;
    if (!r.err.ok()) return r.err.error().Wrap("/conf/conf/ironcap");
  }
  // A read its node could not answer is read on the writer.
  sql::Db reads = xdb::RegisterReads("mysql");
  if (reads.is_open()) reads = reads.WithFallback(Mysql("mysql"));
  stores = {Mysql("mysql"), RdsRedis("redis"),
            reads.is_open() && logger.GetMode() == "debug" ? reads.Debug() : reads};
  logger.Info("配置： %+v", conf.Form());
  return Ok();
}

int64_t Port() {
  if (conf.port == 0) conf.port = 9001;
  return conf.port;
}

int64_t Brand() { return conf.brand; }
const std::string& CancelUser() { return conf.CancelUser; }
const std::string& AppkeyBrand1() { return more.appkey_brand1; }
const std::string& AppkeyOther() { return more.appkey_other; }

const std::string& AppstoreSandboxUrl() {
  static const std::string fallback(kDefaultSandboxUrl);
  return more.appstore_sandbox_url.empty() ? fallback : more.appstore_sandbox_url;
}

const std::vector<std::string>& AppstoreEndpoints() {
  static const std::vector<std::string> fallback{std::string(kDefaultSandboxUrl)};
  return more.appstore_endpoints.empty() ? fallback : more.appstore_endpoints;
}

const std::string& VerifyBase() { return more.verify_base; }

int64_t MaxTokensPerPlayer() { return more.max_tokens_per_player; }

sql::Db Mysql(std::string_view name) {
  auto it = conf.dbMap.find(std::string(name));
  return it == conf.dbMap.end() ? sql::Db() : it->second;
}

redis::Client RdsRedis(std::string_view name) {
  auto it = conf.rdsMap.find(std::string(name));
  return it == conf.rdsMap.end() ? redis::Client() : it->second;
}

const Stores& GetStores() { return stores; }

// Closing at shutdown: a failure to close leaves nothing to do but go on closing the rest.
void Recover() {
  for (const auto& [name, db] : conf.dbMap) {
    Logger().Info("关闭 %v mysql数据库", name);
    (void)db.Close();
  }
  if (stores.reads.is_open()) (void)stores.reads.Close();
  for (const auto& [name, c] : conf.rdsMap) {
    Logger().Info("关闭 %v rds数据库", name);
    (void)c.Close();
  }
}

void SetStoresForTest(sql::Db db, redis::Client rds) {
  conf.dbMap["mysql"] = std::move(db);
  conf.rdsMap["redis"] = std::move(rds);
  stores = {Mysql("mysql"), RdsRedis("redis")};
}

void SetExtrasForTest(extras e) { more = std::move(e); }

}  // namespace varnholt::conf
