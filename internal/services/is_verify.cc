/*
 * Answers two status queries from the reader database. One finds a user row by the decimal text of
 * the request's user id and reports its flag; the other counts the auth rows for a channel, app
 * and user. Both report a database failure before answering busy.
 */
#include "internal/services/is_verify.h"

#include "internal/data/auth_user.h"
#include "internal/data/user.h"
#include "internal/services/store_failure.h"
#include "internal/services/verify.h"
#include "lib/applog/applog.h"
#include "pkg/xnet/xnet.h"

namespace varnholt::services {
namespace {

struct IsAuthData {
  bool is_auth = false;
  void WriteJson(http::JsonWriter& w) const {
    w.BeginObject().Key("is_auth").Bool(is_auth).EndObject();
  }
};

}  // namespace

void IsVerify(http::Context& c, const conf::Stores& stores) {
  auto rsp = xnet::NewDefaultResponse();
  VerifyReq req;
  http::Bind(c, req);
  data::User user;
  user.Openid = std::to_string(req.UserId);
  // A missing row is no failure here: One leaves the record unchanged, so IsAuth stays 0 and the
  // answer is false.
  if (Status found = user.One(stores.Reader()); sql::LookupFailed(found)) {
    ReportStoreFailure(kMysql, c, found.error());
    return AnswerStoreBusy(c);
  }
  rsp.SetData(IsAuthData{user.IsAuth == 1});
  xnet::Successful(c, rsp);
}

void IsVerify2(http::Context& c, const conf::Stores& stores) {
  VerifyReq req;
  http::Bind(c, req);
  applog::Info("verify2", req.Form(true));
  data::AuthUser auth;
  auth.ChannelId = ParseClampedInt64(req.ChannelId);
  auth.AppId = ParseClampedInt64(req.AppId);
  auth.UserId = req.UserId;
  Result<int64_t> n = auth.Count(stores.Reader());
  if (!n.ok()) {
    ReportStoreFailure(kMysql, c, n.error());
    return xnet::Successful(c, StoreBusyRsp());
  }
  // One matching row or several give the same answer.
  if (*n != 0) {
    xnet::Successful(c, VerifyRsp{"done", 0, 0});
  } else {
    xnet::Successful(c, VerifyRsp{"", 0, 2});
  }
}

}  // namespace varnholt::services
