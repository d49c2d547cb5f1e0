#include "internal/services/payback.h"

#include <boost/json.hpp>
#include <cstdint>
#include <limits>
#include <string>

#include "internal/conf/conf.h"
#include "internal/data/appstore.h"
#include "internal/services/req.h"
#include "lib/applog/applog.h"
#include "pkg/xctx/xctx.h"
#include "pkg/xnet/xnet.h"
#include "platform/http/bind.h"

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

}  // namespace

Result<int64_t> AwardBeans(std::string_view award) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(award, ec);
  if (ec || !v.is_array()) return Error("award " + std::string(award) + " is not a list");
  const boost::json::array& list = v.get_array();
  std::vector<int64_t> entries;
  for (const auto& item : list) {
    if (item.is_int64()) {
      entries.push_back(item.get_int64());
    } else if (item.is_uint64() &&
               item.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      entries.push_back(static_cast<int64_t>(item.get_uint64()));
    } else if (item.is_null()) {
      entries.push_back(0);
    } else {
      return Error("award " + std::string(award) + " holds a value that is not an integer");
    }
  }
  if (entries.size() < 2) return Error("award " + std::string(award) + " has fewer than 2 entries");
  return entries[1];
}

Result<int64_t> Settle(const sql::Db& db, const data::ParamMap& verified,
                       std::string_view caller_openid) {
  const std::string creator = Lookup(verified, "openid");
  if (creator.empty() || creator != caller_openid) {
    return Error("caller " + std::string(caller_openid) + " did not create order " +
                 Lookup(verified, "order_id"));
  }
  Result<sql::Tx> tx = db.Begin();
  if (!tx) return tx.error();
  // Only one settlement of an order can move it from 0 to 1; the others change no row.
  Result<sql::ExecResult> marked =
      tx->Exec("UPDATE apple_order SET status=1 WHERE order_id=? AND status=0",
               {Lookup(verified, "order_id")});
  if (!marked) return marked.error();  // the Tx rolls back when it goes out of scope
  if (marked->rows_affected == 0) {
    return Error("order " + Lookup(verified, "order_id") + " is already settled");
  }
  // Read inside the transaction, after the mark: a store failure is what gets reported.
  Result<int64_t> beans = AwardBeans(Lookup(verified, "award"));
  if (!beans) return beans.error();

  const int64_t amount = *beans;
  if (amount >= 0) {
    Result<sql::ExecResult> credited = tx->Exec("update user set bean=bean+? where openid= ?",
                                                {amount, std::string(caller_openid)});
    if (!credited) return credited.error();
  } else {
    // The column is unsigned: a debit happens only when the balance covers it.
    const uint64_t debit = static_cast<uint64_t>(-(amount + 1)) + 1;
    Result<sql::ExecResult> debited =
        tx->Exec("update user set bean=bean-? where openid= ? and bean>=?",
                 {debit, std::string(caller_openid), debit});
    if (!debited) return debited.error();
    if (debited->rows_affected == 0) {
      return Error("balance of " + std::string(caller_openid) + " does not cover a debit of " +
                   std::to_string(debit));
    }
  }
  if (Status err = tx->Commit()) return *err;
  return amount;
}

void PayBack(http::Context& c) {
  auto rsp = xnet::NewDefaultResponse();
  Req req;  // bound as every handler does; the order settled is the verified one
  http::Bind(c, req);
  const xctx::Info caller = xctx::LoadCtx(c);

  data::VerifyResult verified = data::AppStore{}.Verify(c);
  Result<int64_t> credited = verified.error
                                 ? Result<int64_t>(*verified.error)
                                 : Settle(conf::Mysql("mysql"), *verified.map, caller.Openid);
  if (!credited) {
    applog::Infof("校验失败 %v", credited.error());
    rsp.Status = 99;
    rsp.Msg = "校验失败";
  } else {
    rsp.SetData(BeanData{*credited});
  }
  xnet::Successful(c, rsp);
}

}  // namespace varnholt::services
