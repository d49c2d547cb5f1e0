/*
 * Verifies App Store purchases against stored orders without changing either. AppStore::Verify
 * loads the order, picks an endpoint, obtains a transaction and product id, and then checks the
 * product against the order's award. The ids come from VerifyWithoutEndpoint when it gives an
 * answer, otherwise from a POST whose JSON reply is decoded into RspApple by the described-field
 * readers. Failing steps leave their client text in the caller's ParamMap under "response_text",
 * and Verify copies it into the result.
 */
#include "internal/data/appstore.h"

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <limits>
#include <string>
#include <tuple>
#include <utility>

#include "internal/conf/conf.h"
#include "internal/data/apple_order.h"
#include "internal/data/signed_purchase.h"
#include "lib/logs/logs.h"
#include "lib/metrics/operations.h"
#include "lib/utils/utils.h"
#include "pkg/orderid/orderid.h"
#include "platform/http/client/client.h"
#include "platform/http/json_writer.h"
#include "platform/text/escape.h"
#include "platform/text/form.h"

namespace varnholt::data {

namespace json = boost::json;

namespace {

// A value that is null keeps the zero value; another type than the field's is a failure.
template <fields::Described R>
bool ReadValue(const json::value& v, R& out);

bool ReadValue(const json::value& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out.assign(v.get_string().data(), v.get_string().size());
  return true;
}

bool ReadValue(const json::value& v, int64_t& out) {
  if (v.is_null()) return true;
  if (v.is_int64()) {
    out = v.get_int64();
    return true;
  }
  // The parser yields an unsigned value for integers above the signed maximum, so
  // 9223372036854775808 falls through to the refusal instead of wrapping to a negative number.
  if (v.is_uint64() &&
      v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get_uint64());
    return true;
  }
  return false;  // fractions, exponents, out of range, texts, ...
}

template <typename T>
bool ReadValue(const json::value& v, std::vector<T>& out) {
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  // A present list replaces the old content, while a null one leaves it as it was.
  out.clear();
  for (const json::value& item : v.get_array()) {
    T entry;
    if (!ReadValue(item, entry)) return false;
    out.push_back(std::move(entry));
  }
  return true;
}

template <typename T>
constexpr std::string_view Mismatch() {
  if constexpr (std::is_same_v<T, int64_t>) return "is not an integer";
  if constexpr (std::is_same_v<T, std::string>) return "is not a text";
  return "has a wrong type";
}

// Every JSON field of the record that its object holds, in declaration order; `failed` tells
// the first that does not fit: "\"<key>\" is not an integer" and the like.
template <fields::Described R>
bool ReadFields(const json::object& o, R& out, std::string* failed = nullptr) {
  // Fields before the first misfit are already written when this returns false, so a caller must
  // not use `out` after a failure.
  bool ok = true;
  fields::ForEach<R, fields::kJson>([&](auto f) {
    using F = decltype(f);
    // ForEach has no early exit here, so the remaining fields are skipped one by one; this keeps
    // the first misfit as the one reported.
    if (!ok) return;
    const json::value* v = o.if_contains(F::key);
    if (v == nullptr || ReadValue(*v, out.*F::pointer)) return;
    ok = false;
    if (failed != nullptr) {
      *failed = "\"" + std::string(F::key) + "\" " + std::string(Mismatch<typename F::type>());
    }
  });
  return ok;
}

// Nested records are read without a `failed` text, so a misfit deep inside is reported under the
// outermost key as "has a wrong type".
template <fields::Described R>
bool ReadValue(const json::value& v, R& out) {
  if (v.is_null()) return true;
  return v.is_object() && ReadFields(v.get_object(), out);
}

std::string Lookup(const ParamMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// Overwrites an earlier text, so after several failures the last one is what the client sees.
void Fail(ParamMap& returnMap, std::string_view msg, int64_t status, bool isnew) {
  returnMap["response_text"] = appstoreMsg(msg, status, isnew);
}

}  // namespace

text::Value ReqPay::Form() const { return text::FormOf(*this); }

text::Value InApp::Form() const { return text::FormOf(*this); }

text::Value Receipt::Form() const { return text::FormOf(*this); }

// Printed as a reference to the record: "&{...}".
text::Value RspApple::Form() const { return text::FormOf(*this, /*by_reference=*/true); }

// `out` is filled in place and not reset first, so pass a fresh record if absent keys are to read
// as zero.
Status DecodeRspApple(std::string_view body, RspApple& out) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return Error(ec.message());
  if (v.is_null()) return {};
  if (!v.is_object()) return Error("json: answer is not an object");
  std::string failed;
  if (ReadFields(v.get_object(), out, &failed)) return {};
  return Error("json: " + failed);
}

