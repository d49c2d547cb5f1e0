#include "internal/services/payback.h"

#include <cstdint>
#include <string>

#include "internal/data/ledger.h"
#include "internal/services/player_row.h"
#include "internal/services/req.h"
#include "internal/services/store_failure.h"
#include "lib/applog/applog.h"
#include "lib/logs/logs.h"
#include "pkg/xctx/xctx.h"
#include "pkg/xnet/xnet.h"
#include "platform/http/bind.h"
#include "platform/sql/retry.h"

namespace varnholt::services {

namespace {

struct BeanData {
  int64_t bean = 0;
  // Signed: a debit shows as a negative number, never as a wrapped unsigned one.
  void WriteJson(http::JsonWriter& w) const { w.BeginObject().Key("bean").Int(bean).EndObject(); }
};

std::string Lookup(const data::ParamMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

Settlement StoreFailed(const Error& e) { return {0, e, true, "settlement (store)"}; }
Settlement Refused(std::string text, std::string_view step = "settlement") {
  return {0, Error(std::move(text)), false, step};
}

}  // namespace

data::ReqPay GatherPayment(const http::Context& c, const data::VerifySettings& settings,
                           std::string* envelope_step) {
  data::ReqPay req;
  req.OrderNo = c.Header("orderid");
  req.Receipt = c.Header("receipt");
  req.CurReceipt = c.Header("curReceipt");
  const std::string authbody(c.Header("Data"));

  if (c.Path().find("payback/appstore") != std::string_view::npos && !authbody.empty()) {
    data::ParamMap parm{{"app_id", "1001"}};
    const std::string& appkey =
        settings.brand == 1 ? settings.appkey_brand1 : settings.appkey_other;
    if (Status err = data::AuchCodeParser(authbody, parm, appkey, envelope_step); !err.ok()) {
      logs::Error(err.error());
    }
    req.OrderNo = Lookup(parm, "orderid");
    req.Receipt = Lookup(parm, "receipt");
  }
  req.isnew = !req.OrderNo.empty();

  if (req.OrderNo.empty()) {
    req.OrderNo = c.PostForm("orderid");
    req.Receipt = c.PostForm("receipt");
    req.CurReceipt = c.PostForm("curReceipt");
  }
  if (req.OrderNo.empty()) {
    // Only yields something when the envelope replaced a non-empty header with nothing.
    req.OrderNo = c.Header("Orderid");
    req.Receipt = c.Header("Receipt");
    req.CurReceipt = c.Header("CurReceipt");
  }
  return req;
}

namespace {

// True when the order is settled by this very transaction id: a try whose answer was lost did
// commit.
Result<bool> SettledBy(const sql::Db& db, const data::VerifiedPurchase& verified) {
  Result<sql::Rows> found = sql::QueryCommitted(
      db,
      "SELECT 1 FROM apple_order o JOIN apple_transaction t ON t.order_id = o.order_id "
      "WHERE o.order_id = ? AND o.status = 1 AND t.transaction_id = ?",
      {verified.OrderId, verified.TransactionId});
  if (!found) return found.error();
  return !found->empty();
}

// The order found settled already: by an earlier try of ours whose answer was lost (when
// `earlier_unseen`), or by another settlement.
Result<Settlement> AlreadySettled(const sql::Db& db, const data::VerifiedPurchase& verified,
                                  bool earlier_unseen) {
  if (earlier_unseen) {
    Result<bool> ours = SettledBy(db, verified);
    if (!ours) return ours.error();
    if (*ours) return Settlement{verified.Award, Ok(), false, {}};
  }
  return Refused("order " + verified.OrderId + " is already settled", "replay (order settled)");
}

// A credit in one exchange: each statement after the mark applies only when the mark did
// (@vh_m), so a lost race commits nothing. Steps: 0 START, 1 the mark, 2 SET, 3 the
// transaction's record, 4 the credit, 5 whether the ledger is open, 6 and 7 the ledger rows,
// 8 COMMIT.
Result<Settlement> CreditOnce(const sql::Db& db, const data::VerifiedPurchase& verified,
                              std::string_view caller_openid, const data::LedgerChange& entry,
                              sql::WriteTry& t) {
  sql::Params args{verified.OrderId, verified.TransactionId, verified.OrderId, verified.Award,
                   std::string(caller_openid)};
  std::string script =
      "START TRANSACTION;"
      "UPDATE apple_order SET status=1 WHERE order_id=? AND status=0;"
      "SET @vh_m = ROW_COUNT();"
      "INSERT INTO apple_transaction (transaction_id, order_id) SELECT ?, ? FROM DUAL WHERE "
      "@vh_m = 1;";
  if (entry.user_id != 0) {
    // The player's row id is known: the ledger rows need not read the player's row.
    script += "update user set bean=LAST_INSERT_ID(bean+?) where openid= ? AND @vh_m = 1;";
    script += data::LedgerAfterUpdate(entry, args);
  } else {
    script += "update user set bean=bean+? where openid= ? AND @vh_m = 1;";
    script += data::LedgerStatements(entry, "@vh_m = 1", "", args);
  }
  script += ";COMMIT";
  // COMMIT travels with the rest: a lost answer may hide a commit.
  t.committing = true;
  Result<std::vector<sql::StepResult>> r = db.Script(script, args);
  if (r.ok()) {
    if ((*r)[1].rows_affected == 0) return AlreadySettled(db, verified, t.earlier_unseen);
    if (entry.user_id != 0 && (*r)[4].rows_affected != 0) data::NoteLedgerOpened(entry.user_id);
    return Settlement{verified.Award, Ok(), false, {}};
  }
  if (r.Is(ErrorKind::kDuplicate)) {
    return Refused("transaction " + verified.TransactionId + " already settled an order",
                   "replay (transaction settled another order)");
  }
  if (r.Is(ErrorKind::kValueRefused)) return Refused(r.error().text);
  return r.error();
}

// One try: a refusal is a settlement with its error, a store failure the Result's error.
// `t.earlier_unseen` says an earlier try may have committed unseen, so an order found settled is
// looked at before it is refused.
Result<Settlement> SettleOnce(const sql::Db& db, const data::VerifiedPurchase& verified,
                              std::string_view caller_openid, const data::LedgerChange& entry,
                              sql::WriteTry& t) {
  if (verified.Award >= 0) return CreditOnce(db, verified, caller_openid, entry, t);
  // A debit needs the balance checked before anything commits, so it runs statement by
  // statement.
  Result<sql::Tx> tx = db.Begin();
  if (!tx) return tx.error();
  // Only one settlement of an order can move it from 0 to 1; the others change no row.
  Result<sql::ExecResult> marked =
      tx->Exec("UPDATE apple_order SET status=1 WHERE order_id=? AND status=0", {verified.OrderId});
  if (!marked) return marked.error();  // the Tx rolls back when it goes out of scope
  if (marked->rows_affected == 0) return AlreadySettled(db, verified, t.earlier_unseen);
  // A concurrent settlement of another order with the same transaction waits here on the key
  // and then fails as a duplicate.
  Result<sql::ExecResult> recorded =
      tx->Exec("INSERT INTO apple_transaction (transaction_id, order_id) VALUES (?,?)",
               {verified.TransactionId, verified.OrderId});
  if (!recorded) {
    if (recorded.Is(ErrorKind::kDuplicate)) {
      return Refused("transaction " + verified.TransactionId + " already settled an order",
                     "replay (transaction settled another order)");
    }
    return recorded.error();
  }
  // The column is unsigned: a debit happens only when the balance covers it.
  const uint64_t debit = static_cast<uint64_t>(-(verified.Award + 1)) + 1;
  Result<sql::ExecResult> debited =
      tx->Exec("update user set bean=bean-? where openid= ? and bean>=?",
               {debit, std::string(caller_openid), debit});
  if (!debited) return debited.error();
  if (debited->rows_affected == 0) {
    return Refused("balance of " + std::string(caller_openid) + " does not cover a debit of " +
                   std::to_string(debit));
  }
  if (Status err = data::AppendLedger(*tx, entry); !err.ok()) return err.error();
  t.committing = true;
  if (Status err = tx->Commit(); !err.ok()) return err.error();
  return Settlement{verified.Award, Ok(), false, {}};
}

}  // namespace

Settlement Settle(const sql::Db& db, const data::VerifiedPurchase& verified,
                  std::string_view caller_openid, uint64_t caller_id) {
  if (verified.Openid.empty() || verified.Openid != caller_openid) {
    return Refused(
        "caller " + std::string(caller_openid) + " did not create order " + verified.OrderId,
        "order owner");
  }
  // The status 0 -> 1 guard and the transaction's key make another try safe; a lost COMMIT
  // answer is settled by looking for the order settled with this transaction.
  // One ledger change for every try: its id cannot be written twice.
  data::LedgerChange entry = data::NewLedgerChange(data::reason::kSettlement, verified.Award);
  entry.openid = std::string(caller_openid);
  entry.user_id = caller_id;
  entry.known_opened = data::LedgerOpened(caller_id);
  entry.reference = verified.OrderId;
  Result<Settlement> s = sql::RetryWrite<Settlement>(
      [&](sql::WriteTry& t) { return SettleOnce(db, verified, caller_openid, entry, t); },
      [&](Settlement& out) -> Result<bool> {
        Result<bool> ours = SettledBy(db, verified);
        if (ours.ok() && *ours) out = {verified.Award, Ok(), false, {}};
        return ours;
      });
  if (!s.ok()) return StoreFailed(s.error());
  return std::move(*s);
}

void PayBack(http::Context& c, const conf::Stores& stores) {
  auto rsp = xnet::NewDefaultResponse();
  Req req;  // bound as every handler does; the order settled is the verified one
  http::Bind(c, req);
  const xctx::Info caller = xctx::LoadCtx(c);

  const data::VerifySettings settings = data::VerifySettings::From(stores);
  std::string envelope_step;
  const data::ReqPay payment = GatherPayment(c, settings, &envelope_step);
  data::VerifyResult verified = data::AppStore{}.Verify(stores.db, payment, settings);
  Settlement settled;
  if (!verified.error.ok()) {
    settled = {0, verified.error, verified.store_failure, verified.step};
  } else {
    const data::User* row = UserRow(c);
    settled = Settle(stores.db, *verified.purchase, caller.Openid,
                     row != nullptr && row->Openid == caller.Openid ? row->Id : 0);
  }
  if (!settled.error.ok()) {
    if (settled.store_failure) ReportStoreFailure(kMysql, c, settled.error.error());
    applog::Infof("校验失败 %v", settled.error.error());
    // The answer and the line above are the same for every refusal: this one says which check
    // it was. An envelope that did not open usually leaves no order number behind it.
    std::string step = envelope_step.empty() ? "" : envelope_step + ", then ";
    step += settled.step.empty() ? std::string_view("settlement") : settled.step;
    applog::Infof("settlement refused by: %v", step);
    rsp.Status = 99;
    rsp.Msg = "校验失败";
  } else {
    rsp.SetData(BeanData{settled.beans});
  }
  xnet::Successful(c, rsp);
}

}  // namespace varnholt::services
