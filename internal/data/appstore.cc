#include "internal/data/appstore.h"

#include <boost/json.hpp>
#include <chrono>
#include <limits>
#include <string>
#include <utility>

#include "internal/conf/conf.h"
#include "internal/data/apple_order.h"
#include "lib/logs/logs.h"
#include "lib/utils/utils.h"
#include "pkg/orderid/orderid.h"
#include "platform/http/client/client.h"
#include "platform/http/json_writer.h"
#include "platform/text/escape.h"
#include "platform/text/form.h"

namespace varnholt::data {

namespace json = boost::json;

namespace {

// A listed key that is absent or null keeps the zero value; another type is a decode failure.
bool ReadText(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out.assign(v->get_string().data(), v->get_string().size());
  return true;
}

bool ReadInt(const json::object& o, std::string_view key, int64_t& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (v->is_int64()) {
    out = v->get_int64();
    return true;
  }
  if (v->is_uint64() &&
      v->get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v->get_uint64());
    return true;
  }
  return false;  // fractions, exponents, out of range, texts, ...
}

bool DecodeInApp(const json::value& v, InApp& out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  const json::object& o = v.get_object();
  return ReadText(o, "transaction_id", out.TransactionId) &&
         ReadText(o, "original_transaction_id", out.OriginalTransactionId) &&
         ReadText(o, "product_id", out.ProductId) &&
         ReadText(o, "purchase_date_ms", out.PurchaseDateMs);
}

bool DecodeReceipt(const json::value& v, Receipt& out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  const json::object& o = v.get_object();
  if (!ReadText(o, "receipt_type", out.ReceiptType) || !ReadText(o, "product_id", out.ProductId) ||
      !ReadText(o, "transaction_id", out.TransactionId)) {
    return false;
  }
  const json::value* list = o.if_contains("in_app");
  if (list == nullptr || list->is_null()) return true;
  if (!list->is_array()) return false;
  out.InApp.clear();
  for (const json::value& item : list->get_array()) {
    InApp entry;
    if (!DecodeInApp(item, entry)) return false;
    out.InApp.push_back(std::move(entry));
  }
  return true;
}

std::string Lookup(const ParamMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

void Fail(ParamMap& returnMap, std::string_view msg, int64_t status, bool isnew) {
  returnMap["response_text"] = appstoreMsg(msg, status, isnew);
}

}  // namespace

text::Value ReqPay::Form() const { return text::FormOf(*this); }

text::Value InApp::Form() const { return text::FormOf(*this); }

text::Value Receipt::Form() const { return text::FormOf(*this); }

// Printed as a reference to the record: "&{...}".
text::Value RspApple::Form() const { return text::FormOf(*this, /*by_reference=*/true); }

Status DecodeRspApple(std::string_view body, RspApple& out) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return Error(ec.message());
  if (v.is_null()) return {};
  if (!v.is_object()) return Error("json: answer is not an object");
  const json::object& o = v.get_object();
  if (!ReadInt(o, "status", out.Status)) return Error("json: \"status\" is not an integer");
  if (!ReadText(o, "exception", out.Exception)) return Error("json: \"exception\" is not a text");
  if (const json::value* r = o.if_contains("receipt"); r != nullptr) {
    if (!DecodeReceipt(*r, out.Receipt)) return Error("json: \"receipt\" has a wrong type");
  }
  return {};
}

std::string appstoreMsg(std::string_view msg, int64_t status, bool isnew) {
  std::string out = isnew ? "{\"code\":" : "{\"status\":";
  out += std::to_string(status);
  out += isnew ? ",\"info\":" : ",\"msg\":";
  http::AppendJsonString(out, msg);
  out += '}';
  return out;
}

std::pair<std::string, std::string> detailReceipt(const RspApple& rspApple) {
  int64_t newest = 0;
  std::pair<std::string, std::string> ids;
  for (const auto& entry : rspApple.Receipt.InApp) {
    int64_t ms = utils::Atoi(entry.PurchaseDateMs, 0);
    if (ms > newest) {
      newest = ms;
      ids = {entry.ProductId, entry.TransactionId};
    }
  }
  return ids;
}

std::string detailCurReceipt(const RspApple& rspApple) { return rspApple.Receipt.TransactionId; }

std::string AppleRequestBody(std::string_view receipt) {
  std::string body = "{\"receipt-data\":";
  http::AppendJsonString(body, receipt);
  body += '}';
  return body;
}

