#include "internal/services/login.h"

#include <cstdint>
#include <utility>

#include "internal/data/user.h"
#include "internal/services/req.h"
#include "internal/services/store_failure.h"
#include "pkg/xctx/xctx.h"
#include "pkg/xmd5/xmd5.h"
#include "pkg/xnet/xnet.h"
#include "pkg/xtoken/xtoken.h"
#include "platform/http/bind.h"
#include "platform/text/value.h"

namespace varnholt::services {

Result<std::string> genToken() { return xtoken::New(); }

void Login(http::Context& c, const conf::Stores& stores) {
  xnet::base rsp = xnet::NewDefaultResponse();
  Req req;
  http::Bind(c, req);
  if (req.Uuid.empty() || req.Nickname.empty()) {
    rsp.Status = 99;
    rsp.Msg = "参数uuid和nickname为空";
    return xnet::Successful(c, rsp);
  }

  const std::string openid = xmd5::GetMD5Encode(req.Uuid);
  data::User user;
  user.Openid = openid;
  Status found = user.One(stores.Reader());
  if (sql::LookupFailed(found)) {
    ReportStoreFailure(kMysql, c, found.error());
    return AnswerStoreBusy(c);
  }
  if (user.Id == 0) {
    user.Nickname = req.Nickname;
    Status saved = user.Save(stores.db);
    // A nickname the column cannot hold leaves the player unstored, as a failed insert always
    // did; the identification creates the row on first sight.
    if (!saved.ok() && !saved.Is(ErrorKind::kValueRefused)) {
      // A racing first login inserted the row (the openid is unique), so its nickname stays.
      Status again = saved.Is(ErrorKind::kDuplicate) ? user.One(stores.db) : saved;
      if (!again.ok()) {
        ReportStoreFailure(kMysql, c, again.error());
        return AnswerStoreBusy(c);
      }
    }
  }

  auto token = genToken();
  if (!token.ok()) {
    rsp.Status = 99;
    rsp.Msg = "登录失败";
    return xnet::Successful(c, rsp);
  }
  xctx::Info info;
  info.Token = std::move(*token);
  info.Openid = openid;
  // Without its place in the player's set the token could not be revoked: the login fails
  // and a record already written expires on its own.
  if (auto recorded = xctx::StoreAndRecordToken(stores.rds, info, conf::MaxTokensPerPlayer());
      !recorded.ok()) {
    ReportStoreFailure(kRedis, c, recorded.error());
    return AnswerStoreBusy(c);
  }

  const uint64_t bean = user.Bean;
  rsp.SetDataWith([&](http::JsonWriter& w) {
    w.BeginObject()
        .Key("token")
        .String(info.Token)
        .Key("openid")
        .String(info.Openid)
        .Key("userid")
        .String(info.Userid)
        .Key("bean")
        .Uint(bean)
        .EndObject();
  });
  xnet::Successful(c, rsp);
}

}  // namespace varnholt::services
