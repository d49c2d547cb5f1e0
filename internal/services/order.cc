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
#include "platform/log/logger.h"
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

// Inserts the order under a fresh number. A number another instance took (its unique key) is
// replaced once; a lost answer is settled by looking the number up, and a later try keeps
// the number, so an insert that committed late stops the retry on the key.
Status Create(const sql::Db& db, data::AppleOrder& order) {
  bool renumbered = false;
  bool maybe_ours = false;  // an earlier try with this number may have committed unseen
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) sql::Backoff(attempt);
    order.Id = 0;
    Status err = order.Save(db);
    if (err.ok()) return Ok();
    sql::Failure f = sql::Classify(err.error(), /*committing=*/true);
    if (f == sql::Failure::kUnknown || (maybe_ours && sql::IsDuplicateKey(err.error()))) {
      Result<sql::Rows> found = sql::QueryCommitted(
          db, "SELECT `id` FROM `apple_order` WHERE `order_id` = ? AND `openid` = ?",
          {order.OrderId, order.Openid});
      if (!found) return err;
      if (!found->empty()) {
        return sql::ScanInt(found->rows[0][0], order.Id);
      }
      maybe_ours = true;
      f = sql::Failure::kRetry;
    } else if (sql::IsDuplicateKey(err.error()) && !renumbered) {
      renumbered = true;
      order.OrderId = data::AppStore{}.OrderNo();
      continue;
    }
    if (f != sql::Failure::kRetry || attempt + 1 >= sql::kWriteAttempts) return err;
  }
}

}  // namespace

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
  log::WriteAll(STDOUT_FILENO, line);

  const xctx::Info info = xctx::LoadCtx(c);
  data::AppleOrder order;
  order.OrderId = data::AppStore{}.OrderNo();
  order.Award = AwardText(req.Bean);
  order.Status = 0;
  order.Url = req.Url;
  order.Openid = info.Openid;
  const data::User* player = UserRow(c);
  if (!key->empty() && player != nullptr && player->Openid == info.Openid) {
    Result<data::KeyedOrder> made =
        data::CreateKeyedOrder(stores.db, order, player->Id, *key, RetryKeyWindow());
    if (!made.ok()) {
      if (!IsValueRefusal(made.error())) ReportStoreFailure(kMysql, c, made.error());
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
  if (Status err = Create(stores.db, order); !err.ok()) {
    if (!IsValueRefusal(err.error())) ReportStoreFailure(kMysql, c, err.error());
    rsp.Status = 99;
    rsp.Msg = "生成订单失败";
  } else {
    rsp.SetData(OrderData{order.OrderId});
  }
  xnet::Successful(c, rsp);
}

}  // namespace varnholt::services