// For example, ("success", 0, true) gives {"code":0,"info":"success"}, and with false
// {"status":0,"msg":"success"}.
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
    // The strict comparison keeps the earlier of equal times: with 1000, 3000 and 3000 the second
    // entry is chosen.
    if (ms > newest) {
      newest = ms;
      // Product first, transaction second; Verify unpacks the pair in this order, and both are
      // strings, so a swap would still compile.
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
                           ParamMap& returnMap, bool isnew, std::string_view orderNo,
                           const httpclient::Options& bounds) {
  AppleAnswer answer;
  const httpclient::Headers headers{{"Content-Type", "application/json"}};
  constexpr int kAttempts = 3;
  // Only a transport failure with attempts left goes round again. Other failures return from
  // inside the loop, and a decoded answer breaks out, so the code below the loop always has a
  // decoded answer.
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // Taken anew for each attempt, so the metric counts and times attempts separately, not the
    // call as a whole.
    const auto started = std::chrono::steady_clock::now();
    httpclient::Outcome out =
        httpclient::Post(bounds, appleUrl, AppleRequestBody(receipt), headers);
    metrics::RecordOutbound("appstore", out.ok() ? "ok" : httpclient::FailureName(out.failure),
                            std::chrono::steady_clock::now() - started);
    // A request that cannot be built would fail the same way again, so it is not retried.
    if (out.failure == httpclient::Failure::kBuild) {
      Fail(returnMap, "send to apple err！", 601, isnew);
      answer.error = Error("send to apple err！");
      answer.step = "App Store request";
      return answer;
    }
    if (out.failure == httpclient::Failure::kTransport) {
      if (attempt < kAttempts) continue;  // retried at once: the App Store is often flaky
      Fail(returnMap, "send to apple err！", 601, isnew);
      answer.error = Error("send to apple err！");
      answer.step = "App Store request";
      return answer;
    }
    // Whatever failure is left ends the call at once, with the same text as an answer that does
    // not decode.
    if (out.failure != httpclient::Failure::kNone) {
      Fail(returnMap, "request is err", 601, isnew);
      answer.error = Error("request is nil");
      answer.step = "App Store request";
      return answer;
    }
    logs::Info("receipt:", text::Clip(out.response.body));
    if (!DecodeRspApple(out.response.body, answer.rsp).ok()) {
      Fail(returnMap, "request is err", 601, isnew);
      answer.error = Error("request is nil");
      answer.step = "App Store request";
      return answer;
    }
    logs::Debug(text::Format("accept from appStore %v", {text::ClipValue(answer.rsp.Form())}));
    break;
  }
  // `answer.rsp` stays filled beside the error, because sendWithSandboxRetry reads the status from
  // it to recognise 21007.
  if (answer.rsp.Status != 0) {
    logs::Error("订单ID:", orderNo, " 验证失败苹果返回:", text::ClipValue(answer.rsp.Form()));
    Fail(returnMap, "支付凭证验证不通过！" + appleUrl, -600, isnew);
    answer.error = Error("sign err");
    answer.step = "App Store status";
  }
  return answer;
}

