// OpenSSL handles of this folder, each owned once (not included outside platform/crypto).
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

namespace varnholt::crypto {

struct KeyImpl {
  EVP_PKEY* pkey = nullptr;
  KeyImpl() = default;
  explicit KeyImpl(EVP_PKEY* k) : pkey(k) {}
  KeyImpl(const KeyImpl&) = delete;
  KeyImpl& operator=(const KeyImpl&) = delete;
  ~KeyImpl() { EVP_PKEY_free(pkey); }
};

struct CertImpl {
  X509* x = nullptr;
  explicit CertImpl(X509* c) : x(c) {}
  CertImpl(const CertImpl&) = delete;
  CertImpl& operator=(const CertImpl&) = delete;
  ~CertImpl() { X509_free(x); }
};

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

inline Bio ReadBio(std::string_view s) {
  return Bio(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())));
}

// The text of the library's last error on this thread, or `fallback`.
std::string LastError(std::string_view fallback);

// True for a P-256 key.
bool IsP256(const EVP_PKEY* k);

}  // namespace varnholt::crypto
