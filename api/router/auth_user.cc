#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "api/router/identify.h"
#include "api/router/router.h"
#include "internal/conf/conf.h"
#include "internal/data/user.h"
#include "pkg/xctx/xctx.h"
#include "platform/http/json_writer.h"

namespace varnholt::router {
namespace {

constexpr std::chrono::milliseconds kTokenTTL = std::chrono::seconds(xctx::kTokenTTLSeconds);

void Refuse(http::Context& c, std::string_view msg) {
  http::JsonWriter w;
  w.BeginObject().Key("msg").String(msg).Key("status").String("401").EndObject();
  c.JSON(401, w.Take());
  c.Abort();
}

// The token must name a record written by login for exactly this userid. Any Redis failure
// refuses: an unreachable store must not open the wallet.
bool TokenValid(const std::string& tok, const std::string& userid) {
  if (tok.empty()) return false;
  const redis::Client rds = conf::RdsRedis("redis");
  const std::string key = xctx::TokenKey(tok);
  // One round trip reads the record and restarts its 24 hours: activity keeps a session alive.
  // (A token shown with another player's userid is refused; extending its own owner's session
  // then does no harm.)
  auto got = rds.Command({"GETEX", key, "PX", std::to_string(kTokenTTL.count())});
  return got.ok() && got->type == redis::Reply::Type::kString && got->str == userid;
}

void Identify(http::Context& c) {
  Caller caller = FindCaller(c);
  const std::string& userid = caller.info.Openid;
  if (userid.empty()) return Refuse(c, "传userid");
  if (!TokenValid(caller.token, userid)) return Refuse(c, "token无效");

  // The unique key on openid turns a racing second insert into a harmless duplicate-key
  // error. Failures are left to the handler, which then finds no row and says so.
  data::User user;
  user.Openid = userid;
  (void)user.One();
  if (user.Id == 0) (void)user.Save();

  caller.info.StoreCtx(c);
}

}  // namespace

http::Handler AuthUser() { return {"router.AuthUser", Identify}; }

}  // namespace varnholt::router
