// X.509 certificates: reading, the few facts signed data is judged by, chain checks at a given
// time, and issuing (throwaway test authorities, tools). Certificates are immutable; any number
// of threads may use one at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/crypto/ec_key.h"

namespace varnholt::crypto {

struct CertImpl;

class Certificate {
 public:
  static Result<Certificate> FromDer(std::string_view der);

  std::string Der() const;
  std::string Pem() const;
  // SHA-256 of the DER as upper-case hex pairs joined by ":", as `openssl x509 -fingerprint
  // -sha256` prints it.
  std::string Sha256Fingerprint() const;
  // The subject in one line ("CN=..., O=...").
  std::string Subject() const;
  // True when the certificate carries an extension of that dotted OID.
  bool HasExtension(std::string_view oid) const;
  // Its key, when it is a P-256 key.
  Result<PublicKey> Key() const;

  bool operator==(const Certificate& other) const { return Der() == other.Der(); }

  const CertImpl& impl() const { return *cert_; }

 private:
  explicit Certificate(std::shared_ptr<const CertImpl> c) : cert_(std::move(c)) {}
  friend Result<Certificate> Issue(const struct CertificateSpec&, const PublicKey&,
                                   const PrivateKey&, const Certificate*);
  std::shared_ptr<const CertImpl> cert_;
};

// Every certificate of a PEM text, or the one certificate of a DER file.
Result<std::vector<Certificate>> ReadCertificates(std::string_view contents);

// Checks that chain[0] is issued by chain[1] and so on, and that the last is issued by (or is)
// one of `roots`, every certificate valid at `at`, the issuers CAs. The error says why not.
Status VerifyChain(const std::vector<Certificate>& chain, const std::vector<Certificate>& roots,
                   std::chrono::system_clock::time_point at);

struct CertificateSpec {
  std::string common_name;
  bool ca = false;
  // Extensions carried as an ASN.1 NULL, not critical (markers that a certificate is for a
  // purpose).
  std::vector<std::string> marker_oids;
  // The OCSP responder named in authorityInfoAccess; empty: none.
  std::string ocsp_url{};
  std::chrono::system_clock::time_point not_before;
  std::chrono::system_clock::time_point not_after;
  long serial = 1;
};

// A certificate for `subject` signed by `issuer_key`; self-signed when `issuer` is null.
Result<Certificate> Issue(const CertificateSpec& spec, const PublicKey& subject,
                          const PrivateKey& issuer_key, const Certificate* issuer);

}  // namespace varnholt::crypto
