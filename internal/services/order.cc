#include "internal/services/order.h"

#include <unistd.h>

#include <string>

#include "internal/data/apple_order.h"
#include "internal/data/appstore.h"
#include "internal/services/player_row.h"
#include "internal/services/req.h"
#include "internal/services/retry_key.h"
#include "internal/services/store_failure.h"
#include "pkg/xctx/xctx.h"
#include "pkg/xnet/xnet.h"
#include "platform/http/bind.h"
#include "platform/http/json_writer.h"
#include "platform/log/output.h"
#include "platform/log/redact.h"
#include "platform/sql/retry.h"
#include "platform/text/escape.h"
#include "platform/text/value.h"

namespace varnholt::services {

namespace {

struct OrderData {
  std::string orderid;
  void WriteJson(http::JsonWriter& w) const {
    w.BeginObject().Key("orderid").String(orderid).Key("is_test").Int(0).EndObject();
  }
};

}  // namespace

Status CreateOrder(const sql::Db& db, data::AppleOrder& order) {
  bool renumbered = false;
  return sql::RetryWrite(
      [&](sql::WriteTry& t) {
        order.Id = 0;
        t.committing = true;  // one autocommit insert
        Status err = order.Save(db);
        if (err.Is(ErrorKind::kDuplicate)) {
          if (t.earlier_unseen) {
            t.look = true;  // most likely our own earlier insert
          } else if (!renumbered) {
            renumbered = true;
            order.OrderId = data::AppStore{}.OrderNo();
            t.renew = true;
          }
        }
        return err;
      },
      [&]() -> Result<bool> {
        Result<sql::Rows> found = sql::QueryCommitted(
            db, "SELECT `id` FROM `apple_order` WHERE `order_id` = ? AND `openid` = ?",
            {order.OrderId, order.Openid});
        if (!found) return found.error();
        if (found->empty()) return false;
        if (Status s = sql::ScanInt(found->rows[0][0], order.Id); !s.ok()) return s.error();
        return true;
      });
}

std::string AwardText(int64_t bean) {
  http::JsonWriter w;
  w.BeginArray().Int(15).Int(bean).EndArray();
  return w.Take();
}

void Order(http::Context& c, const conf::Stores& stores) {
  auto rsp = xnet::NewDefaultResponse();
  Req req;
  http::Bind(c, req);
  const std::optional<std::string_view> key = RetryKey(c);
  if (!key) return;  // answered 400

  std::string line = text::EscapeControls(req.Form(/*by_reference=*/true).Plain());
  line += '\n';
  log::Emit(STDOUT_FILENO, line);

  const xctx::Info info = xctx::LoadCtx(c);
  data::AppleOrder order;
  order.OrderId = data::AppStore{}.OrderNo();
  order.Award = AwardText(req.Bean);
  order.Status = 0;
  order.Url = req.Url;
  order.Openid = info.Openid;
  const data::User* player = UserRow(c);
  if (!key->empty() && player != nullptr && player->Openid == info.Openid) {
    Result<data::KeyedOrder> made = data::CreateKeyedOrder(stores.db, order, player->Id, *key,
                                                           RetryKeyWindow(*stores.settings));
    if (!made.ok()) {
      if (!made.Is(ErrorKind::kValueRefused)) ReportStoreFailure(kMysql, c, made.error());
      rsp.Status = 99;
      rsp.Msg = "生成订单失败";
    } else if (made->outcome == data::KeyedOrder::Outcome::kKeyReused) {
      rsp.Status = 99;
      rsp.Msg = std::string(kRetryKeyReused);
    } else if (made->outcome == data::KeyedOrder::Outcome::kKeyExpired) {
      rsp.Status = 99;
      rsp.Msg = std::string(kRetryKeyExpired);
    } else {
      rsp.SetData(OrderData{made->order_id});
    }
    return xnet::Successful(c, rsp);
  }
  if (Status err = CreateOrder(stores.db, order); !err.ok()) {
    if (!err.Is(ErrorKind::kValueRefused)) ReportStoreFailure(kMysql, c, err.error());
    rsp.Status = 99;
    rsp.Msg = "生成订单失败";
  } else {
    rsp.SetData(OrderData{order.OrderId});
  }
  xnet::Successful(c, rsp);
}

}  // namespace varnholt::services
