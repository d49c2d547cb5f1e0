#include "internal/services/bean.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "internal/data/user.h"
#include "internal/services/outbound.h"
#include "internal/services/player_row.h"
#include "internal/services/print_line.h"
#include "internal/services/req.h"
#include "internal/services/retry_key.h"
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
  // Subtracting in unsigned arithmetic avoids the signed overflow of negating INT64_MIN; for -5 it
  // computes 0 - (2^64 - 5), which wraps to 5.
  return amount < 0 ? uint64_t{0} - static_cast<uint64_t>(amount) : static_cast<uint64_t>(amount);
}

}  // namespace

void BeanOp(http::Context& c, const conf::Stores& stores) {
  xctx::Info info;
  info.LoadCtx(c);
  Req req;
  http::Bind(c, req);
  const std::optional<std::string_view> key = RetryKey(c);
  if (!key) return;  // answered 400

  PrintLine({"dd", info.Openid});
  data::User user;
  if (const data::User* row = UserRow(c); row != nullptr && row->Openid == info.Openid) {
    user = *row;
  } else {
    user.Openid = info.Openid;
    // A change of nothing only reads, and may read any synced node.
    Status found = user.One(req.Bean == 0 ? stores.Reader() : stores.db);
    if (sql::LookupFailed(found)) {
      ReportStoreFailure(kMysql, c, found.error());
      return AnswerStoreBusy(c);
    }
  }
  PrintLine({"user", user.Form(false)});
  if (user.Id == 0) return xnet::Successful(c, Refusal("没有该用户"));

  const int64_t amount = req.Bean;
  uint64_t produced = user.Bean;
  if (amount != 0) {
    Result<data::BeanChange> change = Error("");
    if (amount < 0 && user.Bean < Magnitude(amount)) {
      // Too few beans as read, unless the key's change is what took them.
      if (key->empty()) return xnet::Successful(c, Refusal("豆豆数不够"));
      Result<std::optional<data::BeanChange>> earlier =
          data::FindBeanKey(stores.db, user.Id, *key, amount, RetryKeyWindow(*stores.settings));
      if (!earlier.ok()) {
        ReportStoreFailure(kMysql, c, earlier.error());
        return AnswerStoreBusy(c);
      }
      change = earlier->value_or(data::BeanChange{});
    } else {
      // One conditional update, so concurrent operations neither lose an update nor overdraw.
      change = data::ChangeBeans(stores.db, user.Id, user.Openid, amount, *key,
                                 RetryKeyWindow(*stores.settings));
    }
    if (!change.ok()) {
      if (!change.Is(ErrorKind::kValueRefused)) ReportStoreFailure(kMysql, c, change.error());
      return xnet::Successful(c, Refusal("更新失败"));
    }
    switch (change->outcome) {
      case data::BeanChange::Outcome::kApplied:
      case data::BeanChange::Outcome::kReplayed:
        produced = change->balance;
        break;
      case data::BeanChange::Outcome::kUnchanged:
        // The row exists, so no change means too few beans (a concurrent debit got there first).
        return xnet::Successful(c, Refusal("豆豆数不够"));
      case data::BeanChange::Outcome::kKeyReused:
        return xnet::Successful(c, Refusal(std::string(kRetryKeyReused)));
      case data::BeanChange::Outcome::kKeyExpired:
        return xnet::Successful(c, Refusal(std::string(kRetryKeyExpired)));
    }
  }

  xnet::base rsp = xnet::NewDefaultResponse();
  rsp.SetDataWith(
      [&](http::JsonWriter& w) { w.BeginObject().Key("bean").Uint(produced).EndObject(); });
  xnet::Successful(c, rsp);
}

}  // namespace varnholt::services
