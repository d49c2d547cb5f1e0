#include "internal/services/ready.h"

#include <chrono>
#include <functional>

#include "internal/conf/conf.h"
#include "internal/data/schema.h"
#include "platform/async/async.h"
#include "platform/http/json_writer.h"

namespace varnholt::services {
namespace {

// Short enough for a load balancer's check interval, long enough for a loaded store.
constexpr std::chrono::milliseconds kReadyLimit{1000};

// One store's check under a budget of its own: a silent store costs at most its second, and
// its pooled waits and replies end then like any request's.
std::string_view Check(const std::function<Status()>& check, Status* out = nullptr) {
  async::BudgetScope budget(async::After(kReadyLimit));
  const Status st = check();
  if (out != nullptr) *out = st;
  if (st.ok()) return "ok";
  return async::BudgetSpent() ? "timeout" : "error";
}

}  // namespace

void Ready(http::Context& c) {
  Status mysql_status;
  // Asking for the tables this version added answers as a ping too.
  const std::string_view mysql =
      Check([] { return data::CheckOwnSchema(conf::Mysql("mysql")); }, &mysql_status);
  const std::string_view redis = Check([] { return conf::RdsRedis("redis").Ping(); });
  const bool schema_missing = data::IsSchemaMissing(mysql_status);
  const bool ready = mysql == "ok" && redis == "ok";
  http::JsonWriter w;
  w.BeginObject();
  w.Key("ready").Bool(ready);
  w.Key("mysql").String(schema_missing ? "ok" : mysql);
  w.Key("redis").String(redis);
  if (schema_missing) w.Key("schema").String(mysql_status.error().text);
  w.EndObject();
  c.JSON(ready ? 200 : 503, w.Take());
}

}  // namespace varnholt::services
