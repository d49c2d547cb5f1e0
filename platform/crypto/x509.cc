/*
 * Reads, prints, checks and issues X.509 certificates through OpenSSL. FromDer is the common way
 * in: ReadCertificates sends both DER files and each PEM block through it. Issue instead fills a
 * new X509 and wraps it directly once it is signed. A Certificate shares one immutable CertImpl
 * between its copies, and that CertImpl frees the X509 when the last copy goes. VerifyChain only
 * borrows those handles, for the length of one call.
 */
#include "platform/crypto/x509.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>

#include "platform/crypto/ossl.h"

namespace varnholt::crypto {

namespace {

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
// Releases only the list; the certificates in it are borrowed from the caller's Certificate
// objects.
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
struct ObjFree {
  void operator()(ASN1_OBJECT* o) const { ASN1_OBJECT_free(o); }
};
struct NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
struct OctetFree {
  void operator()(ASN1_OCTET_STRING* o) const { ASN1_OCTET_STRING_free(o); }
};

// The data pointer belongs to the BIO, so the text must be copied out before the BIO is freed.
std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace

Result<Certificate> Certificate::FromDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // Ownership is taken before the null check so that the error returns below release the
  // certificate too; X509_free accepts null.
  auto impl = std::make_shared<const CertImpl>(x);
  if (x == nullptr) return Error(LastError("not a DER certificate"));
  // d2i_X509 moves p just past what it parsed. If the certificate takes 800 bytes of an 801-byte
  // input, p stops at 800 and the input is refused.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
    return Error("bytes after the certificate");
  return Certificate(std::move(impl));
}

// Equality of certificates compares this output, so it decides which certificates count as the
// same.
std::string Certificate::Der() const {
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert_->x, &out);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

std::string Certificate::Pem() const {
  Bio b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_X509(b.get(), cert_->x) != 1) return {};
  return BioText(b.get());
}

std::string Certificate::Sha256Fingerprint() const {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert_->x, EVP_sha256(), md, &len) != 1) return {};
  std::string out;
  char hex[4];
  for (unsigned int i = 0; i < len; ++i) {
    // Four chars hold a colon, two digits and the terminator. Bytes 0A and FF come out as "0A:FF",
    // and a whole SHA-256 as 95 characters.
    std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : ":%02X", md[i]);
    out += hex;
  }
  return out;
}

std::string Certificate::Subject() const {
  Bio b(BIO_new(BIO_s_mem()));
  if (!b) return {};
  X509_NAME_print_ex(b.get(), X509_get_subject_name(cert_->x), 0, XN_FLAG_ONELINE);
  return BioText(b.get());
}

bool Certificate::HasExtension(std::string_view oid) const {
  // The 1 admits only the dotted form, so a name such as "basicConstraints" gives no object and
  // the answer is false. The std::string copy supplies the terminator a string_view may lack.
  std::unique_ptr<ASN1_OBJECT, ObjFree> obj(OBJ_txt2obj(std::string(oid).c_str(), 1));
  if (!obj) return false;
  return X509_get_ext_by_OBJ(cert_->x, obj.get(), -1) >= 0;
}

Result<PublicKey> Certificate::Key() const {
  EVP_PKEY* k = X509_get_pubkey(cert_->x);  // a new reference
  // KeyImpl takes over the new reference at once, so both refusals below release it, and a
  // returned key can outlive this certificate.
  auto key = std::make_shared<const KeyImpl>(k);
  if (k == nullptr) return Error(LastError("no readable key"));
  if (!IsP256(k)) return Error("key is not P-256");
  return PublicKey(std::move(key));
}

Result<std::vector<Certificate>> ReadCertificates(std::string_view contents) {
  std::vector<Certificate> out;
  // The PEM marker decides the format. Input without it, empty input included, is parsed as a
  // single DER certificate and fails with that parser's error.
  if (contents.find("-----BEGIN") == std::string_view::npos) {
    Result<Certificate> one = Certificate::FromDer(contents);
    if (!one) return one.error();
    out.push_back(*one);
    return out;
  }
  Bio b = ReadBio(contents);
  if (!b) return Error("out of memory");
  for (;;) {
    X509* x = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr);
    if (x == nullptr) break;
    unsigned char* der = nullptr;
    // The parsed certificate is written back to DER so that FromDer builds the Certificate; the
    // temporary X509 is no longer needed after that.
    const int n = i2d_X509(x, &der);
    X509_free(x);
    if (n <= 0) return Error("unreadable certificate");
    Result<Certificate> c = Certificate::FromDer(
        std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
    // FromDer has already parsed the bytes into its own X509, so the buffer can go before the
    // result is looked at.
    OPENSSL_free(der);
    if (!c) return c.error();
    out.push_back(*c);
  }
  ERR_clear_error();  // the end of the text reads as "no start line"
  if (out.empty()) return Error("no certificate in the PEM text");
  return out;
}

