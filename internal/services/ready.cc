#include "internal/services/ready.h"

#include <chrono>

#include "internal/conf/conf.h"
#include "internal/data/schema.h"
#include "platform/async/async.h"
#include "platform/http/json_writer.h"
#include "platform/service/probe.h"

namespace varnholt::services {
namespace {

// Short enough for a load balancer's check interval, long enough for a loaded store.
constexpr std::chrono::milliseconds kReadyLimit{1000};

const service::Probe& MysqlProbe() {
  // Asking for the tables this version added answers as a ping too.
  static const service::Probe p([] { return data::CheckOwnSchema(conf::Mysql("mysql")); });
  return p;
}

const service::Probe& RedisProbe() {
  static const service::Probe p([] { return conf::RdsRedis("redis").Ping(); });
  return p;
}

std::string_view StateOf(const Status& st) {
  if (st.ok()) return "ok";
  return service::Probe::TimedOut(st) ? "timeout" : "error";
}

}  // namespace

void Ready(http::Context& c) {
  Status mysql;
  Status redis;
  // The waits block; on a request coroutine they go to the blocking pool.
  async::RunBlocking([&] {
    const auto deadline = service::Probe::Clock::now() + kReadyLimit;
    const uint64_t m = MysqlProbe().Begin();
    const uint64_t r = RedisProbe().Begin();
    mysql = MysqlProbe().Await(m, deadline, kReadyLimit, "mysql");
    redis = RedisProbe().Await(r, deadline, kReadyLimit, "redis");
  });
  const bool ready = mysql.ok() && redis.ok();
  const bool schema_missing = data::IsSchemaMissing(mysql);
  http::JsonWriter w;
  w.BeginObject();
  w.Key("ready").Bool(ready);
  w.Key("mysql").String(schema_missing ? "ok" : StateOf(mysql));
  w.Key("redis").String(StateOf(redis));
  if (schema_missing) w.Key("schema").String(mysql.error().text);
  w.EndObject();
  c.JSON(ready ? 200 : 503, w.Take());
}

}  // namespace varnholt::services
