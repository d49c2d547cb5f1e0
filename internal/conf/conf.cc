/*
 * Keeps the process-wide settings and store handles. Init copies the plain values into `conf`,
 * opens MySQL and Redis, and fills `stores`, which GetStores and the settings getters read from
 * then on; Recover closes the handles at shutdown. The getters that go through stores.settings
 * dereference it unchecked, so Init, or SetDepsForTest with settings, has to come first. Nothing
 * here takes a lock.
 */
#include "internal/conf/conf.h"

#include <algorithm>
#include <utility>

#include "lib/metrics/registry.h"
#include "pkg/orderid/orderid.h"
#include "pkg/xdb/xdb.h"
#include "pkg/xrds/xrds.h"

namespace varnholt::conf {

confs conf;

namespace {

// Holds a share of the settings, which keeps the references handed out by the getters below valid
// for as long as this object is not given other settings.
Stores stores;
// Not owned: the logger given to Init must live until Recover has run. Before Init, Logger() falls
// back to xlog::logger.
xlog::Xlog* program_logger = nullptr;

xlog::Xlog& Logger() { return program_logger != nullptr ? *program_logger : xlog::logger; }

// The MySQL pool's state in /metrics, read from the registered handle at every scrape. The first
// registration stays, so a second Init publishes nothing new.
void PublishPoolStats() {
  metrics::Registry& r = metrics::Default();
  // Wraps a field reader into a callback that looks the handle up anew at each call. With 10
  // connections open and 4 idle, the in-use gauge shows 6.
  auto stat = [](auto field) {
    return [field] { return static_cast<double>(field(Mysql("mysql").Stats())); };
  };
  (void)r.RegisterGaugeFunc("varnholt_mysql_pool_in_use", "MySQL connections borrowed now",
                            stat([](const sql::PoolStats& s) { return s.open - s.idle; }));
  (void)r.RegisterGaugeFunc("varnholt_mysql_pool_waiting",
                            "Borrowers waiting for a free MySQL connection at the cap",
                            stat([](const sql::PoolStats& s) { return s.waiting; }));
  (void)r.RegisterCounterFunc("varnholt_mysql_pool_opened_total", "MySQL connections opened",
                              stat([](const sql::PoolStats& s) { return s.opened_total; }));
  (void)r.RegisterCounterFunc("varnholt_mysql_pool_closed_total", "MySQL connections closed",
                              stat([](const sql::PoolStats& s) { return s.closed_total; }));
}

}  // namespace

text::Value confs::Form() const {
  std::vector<std::pair<text::Value, text::Value>> dbs;
  // Stores are shown by name and address, so logging this form prints no connection settings.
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

xconf::Settings ReadSettings() {
  xconf::Settings s = xconf::ReadSettings();
  // The sandbox address has to be settled first, since the endpoint list falls back to it. With
  // neither set, the list holds just kDefaultSandboxUrl.
  if (s.appstore_sandbox_url.empty()) s.appstore_sandbox_url = std::string(kDefaultSandboxUrl);
  if (s.appstore_endpoints.empty()) s.appstore_endpoints.push_back(s.appstore_sandbox_url);
  return s;
}

httpclient::Options OutboundOptions(const xconf::OutboundSettings& s) {
  httpclient::Options o;
  // Zero or negative settings leave the client's own defaults in place. The timeout is rounded up,
  // so 1 ns becomes 1 ms and not 0, and 1.5 ms becomes 2 ms.
  if (s.timeout > std::chrono::nanoseconds::zero())
    o.timeout = std::chrono::ceil<std::chrono::milliseconds>(s.timeout);
  if (s.max_body > 0) o.max_body = static_cast<size_t>(s.max_body);
  // Capped before the cast, as a value above INT32_MAX would not fit the int.
  if (s.max_inflight > 0)
    o.max_inflight = s.max_inflight > INT32_MAX ? INT32_MAX : static_cast<int>(s.max_inflight);
  if (s.max_inflight_bytes > 0) o.max_inflight_bytes = static_cast<size_t>(s.max_inflight_bytes);
  return o;
}

Status CheckInstanceId(const xconf::Settings& s) {
  // Without a configured id nothing is changed and order numbers go on using pid % 1000. Both 0
  // and 999 are accepted. Init does not make this check, so the caller has to.
  if (!s.instance_id) return Ok();
  const int64_t id = *s.instance_id;
  if (id < 0 || id > 999) {
    return Error("config: instance_id " + std::to_string(id) + " is outside 0-999");
  }
  // Order numbers carry it in place of pid % 1000, so instances on other hosts never collide.
  orderid::SetInstanceId(id);
  return Ok();
}

Status Init(xlog::Xlog& logger, const std::shared_ptr<const xconf::Settings>& settings) {
  program_logger = &logger;
  // `settings` must not be null; it is dereferenced here without a check.
  const xconf::Settings& s = *settings;
  conf.port = s.port;
  conf.notifyDomain = s.notify_domain;
  conf.brand = s.brand;
  conf.CancelUser = s.cancel_user;
  stores.settings = settings;
  stores.outbound = OutboundOptions(s.outbound);

  // Register ends the process when the store cannot be opened.
  sql::Db db = *xdb::Register("mysql", s.mysql);
  conf.dbMap["mysql"] = logger.GetMode() == "debug" ? db.Debug() : db;
  xrds::Registered r = xrds::Register("redis", s.redis);
  // Stored before the error is looked at, so Recover also closes a client whose registration
  // reported a failure. On that early return stores.db, stores.rds and stores.reads are not yet
  // filled.
  conf.rdsMap["redis"] = r.client;
  if (!r.err.ok()) return r.err.error().Wrap("/conf/conf/ironcap");
  // A read its node could not answer is read on the writer.
  sql::Db reads = xdb::RegisterReads("mysql", s.mysql);
  // Needs the "mysql" entry made above, which is the writer that reads fall back to. Without a
  // separate read store, `reads` stays unopened, and users of stores.reads must check is_open().
  if (reads.is_open()) reads = reads.WithFallback(Mysql("mysql"));
  stores.db = Mysql("mysql");
  stores.rds = RdsRedis("redis");
  stores.reads = reads.is_open() && logger.GetMode() == "debug" ? reads.Debug() : reads;
  PublishPoolStats();
  logger.Info("配置： %+v", conf.Form());
  return Ok();
}

int64_t Port() {
  // A port of 0 is replaced in `conf` itself, so code reading conf.port afterwards sees 9001 too.
  if (conf.port == 0) conf.port = 9001;
  return conf.port;
}

int64_t Brand() { return conf.brand; }
const std::string& CancelUser() { return conf.CancelUser; }
const std::string& AppkeyBrand1() { return stores.settings->appkey_brand1; }
const std::string& AppkeyOther() { return stores.settings->appkey_other; }

const std::string& AppstoreSandboxUrl() {
  // Covers settings that did not pass through ReadSettings above. It is static because the
  // function returns a reference.
  static const std::string fallback(kDefaultSandboxUrl);
  const std::string& set = stores.settings->appstore_sandbox_url;
  return set.empty() ? fallback : set;
}

const std::vector<std::string>& AppstoreEndpoints() {
  static const std::vector<std::string> fallback{std::string(kDefaultSandboxUrl)};
  const std::vector<std::string>& set = stores.settings->appstore_endpoints;
  return set.empty() ? fallback : set;
}

const std::string& VerifyBase() { return stores.settings->verify_base; }
const xconf::Settings& GetSettings() { return *stores.settings; }

int64_t MaxTokensPerPlayer() {
  // A negative setting is treated as 0.
  return std::max<int64_t>(0, stores.settings->redis.max_tokens_per_player);
}

sql::Db Mysql(std::string_view name) {
  // Uses find rather than [], so an unknown name gives a default handle and adds no entry to the
  // map.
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
  // The read handle is not in dbMap, so the loop above does not reach it.
  if (stores.reads.is_open()) (void)stores.reads.Close();
  for (const auto& [name, c] : conf.rdsMap) {
    Logger().Info("关闭 %v rds数据库", name);
    (void)c.Close();
  }
}

void SetStoresForTest(sql::Db db, redis::Client rds) {
  // The maps are set first because Mysql() and RdsRedis() read from them. The settings stay as
  // they were, and the read handle is reset to an unopened one.
  conf.dbMap["mysql"] = std::move(db);
  conf.rdsMap["redis"] = std::move(rds);
  stores.db = Mysql("mysql");
  stores.rds = RdsRedis("redis");
  stores.reads = sql::Db();
}

void SetDepsForTest(Deps deps) {
  // Copies the two handles into the maps before `deps` is moved from; the other way round the maps
  // would get moved-from handles. The move then replaces the whole of `stores`, settings and read
  // handle included.
  SetStoresForTest(deps.db, deps.rds);
  stores = std::move(deps);
}

}  // namespace varnholt::conf