// The roots are the only trust anchors. The certificates after chain[0] are offered as untrusted:
// they can link the leaf to a root but add no trust themselves, so with no roots the check fails.
Status VerifyChain(const std::vector<Certificate>& chain, const std::vector<Certificate>& roots,
                   std::chrono::system_clock::time_point at) {
  if (chain.empty()) return Error("empty chain");
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!store || !untrusted || !ctx) return Error("out of memory");
  for (const auto& r : roots) {
    if (X509_STORE_add_cert(store.get(), r.impl().x) != 1) return Error(LastError("bad root"));
  }
  for (size_t i = 1; i < chain.size(); ++i) {
    if (sk_X509_push(untrusted.get(), chain[i].impl().x) <= 0) return Error("out of memory");
  }
  if (X509_STORE_CTX_init(ctx.get(), store.get(), chain[0].impl().x, untrusted.get()) != 1)
    return Error(LastError("cannot start the chain check"));
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Validity is judged at this time instead of the current clock, so data signed while its
  // certificates were valid can still pass after they expire.
  X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(at));
  // Only the chain given counts: nothing is looked up elsewhere.
  X509_VERIFY_PARAM_set_depth(param, static_cast<int>(chain.size()));
  const int ok = X509_verify_cert(ctx.get());
  // The verdict is kept in ctx, so emptying the thread's error queue loses nothing needed below
  // and keeps stale entries out of later LastError texts.
  ERR_clear_error();
  if (ok != 1) {
    // Depth counts from the leaf at 0, so an expired intermediate directly above it reads
    // "certificate has expired (depth 1)".
    const int err = X509_STORE_CTX_get_error(ctx.get());
    return Error(std::string(X509_verify_cert_error_string(err)) + " (depth " +
                 std::to_string(X509_STORE_CTX_get_error_depth(ctx.get())) + ")");
  }
  return Ok();
}

// The issuer key must be the one belonging to the issuer, or to the subject when the issuer is
// null; otherwise the signature will not verify. The order of steps matters, as later fields are
// derived from earlier ones.
Result<Certificate> Issue(const CertificateSpec& spec, const PublicKey& subject,
                          const PrivateKey& issuer_key, const Certificate* issuer) {
  X509* x = X509_new();
  // The const covers the CertImpl, not the X509 behind its pointer, so the certificate can still
  // be filled through x while every error return frees it.
  auto impl = std::make_shared<const CertImpl>(x);
  if (x == nullptr) return Error("out of memory");
  // Versions are stored counting from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), spec.serial);
  ASN1_TIME_set(X509_getm_notBefore(x), std::chrono::system_clock::to_time_t(spec.not_before));
  ASN1_TIME_set(X509_getm_notAfter(x), std::chrono::system_clock::to_time_t(spec.not_after));
  // This is the certificate's own name object, so the entry is added in place. It must be complete
  // before the next call copies it as the issuer of a self-signed certificate.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer->impl().x) : name);
  if (X509_set_pubkey(x, subject.impl().pkey) != 1) return Error(LastError("cannot set the key"));

  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The subject key identifier is computed from x and the authority key identifier is taken from
  // the issuer, which is x itself when self-signed.
  X509V3_set_ctx(&v3, issuer != nullptr ? issuer->impl().x : x, x, nullptr, nullptr, 0);
  // X509_add_ext stores a copy, so the local extension is freed here either way.
  auto add = [&](int nid, const char* value) {
    std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value));
    return ext && X509_add_ext(x, ext.get(), -1) == 1;
  };
  // The subject key identifier must come before the authority one, because a self-signed
  // certificate reads back its own. With "keyid:always", an issuer lacking that identifier makes
  // the call fail.
  if (!add(NID_basic_constraints, spec.ca ? "critical,CA:TRUE" : "critical,CA:FALSE") ||
      !add(NID_key_usage, spec.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature") ||
      !add(NID_subject_key_identifier, "hash") ||
      !add(NID_authority_key_identifier, "keyid:always"))
    return Error(LastError("cannot add an extension"));
  if (!spec.ocsp_url.empty() && !add(NID_info_access, ("OCSP;URI:" + spec.ocsp_url).c_str()))
    return Error(LastError("cannot add the OCSP address"));
  static const unsigned char kNull[] = {0x05, 0x00};
  for (const auto& oid : spec.marker_oids) {
    // Only dotted OIDs are accepted, in the same way as in HasExtension, which later finds the
    // marker by its presence alone.
    std::unique_ptr<ASN1_OBJECT, ObjFree> obj(OBJ_txt2obj(oid.c_str(), 1));
    std::unique_ptr<ASN1_OCTET_STRING, OctetFree> value(ASN1_OCTET_STRING_new());
    if (!obj || !value || ASN1_OCTET_STRING_set(value.get(), kNull, sizeof kNull) != 1)
      return Error("bad marker OID " + oid);
    std::unique_ptr<X509_EXTENSION, ExtFree> ext(
        X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), 0, value.get()));
    if (!ext || X509_add_ext(x, ext.get(), -1) != 1) return Error("cannot add OID " + oid);
  }
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns the signature's size, so success is any positive number.
  if (X509_sign(x, issuer_key.impl().pkey, EVP_sha256()) <= 0)
    return Error(LastError("cannot sign the certificate"));
  return Certificate(std::move(impl));
}

}  // namespace varnholt::crypto
