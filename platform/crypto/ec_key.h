// P-256 keys and ES256 signatures (ECDSA over SHA-256, written as the 64 bytes r || s that JWS
// uses). Keys are immutable once made; any number of threads may use one at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace varnholt::crypto {

struct KeyImpl;  // the library's key, kept out of this header

class PublicKey {
 public:
  // A PEM "PUBLIC KEY" (SubjectPublicKeyInfo) of a P-256 key.
  static Result<PublicKey> FromPem(std::string_view pem);

  // True when `signature` (64 bytes r || s) signs `data` with this key.
  bool VerifyEs256(std::string_view data, std::string_view signature) const;
  std::string Pem() const;

  // For the certificate code in this folder.
  const KeyImpl& impl() const { return *key_; }

 private:
  friend class PrivateKey;
  friend class Certificate;
  explicit PublicKey(std::shared_ptr<const KeyImpl> k) : key_(std::move(k)) {}
  std::shared_ptr<const KeyImpl> key_;
};

class PrivateKey {
 public:
  // A PEM private key of curve P-256: PKCS#8 ("PRIVATE KEY", the App Store Connect .p8 file)
  // or "EC PRIVATE KEY".
  static Result<PrivateKey> FromPem(std::string_view pem);
  // A new random P-256 key (test fixtures, tools).
  static Result<PrivateKey> Generate();

  // The 64-byte ES256 signature of `data`.
  Result<std::string> SignEs256(std::string_view data) const;
  PublicKey Public() const { return PublicKey(key_); }
  // PKCS#8 PEM.
  std::string Pem() const;

  // For the certificate code in this folder.
  const KeyImpl& impl() const { return *key_; }

 private:
  explicit PrivateKey(std::shared_ptr<const KeyImpl> k) : key_(std::move(k)) {}
  std::shared_ptr<const KeyImpl> key_;
};

}  // namespace varnholt::crypto
