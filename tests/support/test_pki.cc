/*
 * Builds a three-level certificate chain with fresh keys and signs payloads with its leaf. Make
 * creates the keys, then issues from the root downwards, since each certificate below the root
 * needs its issuer's key and certificate. The resulting struct holds everything that X5c, Sign and
 * WriteRoot later read. Failures in making or signing abort the program through Must.
 */
#include "tests/support/test_pki.h"

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/crypto/base64.h"
#include "platform/crypto/jws.h"

namespace varnholt::testing {
namespace {

// Unwraps a Result or ends the program, so callers can chain steps without checking each one;
// `what` names the failed step on stderr.
template <typename T>
T Must(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "test PKI: %s: %s\n", what, r.error().text.c_str());
    std::abort();
  }
  return std::move(*r);
}

}  // namespace

TestPki TestPki::Make(const TestPkiOptions& o) {
  const auto now = std::chrono::system_clock::now();
  auto spec = [&](std::string cn, bool ca, std::vector<std::string> oids, long serial) {
    crypto::CertificateSpec s;
    // Serials double as the position in the chain: 1 is the root, which gets no responder URL, 2
    // the intermediate and 3 the leaf.
    if (serial > 1 && !o.ocsp_url.empty())
      s.ocsp_url = o.ocsp_url + (serial == 3 ? "/leaf" : "/intermediate");
    s.common_name = std::move(cn);
    s.ca = ca;
    s.marker_oids = std::move(oids);
    // All three certificates share one `now`, so their validity windows are identical.
    s.not_before = now - o.valid_before;
    s.not_after = now + o.valid_after;
    s.serial = serial;
    return s;
  };
  auto root_key = Must(crypto::PrivateKey::Generate(), "root key");
  auto intermediate_key = Must(crypto::PrivateKey::Generate(), "intermediate key");
  auto leaf_key = Must(crypto::PrivateKey::Generate(), "leaf key");
  // The root signs its own public key, and the null issuer marks that there is no certificate
  // above it.
  auto root =
      Must(crypto::Issue(spec("Test Root CA", true, {}, 1), root_key.Public(), root_key, nullptr),
           "root");
  std::vector<std::string> inter_oids;
  if (o.intermediate_oid) inter_oids.emplace_back(kIntermediateMarkerOid);
  auto intermediate = Must(crypto::Issue(spec("Test Intermediate CA", true, inter_oids, 2),
                                         intermediate_key.Public(), root_key, &root),
                           "intermediate");
  std::vector<std::string> leaf_oids;
  if (o.leaf_oid) leaf_oids.emplace_back(kLeafMarkerOid);
  auto leaf = Must(crypto::Issue(spec("Test Signing Leaf", false, leaf_oids, 3), leaf_key.Public(),
                                 intermediate_key, &intermediate),
                   "leaf");
  return TestPki{root_key, intermediate_key, leaf_key, root, intermediate, leaf};
}

std::vector<std::string> TestPki::X5c() const {
  // The order is leaf first and root last, as the JWS "x5c" header requires.
  return {crypto::Base64Encode(leaf.Der()), crypto::Base64Encode(intermediate.Der()),
          crypto::Base64Encode(root.Der())};
}

std::string TestPki::Sign(std::string_view payload, const std::vector<std::string>& x5c) const {
  boost::json::array chain;
  // A caller's chain changes only the header. The signature still comes from leaf_key, so a test
  // can present certificates that do not match it.
  for (const auto& c : x5c.empty() ? X5c() : x5c) chain.emplace_back(c);
  boost::json::object header{{"alg", "ES256"}, {"x5c", chain}};
  return Must(crypto::SignCompactJws(header, payload, leaf_key), "signing");
}

bool TestPki::WriteRoot(const std::string& path) const {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << root.Pem();
  return static_cast<bool>(f);
}

long long EpochMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace varnholt::testing
