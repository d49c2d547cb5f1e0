/*
 * Verifies data signed by the App Store and decides whether a transaction in it may count as a
 * consumable purchase. VerifyConsumable runs the whole path: VerifySigned checks the chain and
 * signature and yields the JSON payload, DecodeTransaction copies the known fields into a struct,
 * and CheckConsumable holds them against the configured rules. The first failure ends the path as
 * an Error, whose code FailedCheck can turn into a short name.
 */
#include "pkg/appstore/signed.h"

#include <algorithm>
#include <boost/json.hpp>

#include "platform/crypto/jws.h"

namespace varnholt::appstore {

namespace json = boost::json;

Result<json::object> VerifySigned(std::string_view jws,
                                  const std::vector<crypto::Certificate>& roots,
                                  std::optional<std::chrono::system_clock::time_point> at,
                                  OcspChecker* ocsp) {
  crypto::X5cPolicy policy;
  policy.roots = roots;
  policy.chain_length = 3;
  policy.leaf_oids = {std::string(kLeafOid)};
  policy.intermediate_oids = {std::string(kIntermediateOid)};
  crypto::JwsTime time;
  time.at = at;
  time.claim_ms = "signedDate";
  Result<crypto::VerifiedJws> v = crypto::VerifyX5cJws(jws, policy, time);
  if (!v) return v.error();
  // Runs only once the JWS checks have passed, so malformed or wrongly signed data costs no OCSP
  // request.
  if (ocsp != nullptr) {
    if (Status st = ocsp->Check(v->chain, roots); !st.ok()) return st.error();
  }
  return std::move(v->payload);
}

// Works from the code alone. The JWS codes are tested first as one range, so transaction and OCSP
// codes must stay outside it; transaction codes count up from 100, so 103 gives "revoked". A new
// check needs a case here, or it is reported as "unknown".
std::string_view FailedCheck(const Error& refusal) {
  const int c = refusal.code;
  if (c >= static_cast<int>(crypto::JwsCheck::kFormat) &&
      c <= static_cast<int>(crypto::JwsCheck::kSignature))
    return crypto::JwsCheckName(static_cast<crypto::JwsCheck>(c));
  switch (c) {
    case static_cast<int>(TransactionCheck::kPayload):
      return "payload";
    case static_cast<int>(TransactionCheck::kBundleId):
      return "bundle_id";
    case static_cast<int>(TransactionCheck::kEnvironment):
      return "environment";
    case static_cast<int>(TransactionCheck::kRevoked):
      return "revoked";
    case static_cast<int>(TransactionCheck::kType):
      return "type";
    case static_cast<int>(OcspCheck::kRevoked):
      return "ocsp";
    case static_cast<int>(OcspCheck::kUnreachable):
      return "ocsp_unreachable";
    default:
      return "unknown";
  }
}

namespace {

// `name` must match what FailedCheck returns for `check`, so that text and code tell the same
// story.
Error Refuse(TransactionCheck check, std::string_view name, const std::string& detail) {
  return Error(std::string(name) + ": " + detail, static_cast<int>(check));
}

// A missing or null key succeeds and leaves `out` as it was; false means only that the value has
// another type.
bool ReadText(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out.assign(v->get_string().data(), v->get_string().size());
  return true;
}

// Treats missing and null as ReadText does. An unsigned value is accepted up to INT64_MAX, so
// 9223372036854775808 is refused, and so is 1.0, which Boost.JSON parses as a double.
bool ReadInt(const json::object& o, std::string_view key, int64_t& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (v->is_int64()) {
    out = v->get_int64();
    return true;
  }
  if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v->get_uint64());
    return true;
  }
  return false;
}

bool Listed(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

Result<SignedTransaction> DecodeTransaction(const json::object& p) {
  SignedTransaction t;
  for (auto [key, field] : {std::pair{"transactionId", &t.transactionId},
                            {"originalTransactionId", &t.originalTransactionId},
                            {"bundleId", &t.bundleId},
                            {"productId", &t.productId},
                            {"type", &t.type},
                            {"environment", &t.environment},
                            {"appAccountToken", &t.appAccountToken}}) {
    if (!ReadText(p, key, *field))
      return Refuse(TransactionCheck::kPayload, "payload", std::string(key) + " is not a text");
  }
  for (auto [key, field] : {std::pair{"purchaseDate", &t.purchaseDate},
                            {"signedDate", &t.signedDate},
                            {"quantity", &t.quantity},
                            {"revocationReason", &t.revocationReason}}) {
    if (!ReadInt(p, key, *field))
      return Refuse(TransactionCheck::kPayload, "payload", std::string(key) + " is not an integer");
  }
  // Read apart from the loop because presence itself marks a revocation, even with a date of 0.
  // The null test is needed: ReadInt accepts null without writing, so `when` would be stored as 0
  // and the transaction would look revoked.
  if (const json::value* r = p.if_contains("revocationDate"); r != nullptr && !r->is_null()) {
    int64_t when = 0;
    if (!ReadInt(p, "revocationDate", when))
      return Refuse(TransactionCheck::kPayload, "payload", "revocationDate is not an integer");
    t.revocationDate = when;
  }
  if (t.transactionId.empty())
    return Refuse(TransactionCheck::kPayload, "payload", "no transactionId");
  return t;
}

// The first failing rule names the refusal: a revoked Sandbox transaction under Production-only
// rules is reported as "environment", not "revoked". A type absent from the payload is empty text
// and so is refused.
Status CheckConsumable(const SignedTransaction& t, const TransactionRules& rules) {
  if (!Listed(rules.bundle_ids, t.bundleId))
    return Refuse(TransactionCheck::kBundleId, "bundle_id",
                  "bundleId \"" + t.bundleId + "\" is not one of appstore.bundle_ids");
  if (!Listed(rules.environments, t.environment))
    return Refuse(TransactionCheck::kEnvironment, "environment",
                  "environment \"" + t.environment + "\" is not accepted");
  if (t.revocationDate)
    return Refuse(TransactionCheck::kRevoked, "revoked",
                  "revoked at " + std::to_string(*t.revocationDate) + ", reason " +
                      std::to_string(t.revocationReason));
  if (t.type != "Consumable")
    return Refuse(TransactionCheck::kType, "type", "type \"" + t.type + "\" is not Consumable");
  return Ok();
}

Result<SignedTransaction> VerifyConsumable(std::string_view jws,
                                           const std::vector<crypto::Certificate>& roots,
                                           const TransactionRules& rules, OcspChecker* ocsp) {
  // No time is passed, so the chain is judged at the payload's own signedDate.
  Result<json::object> payload = VerifySigned(jws, roots, std::nullopt, ocsp);
  if (!payload) return payload.error();
  Result<SignedTransaction> t = DecodeTransaction(*payload);
  if (!t) return t.error();
  if (Status st = CheckConsumable(*t, rules); !st.ok()) return st.error();
  return t;
}

}  // namespace varnholt::appstore
