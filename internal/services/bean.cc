#include "internal/services/bean.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "internal/data/user.h"
#include "internal/services/outbound.h"
#include "internal/services/player_row.h"
#include "internal/services/req.h"
#include "internal/services/store_failure.h"
#include "pkg/xctx/xctx.h"
#include "pkg/xnet/xnet.h"
#include "platform/http/bind.h"
#include "platform/text/value.h"

namespace varnholt::services {
namespace {

xnet::base Refusal(std::string msg) {
  xnet::base rsp = xnet::NewDefaultResponse();
  rsp.Status = 99;
  rsp.Msg = std::move(msg);
  return rsp;
}

// |amount| as unsigned, so the most negative amount needs a balance of 2^63.
uint64_t Magnitude(int64_t amount) {
  return amount < 0 ? uint64_t{0} - static_cast<uint64_t>(amount) : static_cast<uint64_t>(amount);
}

}  // namespace

void BeanOp(http::Context& c, const conf::Stores& stores) {
  xctx::Info info;
  info.LoadCtx(c);
  Req req;
  http::Bind(c, req);

  PrintLine({"dd", info.Openid});
  data::User user;
  if (const data::User* row = UserRow(c); row != nullptr && row->Openid == info.Openid) {
    user = *row;
  } else {
    user.Openid = info.Openid;
    Status found = user.One(stores.db);
    if (sql::LookupFailed(found)) {
      ReportStoreFailure(kMysql, c, found.error());
      return AnswerStoreBusy(c);
    }
  }
  PrintLine({"user", user.Form(false)});
  if (user.Id == 0) return xnet::Successful(c, Refusal("没有该用户"));

  const int64_t amount = req.Bean;
  if (amount < 0 && user.Bean < Magnitude(amount)) {
    return xnet::Successful(c, Refusal("豆豆数不够"));
  }

  uint64_t produced = user.Bean;
  if (amount != 0) {
    // One conditional statement, so concurrent operations neither lose an update nor overdraw.
    Result<std::optional<uint64_t>> balance = data::AddBeans(stores.db, user.Openid, amount);
    if (!balance.ok()) {
      if (!balance.Is(ErrorKind::kValueRefused)) ReportStoreFailure(kMysql, c, balance.error());
      return xnet::Successful(c, Refusal("更新失败"));
    }
    // The row exists, so no change means a concurrent debit got there first.
    if (!balance->has_value()) return xnet::Successful(c, Refusal("豆豆数不够"));
    produced = **balance;
  }

  xnet::base rsp = xnet::NewDefaultResponse();
  rsp.SetDataWith(
      [&](http::JsonWriter& w) { w.BeginObject().Key("bean").Uint(produced).EndObject(); });
  xnet::Successful(c, rsp);
}

}  // namespace varnholt::services
