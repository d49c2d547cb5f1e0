// A throwaway signing authority for signed-data tests, made fresh with OpenSSL each run: a root,
// an intermediate and a leaf on P-256 keys, the intermediate and leaf carrying the App Store's
// marker OIDs unless told otherwise. Nothing it makes signs anything real.
//
//   testing::TestPki pki = testing::TestPki::Make();
//   std::string jws = pki.Sign(R"({"transactionId":"1","signedDate":...})");
//   pki.WriteRoot(dir + "/root.pem");   // for appstore.root_certs
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/ec_key.h"
#include "platform/crypto/x509.h"

namespace varnholt::testing {

inline constexpr std::string_view kLeafMarkerOid = "1.2.840.113635.100.6.11.1";
inline constexpr std::string_view kIntermediateMarkerOid = "1.2.840.113635.100.6.2.1";

struct TestPkiOptions {
  bool leaf_oid = true;
  bool intermediate_oid = true;
  // The OCSP responder base the leaf (<base>/leaf) and the intermediate (<base>/intermediate)
  // name; empty: none.
  std::string ocsp_url{};
  // Validity of every certificate, around the time of making.
  std::chrono::hours valid_before{24 * 30};
  std::chrono::hours valid_after{24 * 30};
};

struct TestPki {
  crypto::PrivateKey root_key, intermediate_key, leaf_key;
  crypto::Certificate root, intermediate, leaf;

  // Aborts the test program when OpenSSL cannot make one (nothing to test without it).
  static TestPki Make(const TestPkiOptions& options = {});

  // base64 DER of leaf, intermediate and root, the header's "x5c".
  std::vector<std::string> X5c() const;
  // A compact JWS of `payload` (a JSON text) with "alg" ES256 and `x5c` (X5c() when empty).
  std::string Sign(std::string_view payload, const std::vector<std::string>& x5c = {}) const;
  // Writes the root as PEM; false when the file cannot be written.
  bool WriteRoot(const std::string& path) const;
};

// Milliseconds since the epoch of `t` (now when omitted), as signed payloads count time.
long long EpochMs(std::chrono::system_clock::time_point t = std::chrono::system_clock::now());

}  // namespace varnholt::testing
