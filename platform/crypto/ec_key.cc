#include "platform/crypto/ec_key.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>

#include "platform/crypto/ossl.h"

namespace varnholt::crypto {

std::string LastError(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

bool IsP256(const EVP_PKEY* k) {
  if (k == nullptr || EVP_PKEY_get_base_id(k) != EVP_PKEY_EC) return false;
  char name[64];
  size_t len = 0;
  if (EVP_PKEY_get_group_name(k, name, sizeof name, &len) != 1) return false;
  return std::string_view(name, len) == "prime256v1";
}

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Sig = std::unique_ptr<ECDSA_SIG, SigFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace

Result<PublicKey> PublicKey::FromPem(std::string_view pem) {
  Bio b = ReadBio(pem);
  EVP_PKEY* k = b ? PEM_read_bio_PUBKEY(b.get(), nullptr, nullptr, nullptr) : nullptr;
  auto key = std::make_shared<const KeyImpl>(k);
  if (k == nullptr) return Error(LastError("not a PEM public key"));
  if (!IsP256(k)) return Error("not a P-256 key");
  return PublicKey(std::move(key));
}

bool PublicKey::VerifyEs256(std::string_view data, std::string_view signature) const {
  if (!key_ || signature.size() != 64) return false;
  const auto* raw = reinterpret_cast<const unsigned char*>(signature.data());
  Sig sig(ECDSA_SIG_new());
  Bn r(BN_bin2bn(raw, 32, nullptr));
  Bn s(BN_bin2bn(raw + 32, 32, nullptr));
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return false;
  (void)r.release();  // owned by sig now
  (void)s.release();
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) return false;
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_owner(
      der, [](unsigned char* p) { OPENSSL_free(p); });
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_->pkey) != 1)
    return false;
  const int ok = EVP_DigestVerify(ctx.get(), der, static_cast<size_t>(der_len),
                                  reinterpret_cast<const unsigned char*>(data.data()), data.size());
  ERR_clear_error();
  return ok == 1;
}

std::string PublicKey::Pem() const {
  Bio b(BIO_new(BIO_s_mem()));
  if (!b || !key_ || PEM_write_bio_PUBKEY(b.get(), key_->pkey) != 1) return {};
  return BioText(b.get());
}

Result<PrivateKey> PrivateKey::FromPem(std::string_view pem) {
  Bio b = ReadBio(pem);
  EVP_PKEY* k = b ? PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr) : nullptr;
  auto key = std::make_shared<const KeyImpl>(k);
  if (k == nullptr) return Error(LastError("not a PEM private key"));
  if (!IsP256(k)) return Error("not a P-256 key");
  return PrivateKey(std::move(key));
}

Result<PrivateKey> PrivateKey::Generate() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  auto key = std::make_shared<const KeyImpl>(k);
  if (k == nullptr) return Error(LastError("cannot generate a P-256 key"));
  return PrivateKey(std::move(key));
}

Result<std::string> PrivateKey::SignEs256(std::string_view data) const {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_->pkey) != 1)
    return Error(LastError("cannot start signing"));
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  if (EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()) != 1)
    return Error(LastError("cannot sign"));
  std::string der(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &len, in,
                     data.size()) != 1)
    return Error(LastError("cannot sign"));
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Sig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return Error(LastError("cannot read the signature"));
  std::string raw(64, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + 32, 32) != 32)
    return Error("signature does not fit 64 bytes");
  return raw;
}

std::string PrivateKey::Pem() const {
  Bio b(BIO_new(BIO_s_mem()));
  if (!b ||
      PEM_write_bio_PrivateKey(b.get(), key_->pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return {};
  return BioText(b.get());
}

}  // namespace varnholt::crypto
