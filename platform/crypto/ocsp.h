// OCSP (RFC 6960) for one certificate: the request to send to the responder its issuer names,
// and the judgement of the answer. The exchange itself is the caller's. Pure; thread safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/crypto/ec_key.h"
#include "platform/crypto/x509.h"

namespace varnholt::crypto {

struct OcspQuery {
  std::string url;          // the responder of the certificate's authorityInfoAccess
  std::string request_der;  // POST it as application/ocsp-request
};

// Errors: the certificate names no OCSP responder.
Result<OcspQuery> OcspRequestFor(const Certificate& cert, const Certificate& issuer);

enum class OcspStatus { kGood, kRevoked, kUnknown };

struct OcspVerdict {
  OcspStatus status = OcspStatus::kUnknown;
  // Until when the answer may be reused: its nextUpdate, or its thisUpdate when it has none.
  std::chrono::system_clock::time_point next_update;
};

// Checks that the answer is a successful one about `cert`, signed by `issuer` or by a responder
// `issuer` delegated to (chained to `roots`), and current at `now`. Errors say which part failed.
Result<OcspVerdict> OcspJudge(std::string_view response_der, const Certificate& cert,
                              const Certificate& issuer, const std::vector<Certificate>& roots,
                              std::chrono::system_clock::time_point now);

// A responder's answer to `request_der`, signed by the issuer itself (fixtures, tools); valid from
// now for `valid_for`.
Result<std::string> OcspRespond(std::string_view request_der, const Certificate& issuer,
                                const PrivateKey& issuer_key, OcspStatus status,
                                std::chrono::seconds valid_for = std::chrono::hours(1));

}  // namespace varnholt::crypto
