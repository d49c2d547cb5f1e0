#include "internal/services/ready.h"

#include <chrono>
#include <functional>

#include "internal/conf/conf.h"
#include "platform/async/async.h"
#include "platform/http/json_writer.h"

namespace varnholt::services {
namespace {

// Short enough for a load balancer's check interval, long enough for a loaded store.
constexpr std::chrono::milliseconds kReadyLimit{1000};

// One store's check under a budget of its own: a silent store costs at most its second, and
// its pooled waits and replies end then like any request's.
std::string_view Check(const std::function<Status()>& check) {
  async::BudgetScope budget(async::After(kReadyLimit));
  const Status st = check();
  if (st.ok()) return "ok";
  return async::BudgetSpent() ? "timeout" : "error";
}

}  // namespace

void Ready(http::Context& c) {
  const std::string_view mysql =
      Check([] { return conf::Mysql("mysql").Query("SELECT 1").status(); });
  const std::string_view redis = Check([] { return conf::RdsRedis("redis").Ping(); });
  const bool ready = mysql == "ok" && redis == "ok";
  http::JsonWriter w;
  w.BeginObject();
  w.Key("ready").Bool(ready);
  w.Key("mysql").String(mysql);
  w.Key("redis").String(redis);
  w.EndObject();
  c.JSON(ready ? 200 : 503, w.Take());
}

}  // namespace varnholt::services
