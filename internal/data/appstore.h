// App Store purchases: order numbers and receipt verification.
//
// Verify takes the order number and receipts the settlement handler gathered from its request,
// checks the order, asks the App Store about the receipt (up to three attempts on transport
// failures) and returns the verified purchase. It changes no stored data. Every call stands
// alone: thread safe.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/conf/conf.h"
#include "internal/data/authcode_parser.h"
#include "pkg/appstore/settings.h"
#include "platform/base/error.h"
#include "platform/base/fields.h"
#include "platform/http/client/client.h"
#include "platform/sql/sql.h"
#include "platform/text/value.h"

namespace varnholt::data {

// Parameters gathered from a settlement request; only OrderNo, Receipt and CurReceipt are
// ever filled.
struct ReqPay {
  std::string AppID;
  std::string ChannelId;
  std::string OrderNo;
  std::string Receipt;
  std::string CurReceipt;
  std::string Amount;
  // True when the order number came from the first header pass or the "Data" envelope; picks
  // the shape of every status text.
  bool isnew = false;

  // "{AppID ChannelId OrderNo Receipt CurReceipt Amount}"
  text::Value Form() const;
};

BOOST_DESCRIBE_STRUCT(ReqPay, (), (AppID, ChannelId, OrderNo, Receipt, CurReceipt, Amount, isnew))
constexpr auto FieldNotes(const ReqPay*) {
  return std::array{fields::Note{.member = "OrderNo", .key = "order_id"},
                    fields::Note{.member = "CurReceipt", .key = "curReceipt"},
                    fields::Note{.member = "isnew", .skip = fields::kAll}};
}

// One entry of the App Store answer's "in_app" list.
struct InApp {
  std::string TransactionId;
  std::string OriginalTransactionId;
  std::string ProductId;
  std::string PurchaseDateMs;  // decimal milliseconds

  text::Value Form() const;
};

BOOST_DESCRIBE_STRUCT(InApp, (), (TransactionId, OriginalTransactionId, ProductId, PurchaseDateMs))

struct Receipt {
  std::string ReceiptType;
  std::string ProductId;
  std::string TransactionId;
  std::vector<data::InApp> InApp;
  // Read for appstore.bundle_ids, left out of the printed form: "bundle_id", or "bid" in the
  // answers to single-transaction receipts.
  std::string BundleId;
  std::string Bid;

  // "{ReceiptType ProductId TransactionId [{…} {…}]}"
  text::Value Form() const;
};

BOOST_DESCRIBE_STRUCT(Receipt, (), (ReceiptType, ProductId, TransactionId, InApp, BundleId, Bid))
constexpr auto FieldNotes(const Receipt*) {
  return std::array{fields::Note{.member = "BundleId", .skip = fields::kForm},
                    fields::Note{.member = "Bid", .skip = fields::kForm}};
}

// The decoded App Store answer; keys that are absent (or null) leave their zero value.
struct RspApple {
  int64_t Status = 0;  // 0 means the receipt is valid
  std::string Exception;
  data::Receipt Receipt;

