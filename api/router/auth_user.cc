#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "api/router/identify.h"
#include "api/router/router.h"
#include "internal/conf/conf.h"
#include "internal/data/user.h"
#include "internal/services/player_row.h"
#include "internal/services/store_failure.h"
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

enum class TokenCheck { kValid, kInvalid, kStoreFailed };

// The token must name a record written by login for exactly this userid. A Redis failure is
// neither: the wallet stays shut and the caller is told to retry, not to log in again.
TokenCheck CheckToken(http::Context& c, const redis::Client& rds, const std::string& tok,
                      const std::string& userid) {
  if (tok.empty()) return TokenCheck::kInvalid;
  const std::string key = xctx::TokenKey(tok);
  // One round trip reads the record and restarts its 24 hours: activity keeps a session alive.
  // (A token shown with another player's userid is refused; extending its own owner's session
  // then does no harm.) The player's token set lives as long as its longest-lived token, so it
  // is renewed in the same round trip.
  const std::string ttl = std::to_string(kTokenTTL.count());
  auto got =
      rds.Sequence({{"PEXPIRE", xctx::PlayerTokensKey(userid), ttl}, {"GETEX", key, "PX", ttl}});
  if (!got.ok()) {
    services::ReportStoreFailure(services::kRedis, c, got.error());
    return TokenCheck::kStoreFailed;
  }
  return got->type == redis::Reply::Type::kString && got->str == userid ? TokenCheck::kValid
                                                                        : TokenCheck::kInvalid;
}

void StoreBusy(http::Context& c, const Error& err) {
  services::ReportStoreFailure(services::kMysql, c, err);
  services::AnswerStoreBusy(c);
  c.Abort();
}

void Identify(http::Context& c, const conf::Stores& stores) {
  Caller caller = FindCaller(c);
  const std::string& userid = caller.info.Openid;
  if (userid.empty()) return Refuse(c, "传userid");
  switch (CheckToken(c, stores.rds, caller.token, userid)) {
    case TokenCheck::kValid:
      break;
    case TokenCheck::kInvalid:
      return Refuse(c, "token无效");
    case TokenCheck::kStoreFailed:
      services::AnswerStoreBusy(c);
      return c.Abort();
  }

  data::User user;
  user.Openid = userid;
  Status found = user.One(stores.Reader());
  if (sql::LookupFailed(found)) return StoreBusy(c, found.error());
  if (user.Id == 0) {
    if (Status saved = user.Save(stores.db); !saved.ok()) {
      // A userid the column cannot hold stays without a row, and the handler says so.
      if (saved.Is(ErrorKind::kValueRefused)) {
        user.Id = 0;
      } else if (!saved.Is(ErrorKind::kDuplicate)) {
        return StoreBusy(c, saved.error());
      } else if (Status again = user.One(stores.db); !again.ok()) {
        // The unique key on openid turned a racing second insert into a duplicate: the
        // winner's row is read instead.
        return StoreBusy(c, again.error());
      }
    }
  }

  caller.info.StoreCtx(c);
  services::PutUserRow(c, user);
}

}  // namespace

http::Handler AuthUser(const conf::Stores& stores) {
  return {"router.AuthUser", [stores](http::Context& c) { Identify(c, stores); }};
}

http::Handler AuthUser() { return AuthUser(conf::GetStores()); }

}  // namespace varnholt::router