AppleAnswer sendWithSandboxRetry(const std::string& appleUrl, const std::string& sandboxUrl,
                                 std::string_view receipt, ParamMap& returnMap, bool isnew,
                                 std::string_view orderNo, const httpclient::Options& bounds) {
  constexpr int64_t kSandboxReceipt = 21007;
  AppleAnswer answer = sendToAppstore(appleUrl, receipt, returnMap, isnew, orderNo, bounds);
  // The last condition stops a pointless second round when the sandbox itself gave the answer.
  // With the retry there are at most two rounds of up to three POSTs each.
  if (answer.error.ok() || answer.rsp.Status != kSandboxReceipt || appleUrl == sandboxUrl)
    return answer;
  // Apple's advice: production first, the sandbox once when production says 21007.
  logs::Info("订单ID:", orderNo, " 21007: verifying once more at ", sandboxUrl);
  // The second answer replaces the first entirely, including its error and step.
  return sendToAppstore(sandboxUrl, receipt, returnMap, isnew, orderNo, bounds);
}

// Fills in the sandbox default itself, since the bundle's settings may be the zero ones.
// `deps.settings` must not be null.
VerifySettings VerifySettings::From(const conf::Deps& deps) {
  VerifySettings s;
  const xconf::Settings& c = *deps.settings;
  s.brand = c.brand;
  s.appkey_brand1 = c.appkey_brand1;
  s.appkey_other = c.appkey_other;
  s.sandbox_url = c.appstore_sandbox_url.empty() ? std::string(conf::kDefaultSandboxUrl)
                                                 : c.appstore_sandbox_url;
  // Depends on sandbox_url being resolved just above: with no endpoints configured, the list holds
  // that one URL.
  s.endpoints =
      c.appstore_endpoints.empty() ? std::vector<std::string>{s.sandbox_url} : c.appstore_endpoints;
  s.appstore = appstore::Current();
  s.outbound = deps.outbound;
  return s;
}

// The conf accessors already apply the URL defaults, so nothing is filled in here. Init must have
// run for the values to be the configured ones.
VerifySettings VerifySettings::FromConf() {
  VerifySettings s;
  s.brand = conf::Brand();
  s.appkey_brand1 = conf::AppkeyBrand1();
  s.appkey_other = conf::AppkeyOther();
  s.sandbox_url = conf::AppstoreSandboxUrl();
  s.endpoints = conf::AppstoreEndpoints();
  s.appstore = appstore::Current();
  s.outbound = conf::GetStores().outbound;
  return s;
}

// Checks the whole list, though it returns just the second entry: "[15,600]" gives 600, while
// "[15,600,\"x\"]" is an error. A null entry counts as 0, and a fraction such as 600.0 is refused.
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