  // "&{Status Exception {…}}", the form the exchange's log lines use.
  text::Value Form() const;
};

BOOST_DESCRIBE_STRUCT(RspApple, (), (Status, Exception, Receipt))

// Decodes an App Store answer into `out`. Errors: not JSON, or a listed key holding a value
// of another type (a fraction or out-of-range number for "status" included).
Status DecodeRspApple(std::string_view body, RspApple& out);

// Status text of a verification: {"code":<status>,"info":"<msg>"} when `isnew`, else
// {"status":<status>,"msg":"<msg>"}. The message is JSON-escaped (plain texts unchanged).
std::string appstoreMsg(std::string_view msg, int64_t status, bool isnew);

// The product and transaction ids of the newest in-app entry (largest purchase_date_ms above
// 0; the first of equal times wins); both empty when no entry qualifies.
std::pair<std::string, std::string> detailReceipt(const RspApple& rspApple);

// The answer receipt's own transaction id.
std::string detailCurReceipt(const RspApple& rspApple);

// The request body sent to the App Store: {"receipt-data":"<receipt>"}, the receipt
// JSON-escaped so that any text yields a valid body (base64 receipts are unchanged).
std::string AppleRequestBody(std::string_view receipt);

struct AppleAnswer {
  RspApple rsp;
  Status error;
  std::string_view step;  // on failure: "App Store request" or "App Store status"
};

// POSTs `receipt` to `appleUrl`: up to three attempts, retrying at once on transport failures
// only. On failure stores "response_text" in `returnMap` and returns the error:
//   "send to apple err！" (601)  malformed URL, or three transport failures in a row;
//   "request is nil" (601, message "request is err")  unreadable or undecodable answer;
//   "sign err" (-600, message "支付凭证验证不通过！" + appleUrl)  answer status not 0.
AppleAnswer sendToAppstore(const std::string& appleUrl, std::string_view receipt,
                           ParamMap& returnMap, bool isnew, std::string_view orderNo,
                           const httpclient::Options& bounds = {});

// One verification at `appleUrl`, and once more at `sandboxUrl` when a different endpoint
// answered 21007 (a sandbox receipt sent to production, as App Review's are).
AppleAnswer sendWithSandboxRetry(const std::string& appleUrl, const std::string& sandboxUrl,
                                 std::string_view receipt, ParamMap& returnMap, bool isnew,
                                 std::string_view orderNo, const httpclient::Options& bounds = {});

// The settings verification reads; From takes them from the handlers' bundle, FromConf from
// the one Init was given.
struct VerifySettings {
  int64_t brand = 0;  // 1 selects appkey_brand1 for "Data", anything else appkey_other
  std::string appkey_brand1;
  std::string appkey_other;
  std::string sandbox_url;             // used for every order whose url is not listed
  std::vector<std::string> endpoints;  // urls an order may name
  // Signed transactions, bundle ids, products, the Server API; null: none of them.
  std::shared_ptr<const appstore::Settings> appstore;
  httpclient::Options outbound;  // bounds of each call to the App Store

  static VerifySettings From(const conf::Deps& deps);
  static VerifySettings FromConf();
};

// A purchase the App Store confirmed, for an order that exists and is unsettled.
struct VerifiedPurchase {
  std::string OrderId;        // the stored order's number
  std::string TransactionId;  // the App Store transaction chosen from the answer
  std::string Openid;         // the order's creator
  int64_t Award = 0;          // beans: the second entry of the order's award list
};

// The outcome of Verify: `purchase` is set exactly when `error` is empty.
struct VerifyResult {
  std::optional<VerifiedPurchase> purchase;
  Status error;
  // The status text of the verification (appstoreMsg); empty for "transactionid is nil".
  std::string response_text;
  // The order lookup failed in the database, as opposed to finding no order.
  bool store_failure = false;
  // The check that refused, for the log: "order lookup", "replay (order settled)", "App Store
  // status", ...; empty on success.
  std::string_view step;
};

// The award list's second entry, from its JSON text (a list of at least two integers).
Result<int64_t> AwardBeans(std::string_view award);

// A plain record; its fields are not read by its operations.
struct AppStore {
  std::string AppId;
  std::string ReceiptStr;
  ParamMap ReceiptMap;

  // A new 24-digit order number for the current local time (orderid::Generate).
  std::string OrderNo() const;

  // Verifies the purchase `req` names, reading its order from `db`. Errors: "order not find",
  // "send to apple err！", "request is nil", "sign err", "transactionid is nil", and the
  // award's fault when the stored award is not a list of at least two integers.
  VerifyResult Verify(const sql::Db& db, const ReqPay& req) const;
  VerifyResult Verify(const sql::Db& db, const ReqPay& req, const VerifySettings& settings) const;
};

}  // namespace varnholt::data