AppleAnswer sendToAppstore(const std::string& appleUrl, std::string_view receipt,
                           ParamMap& returnMap, bool isnew, std::string_view orderNo) {
  AppleAnswer answer;
  const httpclient::Headers headers{{"Content-Type", "application/json"}};
  constexpr int kAttempts = 3;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    httpclient::Outcome out = httpclient::Post(appleUrl, AppleRequestBody(receipt), headers);
    if (out.failure == httpclient::Failure::kBuild) {
      Fail(returnMap, "send to apple err！", 601, isnew);
      answer.error = Error("send to apple err！");
      return answer;
    }
    if (out.failure == httpclient::Failure::kTransport) {
      if (attempt < kAttempts) continue;  // retried at once: the App Store is often flaky
      Fail(returnMap, "send to apple err！", 601, isnew);
      answer.error = Error("send to apple err！");
      return answer;
    }
    if (out.failure != httpclient::Failure::kNone) {
      Fail(returnMap, "request is err", 601, isnew);
      answer.error = Error("request is nil");
      return answer;
    }
    logs::Info("receipt:", text::Clip(out.response.body));
    if (!DecodeRspApple(out.response.body, answer.rsp).ok()) {
      Fail(returnMap, "request is err", 601, isnew);
      answer.error = Error("request is nil");
      return answer;
    }
    logs::Debug(text::Format("accept from appStore %v", {text::ClipValue(answer.rsp.Form())}));
    break;
  }
  if (answer.rsp.Status != 0) {
    logs::Error("订单ID:", orderNo, " 验证失败苹果返回:", text::ClipValue(answer.rsp.Form()));
    Fail(returnMap, "支付凭证验证不通过！" + appleUrl, -600, isnew);
    answer.error = Error("sign err");
  }
  return answer;
}

VerifySettings VerifySettings::FromConf() {
  VerifySettings s;
  s.brand = conf::Brand();
  s.appkey_brand1 = conf::AppkeyBrand1();
  s.appkey_other = conf::AppkeyOther();
  s.sandbox_url = conf::AppstoreSandboxUrl();
  s.endpoints = conf::AppstoreEndpoints();
  return s;
}

Result<int64_t> AwardBeans(std::string_view award) {
  boost::system::error_code ec;
  json::value v = json::parse(award, ec);
  if (ec || !v.is_array()) return Error("award " + std::string(award) + " is not a list");
  std::vector<int64_t> entries;
  for (const auto& item : v.get_array()) {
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

std::string AppStore::OrderNo() const {
  return orderid::Generate(std::chrono::system_clock::now());
}

VerifyResult AppStore::Verify(const sql::Db& db, const ReqPay& req) const {
  return Verify(db, req, VerifySettings::FromConf());
}

VerifyResult AppStore::Verify(const sql::Db& db, const ReqPay& req,
                              const VerifySettings& settings) const {
  logs::Debug("appStore verify begin");
  logs::Debug(text::Format("appStore 请求参数 %v", {text::ClipValue(req.Form())}));
  ParamMap returnMap;
  const bool isnew = req.isnew;
  auto failed = [&](Error err, bool store_failure = false) {
    VerifyResult r;
    r.error = std::move(err);
    r.response_text = Lookup(returnMap, "response_text");
    r.store_failure = store_failure;
    return r;
  };

  AppleOrder order;
  order.OrderId = req.OrderNo;
  Status found = order.One(db);
  if (!found.ok() || order.Status == 1) {
    logs::Error(text::ClipValue(req.Form()),
                text::Value::Error(found.ok() ? "<nil>" : found.error().text));
    Fail(returnMap, "order not find", -600, isnew);
    return failed(Error("order not find"), sql::LookupFailed(found));
  }
  if (order.OrderId.empty()) {
    logs::Error(text::ClipValue(req.Form()), "appStore order not find");
    Fail(returnMap, "order not find", -600, isnew);
    return failed(Error("order not find"));
  }

  std::string appleUrl = settings.sandbox_url;
  for (const auto& endpoint : settings.endpoints) {
    if (order.Url == endpoint) {
      appleUrl = order.Url;
      break;
    }
  }

  std::string transactionId;
  AppleAnswer answer;
  if (!req.CurReceipt.empty()) {
    answer = sendToAppstore(appleUrl, req.CurReceipt, returnMap, isnew, req.OrderNo);
    if (!answer.error.ok()) return failed(answer.error.error());
    transactionId = detailCurReceipt(answer.rsp);
  } else {
    answer = sendToAppstore(appleUrl, req.Receipt, returnMap, isnew, req.OrderNo);
    if (!answer.error.ok()) return failed(answer.error.error());
    transactionId = detailReceipt(answer.rsp).second;
  }
  logs::Info("appstore receipt:", text::ClipValue(answer.rsp.Receipt.Form()));
  if (transactionId.empty()) return failed(Error("transactionid is nil"));

  Result<int64_t> award = AwardBeans(order.Award);
  if (!award) return failed(award.error());

  VerifyResult ok;
  ok.purchase = VerifiedPurchase{order.OrderId, transactionId, order.Openid, *award};
  ok.response_text = appstoreMsg("success", 0, isnew);
  logs::Debug("苹果支付验证成功！");
  return ok;
}

}  // namespace varnholt::data
