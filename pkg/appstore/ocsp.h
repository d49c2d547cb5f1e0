// Online revocation checks (OCSP) of a verified chain's leaf and intermediate, each asked of the
// responder its certificate names. Answers are cached per certificate for 15 minutes at most
// (never past their nextUpdate). Off unless appstore.ocsp is true.
//
// A revoked (or unknown) certificate is a refusal; no answer, or one that proves nothing (not
// signed by the issuer, out of date), is "unreachable": worth another try, never a refusal and
// never a success. Exchanges are counted as varnholt_outbound_requests_total{service=
// "appstore_ocsp"}. Thread safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/mutex.h"
#include "platform/crypto/x509.h"

namespace varnholt::appstore {

// Refusal codes beside TransactionCheck's; the check names are "ocsp" and "ocsp_unreachable".
enum class OcspCheck {
  kRevoked = 110,
  kUnreachable,
};

class OcspChecker {
 public:
  static constexpr std::chrono::minutes kMaxAge{15};
  static constexpr std::size_t kMaxEntries = 256;

  // `chain` is leaf, intermediate, root, already verified against `roots`.
  Status Check(const std::vector<crypto::Certificate>& chain,
               const std::vector<crypto::Certificate>& roots);

 private:
  struct Entry {
    bool good = false;
    std::chrono::system_clock::time_point until;
  };
  Status CheckOne(const crypto::Certificate& cert, const crypto::Certificate& issuer,
                  const std::vector<crypto::Certificate>& roots);

  Mutex mu_;
  std::map<std::string, Entry> cache_ GUARDED_BY(mu_);  // by SHA-256 fingerprint
};

}  // namespace varnholt::appstore
