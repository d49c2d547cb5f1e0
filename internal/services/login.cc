#include "internal/services/login.h"

#include <cstdint>
#include <utility>

#include "internal/data/user.h"
#include "internal/services/req.h"
#include "pkg/xctx/xctx.h"
#include "pkg/xmd5/xmd5.h"
#include "pkg/xnet/xnet.h"
#include "pkg/xtoken/xtoken.h"
#include "platform/http/bind.h"
#include "platform/text/value.h"

namespace varnholt::services {

Result<std::string> genToken() { return xtoken::New(); }

void Login(http::Context& c) {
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
  (void)user.One();
  if (user.Id == 0) {
    // The unique openid makes a racing first login a no-op, so the first nickname stays.
    user.Nickname = req.Nickname;
    (void)user.Save();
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
  (void)info.StoreRds();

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
