/*
 * Finds the App Store purchase a receipt stands for without the verifyReceipt endpoint, and checks
 * its product against the order. VerifyWithoutEndpoint chooses a path by the shape of the receipt
 * and the settings. Paths through the Server API end in VerifyHere as well, because AskServerApi
 * passes the signed transaction it fetched on to it. CheckProduct is a separate step that needs
 * the product id of a purchase already found.
 */
#include "internal/data/signed_purchase.h"

#include "internal/data/appstore.h"
#include "lib/logs/logs.h"
#include "pkg/appstore/receipt.h"
#include "platform/crypto/jws.h"

namespace varnholt::data {

namespace {

constexpr std::string_view kRefused = "支付凭证验证不通过！";

// The returned error reads the same for every refusal; `decider` goes into the response text only,
// so callers cannot tell the reasons apart by the error.
Error Refuse(ParamMap& returnMap, std::string_view decider, bool isnew) {
  returnMap["response_text"] =
      appstoreMsg(std::string(kRefused) + std::string(decider), -600, isnew);
  return Error("sign err");
}

// Empty input is false, so an empty receipt is never sent as a transaction id. Plain comparisons
// also cope with bytes above 127, which isdigit must not be given as a negative char.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

Result<ChosenPurchase> VerifyHere(const appstore::Settings& s, std::string_view jws,
                                  ParamMap& returnMap, bool isnew, std::string_view orderNo) {
  Result<appstore::SignedTransaction> t =
      appstore::VerifyConsumable(jws, s.roots, s.rules, s.ocsp.get());
  // Has to come before the general refusal below, which would answer a passing outage with -600
  // instead of 601.
  if (!t && t.error().code == static_cast<int>(appstore::OcspCheck::kUnreachable)) {
    // Revocation could not be learnt: a network failure, to be tried again, not a refusal.
    logs::Error("订单ID:", orderNo, " signed transaction not checked: ", t.error().text);
    returnMap["response_text"] = appstoreMsg("send to apple err！", 601, isnew);
    return Error("send to apple err！");
  }
  if (!t) {
    logs::Error("订单ID:", orderNo, " signed transaction refused: ", t.error().text);
    return Refuse(returnMap, "local:" + std::string(appstore::FailedCheck(t.error())), isnew);
  }
  // Both ids come from the verified transaction, not from the caller's input.
  return ChosenPurchase{t->transactionId, t->productId};
}

Result<ChosenPurchase> AskServerApi(const appstore::Settings& s, std::string_view id,
                                    ParamMap& returnMap, bool isnew, std::string_view orderNo) {
  Result<appstore::TransactionInfo> info = s.api->GetTransactionInfo(id);
  // An answer from the API is not accepted as it is: its signature goes through the same checks as
  // a transaction sent by the client.
  if (info) return VerifyHere(s, info->signed_transaction, returnMap, isnew, orderNo);
  logs::Error("订单ID:", orderNo, " App Store Server API: ", info.error().text);
  switch (static_cast<appstore::ApiFailure>(info.error().code)) {
    case appstore::ApiFailure::kNotFound:
      return Refuse(returnMap, s.api->settings().sandbox_url, isnew);
    case appstore::ApiFailure::kTransport:
      returnMap["response_text"] = appstoreMsg("send to apple err！", 601, isnew);
      return Error("send to apple err！");
    // Shares the reply after the switch with any code the cases do not name.
    case appstore::ApiFailure::kAnswer:
      break;
  }
  returnMap["response_text"] = appstoreMsg("request is err", 601, isnew);
  return Error("request is nil");
}

}  // namespace

// The order of the tests matters: signed transactions need no API, so they come before the check
// for one, and bare ids are picked out before the rest is parsed as a legacy receipt. A signed
// transaction that VerifiesSigned does not cover falls through to the later tests.
std::optional<Result<ChosenPurchase>> VerifyWithoutEndpoint(const appstore::Settings& s,
                                                            std::string_view receipt,
                                                            ParamMap& returnMap, bool isnew,
                                                            std::string_view orderNo) {
  if (s.VerifiesSigned() && crypto::LooksLikeCompactJws(receipt))
    return VerifyHere(s, receipt, returnMap, isnew, orderNo);
  if (!s.api) return std::nullopt;
  if (AllDigits(receipt)) return AskServerApi(s, receipt, returnMap, isnew, orderNo);
  if (!s.legacy_via_server_api) return std::nullopt;
  Result<std::vector<appstore::ReceiptPurchase>> listed = appstore::ReadReceiptPurchases(receipt);
  if (!listed) {
    logs::Error("订单ID:", orderNo, " legacy receipt unreadable: ", listed.error().text);
    return Refuse(returnMap, "local:receipt", isnew);
  }
  const appstore::ReceiptPurchase newest = appstore::NewestPurchase(*listed);
  if (newest.transaction_id.empty()) return Error("transactionid is nil");
  // The id read from the receipt serves only as the question; the purchase returned is the one
  // VerifyHere confirms.
  return AskServerApi(s, newest.transaction_id, returnMap, isnew, orderNo);
}

Status CheckProduct(const appstore::Settings& s, std::string_view product, int64_t beans,
                    ParamMap& returnMap, bool isnew, std::string_view orderNo) {
  // Without configured products there is nothing to compare with, so any product passes.
  if (s.products.empty()) return Ok();
  std::optional<int64_t> sold_for = s.BeansOf(product);
  // A product listed at 60 beans passes for an order of 60 and is refused for one of 300; a
  // product that is not listed is refused whatever the order holds.
  if (sold_for && *sold_for == beans) return Ok();
  logs::Error("订单ID:", orderNo, " product ", product,
              sold_for ? " is sold for " + std::to_string(*sold_for) + " beans, the order holds " +
                             std::to_string(beans)
                       : std::string(" is not in appstore.products"));
  return Refuse(returnMap, "appstore.products", isnew);
}

}  // namespace varnholt::data
