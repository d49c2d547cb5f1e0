// Compact JWS (RFC 7515) signed ES256 by the leaf of an "x5c" certificate chain: the checks
// signed data is judged by, and signing (JWTs, test fixtures).
//
// Verification order, and the check each refusal names (Error::code is the JwsCheck value,
// Error::text "<check name>: <detail>"):
//   format            three base64url parts; header and payload JSON objects
//   alg               header "alg" is "ES256"
//   x5c               header "x5c" holds exactly `chain_length` base64 DER certificates
//   root              the last of them is one of the policy's roots (byte for byte)
//   leaf_oid          the leaf carries every OID of `leaf_oids`
//   intermediate_oid  each certificate between leaf and root carries every `intermediate_oids`
//   time              the time to judge the chain at: given, or the payload's millisecond claim
//   chain             each certificate issued by the next, all valid at that time
//   signature         the leaf's P-256 key signs "<header>.<payload>"
//
// Pure: no state; any number of threads may verify at once.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/crypto/ec_key.h"
#include "platform/crypto/x509.h"

namespace varnholt::crypto {

enum class JwsCheck {
  kFormat = 1,
  kAlg,
  kX5c,
  kRoot,
  kLeafOid,
  kIntermediateOid,
  kTime,
  kChain,
  kSignature,
};

// "format", "alg", "x5c", "root", "leaf_oid", "intermediate_oid", "time", "chain", "signature".
std::string_view JwsCheckName(JwsCheck check);

struct X5cPolicy {
  std::vector<Certificate> roots;
  size_t chain_length = 3;
  std::vector<std::string> leaf_oids;
  std::vector<std::string> intermediate_oids;
};

// When to judge the chain: at `at` when set, else at the payload's `claim_ms` (an integer of
// milliseconds since the epoch; refused under "time" when absent or not a positive integer).
struct JwsTime {
  std::optional<std::chrono::system_clock::time_point> at;
  std::string claim_ms = "signedDate";
};

struct VerifiedJws {
  boost::json::object header;
  boost::json::object payload;
  std::chrono::system_clock::time_point judged_at;
  std::vector<Certificate> chain;  // leaf first, as the header gave it
};

Result<VerifiedJws> VerifyX5cJws(std::string_view compact, const X5cPolicy& policy,
                                 const JwsTime& time = {});

// Three non-empty parts of the base64url alphabet joined by two dots.
bool LooksLikeCompactJws(std::string_view text);

// "<header>.<payload>.<signature>" with the ES256 signature of `key`. The header is written as
// given (add "alg": "ES256" yourself).
Result<std::string> SignCompactJws(const boost::json::object& header, std::string_view payload,
                                   const PrivateKey& key);

}  // namespace varnholt::crypto
