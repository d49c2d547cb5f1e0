// Verification without the verifyReceipt endpoint: StoreKit 2 signed transactions checked here,
// bare transaction ids and (optionally) legacy receipts looked up through the App Store Server
// API. Each call stands alone: thread safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/data/authcode_parser.h"
#include "pkg/appstore/settings.h"
#include "platform/base/error.h"

namespace varnholt::data {

struct ChosenPurchase {
  std::string transaction_id;
  std::string product_id;
};

// The purchase `receipt` stands for when the App Store settings cover it, nullopt when they do
// not (verifyReceipt decides, as without them):
//   - a compact JWS, with appstore.root_certs: verified here;
//   - digits only, with appstore.api: its signed transaction fetched, then verified here;
//   - any other receipt, with appstore.legacy_via_server_api: the newest in-app purchase's id
//     read from the receipt (untrusted, only to ask), then as a bare id.
// Refusals store "response_text" in `returnMap` and return the verification errors: "sign err"
// (-600, "支付凭证验证不通过！" + what decided: "local:<check>" or the Server API base that
// did not know the id), "send to apple err！" (601, the API unreachable or busy), "request is
// nil" (601, "request is err": an answer that is not a transaction), "transactionid is nil".
std::optional<Result<ChosenPurchase>> VerifyWithoutEndpoint(const appstore::Settings& settings,
                                                            std::string_view receipt,
                                                            ParamMap& returnMap, bool isnew,
                                                            std::string_view orderNo);

// With appstore.products set, `product` must be sold for the order's `beans`; else "sign err"
// (-600, "支付凭证验证不通过！appstore.products").
Status CheckProduct(const appstore::Settings& settings, std::string_view product, int64_t beans,
                    ParamMap& returnMap, bool isnew, std::string_view orderNo);

}  // namespace varnholt::data
