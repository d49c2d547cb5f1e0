// The in-app purchases listed inside a legacy App Store receipt (base64 PKCS#7), read locally.
// Nothing here is trusted: the signature is not checked, so the ids only say what to ask the
// App Store Server API about. Pure; thread safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace varnholt::appstore {

struct ReceiptPurchase {
  std::string transaction_id;           // attribute 1703
  std::string original_transaction_id;  // 1705
  std::string product_id;               // 1702
  int64_t purchase_ms = 0;              // 1704, RFC 3339 text, as ms since the epoch
};

// The in-app purchases (attribute 17) of the receipt, in receipt order. Line breaks and blanks
// in the base64 text are skipped. Errors: not base64, not PKCS#7 signed data, not the
// attribute SET.
Result<std::vector<ReceiptPurchase>> ReadReceiptPurchases(std::string_view receipt_base64);

// The newest purchase (largest purchase time above 0, the first of equal times): the one a
// verified receipt answer's in-app list would have chosen. Empty id when none qualifies.
ReceiptPurchase NewestPurchase(const std::vector<ReceiptPurchase>& purchases);

// The DER content of a receipt holding `purchases` (fixtures: sign it as PKCS#7, then base64).
std::string ReceiptContent(const std::vector<ReceiptPurchase>& purchases);

}  // namespace varnholt::appstore