// The checks run from local to remote: the order first, then the receipt, then the product. An
// unknown or settled order is therefore refused before any call to the App Store. Marking the
// order settled is left to the caller.
VerifyResult AppStore::Verify(const sql::Db& db, const ReqPay& req,
                              const VerifySettings& settings) const {
  logs::Debug("appStore verify begin");
  logs::Debug(text::Format("appStore 请求参数 %v", {text::ClipValue(req.Form())}));
  ParamMap returnMap;
  const bool isnew = req.isnew;
  // Copies the response text at the moment it is called, so a Fail belonging to the same refusal
  // has to come first.
  auto failed = [&](Error err, std::string_view step, bool store_failure = false) {
    VerifyResult r;
    r.error = std::move(err);
    r.step = step;
    r.response_text = Lookup(returnMap, "response_text");
    r.store_failure = store_failure;
    return r;
  };

  AppleOrder order;
  order.OrderId = req.OrderNo;
  Status found = order.One(db);
  // A settled order gets the same client text as a missing one; the step and store_failure tell
  // the cases apart for the caller.
  if (!found.ok() || order.Status == 1) {
    logs::Error(text::ClipValue(req.Form()),
                text::Value::Error(found.ok() ? "<nil>" : found.error().text));
    Fail(returnMap, "order not find", -600, isnew);
    return failed(Error("order not find"),
                  sql::LookupFailed(found) ? "order lookup (store)"
                  : found.ok()             ? "replay (order settled)"
                                           : "order lookup (no such order)",
                  sql::LookupFailed(found));
  }
  // One replaces OrderId with the stored value, so this tests the row's number, not the request's.
  if (order.OrderId.empty()) {
    logs::Error(text::ClipValue(req.Form()), "appStore order not find");
    Fail(returnMap, "order not find", -600, isnew);
    return failed(Error("order not find"), "order lookup (no such order)");
  }

  // The order's url is used only if it equals a listed endpoint character for character; a
  // trailing slash is enough to miss. Otherwise the sandbox URL stands, so receipts go to
  // configured addresses alone.
  std::string appleUrl = settings.sandbox_url;
  for (const auto& endpoint : settings.endpoints) {
    if (order.Url == endpoint) {
      appleUrl = order.Url;
      break;
    }
  }

  // Static so that the reference below stays valid when no App Store settings are given.
  static const appstore::Settings kNone;
  const appstore::Settings& as = settings.appstore ? *settings.appstore : kNone;
  const std::string& receipt = req.CurReceipt.empty() ? req.Receipt : req.CurReceipt;
  std::string transactionId;
  std::string productId;
  // Two layers: an empty outer value means the endpoint must be asked, while a filled one is
  // final, holding either the transaction or the error that refuses it.
  if (auto here = VerifyWithoutEndpoint(as, receipt, returnMap, isnew, req.OrderNo)) {
    if (!*here) return failed((*here).error(), "signed transaction");
    transactionId = (*here)->transaction_id;
    productId = (*here)->product_id;
  } else {
    AppleAnswer answer = sendWithSandboxRetry(appleUrl, settings.sandbox_url, receipt, returnMap,
                                              isnew, req.OrderNo, settings.outbound);
    if (!answer.error.ok()) return failed(answer.error.error(), answer.step);
    // A CurReceipt answer carries its ids on the receipt itself; otherwise they come from the
    // newest in-app entry.
    if (!req.CurReceipt.empty()) {
      transactionId = detailCurReceipt(answer.rsp);
      productId = answer.rsp.Receipt.ProductId;
    } else {
      std::tie(productId, transactionId) = detailReceipt(answer.rsp);
    }
    logs::Info("appstore receipt:", text::ClipValue(answer.rsp.Receipt.Form()));
    const std::string& bundle =
        answer.rsp.Receipt.BundleId.empty() ? answer.rsp.Receipt.Bid : answer.rsp.Receipt.BundleId;
    // An empty list turns this check off. With a list set, an answer naming no bundle is refused
    // too, unless the list holds an empty entry.
    if (!as.rules.bundle_ids.empty() &&
        std::find(as.rules.bundle_ids.begin(), as.rules.bundle_ids.end(), bundle) ==
            as.rules.bundle_ids.end()) {
      logs::Error("订单ID:", req.OrderNo, " receipt of bundle \"", bundle,
                  "\" is not one of appstore.bundle_ids");
      Fail(returnMap, "支付凭证验证不通过！appstore.bundle_ids", -600, isnew);
      return failed(Error("sign err"), "App Store bundle id");
    }
  }
  // Reached with an empty id when, for instance, the in-app list is empty although the status was
  // 0.
  if (transactionId.empty()) return failed(Error("transactionid is nil"), "App Store receipt");

  // The amount comes from the stored order, not from the request, and CheckProduct gets it
  // together with the product the receipt names.
  Result<int64_t> award = AwardBeans(order.Award);
  if (!award) return failed(award.error(), "award list");
  if (Status st = CheckProduct(as, productId, *award, returnMap, isnew, req.OrderNo); !st.ok())
    return failed(st.error(), "product");

  VerifyResult ok;
  ok.purchase = VerifiedPurchase{order.OrderId, transactionId, order.Openid, *award};
  // Built directly and not taken from returnMap, which can still hold the failure text of a first
  // 21007 answer.
  ok.response_text = appstoreMsg("success", 0, isnew);
  logs::Debug("苹果支付验证成功！");
  return ok;
}

}  // namespace varnholt::data
