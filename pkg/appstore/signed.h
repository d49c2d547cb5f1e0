// Data the App Store signs (StoreKit 2 transactions, Server API answers, server notifications),
// verified here without asking anyone: a compact JWS whose "x5c" chain is leaf, intermediate and
// root, the root one of the operator's configured roots, the leaf and the intermediate carrying
// Apple's marker OIDs, the chain valid when the data was signed, the ES256 signature by the leaf.
//
//   Result<boost::json::object> p = appstore::VerifySigned(jws, roots);      // signedDate
//   Result<boost::json::object> p = appstore::VerifySigned(jws, roots, at);  // a given time
//   if (!p) log(appstore::FailedCheck(p.error()));                           // "chain", ...
//
// A refusal is an Error whose text is "<check>: <detail>" and whose code tells the check: the
// JWS checks of platform/crypto/jws.h ("format", "alg", "x5c", "root", "leaf_oid",
// "intermediate_oid", "time", "chain", "signature"), the online checks ("ocsp", and
// "ocsp_unreachable": worth another try) and, for transactions, "payload", "bundle_id",
// "environment", "revoked", "type".
//
// Pure functions; any number of threads at once.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/appstore/ocsp.h"
#include "platform/base/error.h"
#include "platform/crypto/x509.h"

namespace varnholt::appstore {

inline constexpr std::string_view kLeafOid = "1.2.840.113635.100.6.11.1";
inline constexpr std::string_view kIntermediateOid = "1.2.840.113635.100.6.2.1";

// The payload of Apple-signed data, judged at `at` or else at its "signedDate"; with `ocsp`, the
// leaf and the intermediate are also asked about now ("ocsp", "ocsp_unreachable").
Result<boost::json::object> VerifySigned(
    std::string_view jws, const std::vector<crypto::Certificate>& roots,
    std::optional<std::chrono::system_clock::time_point> at = std::nullopt,
    OcspChecker* ocsp = nullptr);

// The name of the check that refused, from its code (the text starts with it too); "unknown" for
// an error that is not a refusal of these checks.
std::string_view FailedCheck(const Error& refusal);

// Checks beyond the JWS ones; their codes follow crypto::JwsCheck's.
enum class TransactionCheck {
  kPayload = 100,  // a field of the wrong type, or no transactionId
  kBundleId,
  kEnvironment,
  kRevoked,
  kType,
};

// The fields of a signed transaction this service reads (JWSTransactionDecodedPayload).
struct SignedTransaction {
  std::string transactionId;
  std::string originalTransactionId;
  std::string bundleId;
  std::string productId;
  std::string type;         // "Consumable", "Non-Consumable", ...
  std::string environment;  // "Sandbox", "Production", "Xcode", "LocalTesting"
  std::string appAccountToken;
  int64_t purchaseDate = 0;  // ms since the epoch
  int64_t signedDate = 0;
  int64_t quantity = 0;
  std::optional<int64_t> revocationDate;
  int64_t revocationReason = 0;
};

// Reads the fields; refused under "payload" when one has another type or transactionId is
// missing or empty.
Result<SignedTransaction> DecodeTransaction(const boost::json::object& payload);

struct TransactionRules {
  std::vector<std::string> bundle_ids;
  std::vector<std::string> environments;  // "Sandbox" and/or "Production"
};

// What a consumable bought for this app must be: bundleId one of the app's, environment one of
// the accepted, no revocationDate, type "Consumable".
Status CheckConsumable(const SignedTransaction& t, const TransactionRules& rules);

// VerifySigned, DecodeTransaction and CheckConsumable in one.
Result<SignedTransaction> VerifyConsumable(std::string_view jws,
                                           const std::vector<crypto::Certificate>& roots,
                                           const TransactionRules& rules,
                                           OcspChecker* ocsp = nullptr);

}  // namespace varnholt::appstore
