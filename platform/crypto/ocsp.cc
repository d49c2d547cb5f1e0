/*
 * Builds OCSP requests, judges responders' answers and can answer requests itself, on top of
 * OpenSSL. A caller sends the bytes from OcspRequestFor to the address returned with them and
 * hands the reply to OcspJudge. That function parses, then checks the responder's status, the
 * signature, the match with the certificate and the freshness, and stops at the first failure.
 * OcspRespond takes the responder's side, working from the same request bytes. The functions share
 * no state, and the small deleters let early returns release the OpenSSL objects.
 */
#include "platform/crypto/ocsp.h"

#include <openssl/ocsp.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "platform/crypto/ossl.h"

namespace varnholt::crypto {

namespace {

struct ReqFree {
  void operator()(OCSP_REQUEST* r) const { OCSP_REQUEST_free(r); }
};
struct RespFree {
  void operator()(OCSP_RESPONSE* r) const { OCSP_RESPONSE_free(r); }
};
struct BasicFree {
  void operator()(OCSP_BASICRESP* b) const { OCSP_BASICRESP_free(b); }
};
struct IdFree {
  void operator()(OCSP_CERTID* i) const { OCSP_CERTID_free(i); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
// Frees the stack alone, not its certificates: sk_X509_push takes no reference, so they still
// belong to the Certificate objects they came from.
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
// X509_get1_ocsp hands over the strings as well as the stack, and X509_email_free releases both.
struct UrlsFree {
  void operator()(STACK_OF(OPENSSL_STRING) * s) const { X509_email_free(s); }
};
struct TimeFree {
  void operator()(ASN1_TIME* t) const { ASN1_TIME_free(t); }
};

// With a null output pointer the i2d functions allocate the buffer themselves, so it is copied and
// then released with OPENSSL_free. A failed encoding gives an empty string.
template <typename F, typename T>
std::string Der(F encode, T* value) {
  unsigned char* out = nullptr;
  const int n = encode(value, &out);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

// timegm reads the fields as UTC, where mktime would shift them by the local zone. A null or
// unreadable time gives the epoch.
std::chrono::system_clock::time_point TimeOf(const ASN1_GENERALIZEDTIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

Result<OcspQuery> OcspRequestFor(const Certificate& cert, const Certificate& issuer) {
  std::unique_ptr<STACK_OF(OPENSSL_STRING), UrlsFree> urls(X509_get1_ocsp(cert.impl().x));
  if (!urls || sk_OPENSSL_STRING_num(urls.get()) == 0)
    return Error(cert.Subject() + " names no OCSP responder");
  OcspQuery q;
  // Only the first address is used when the certificate names several; it is copied because the
  // list dies with this function.
  q.url = sk_OPENSSL_STRING_value(urls.get(), 0);
  std::unique_ptr<OCSP_REQUEST, ReqFree> req(OCSP_REQUEST_new());
  OCSP_CERTID* id = OCSP_cert_to_id(nullptr, cert.impl().x, issuer.impl().x);
  // On success the request owns the id and frees it. On failure it does not, which is why this
  // branch frees the id by hand; freeing null does nothing.
  if (!req || id == nullptr || OCSP_request_add0_id(req.get(), id) == nullptr) {
    OCSP_CERTID_free(id);
    return Error(LastError("cannot make the OCSP request"));
  }
  q.request_der = Der(i2d_OCSP_REQUEST, req.get());
  if (q.request_der.empty()) return Error(LastError("cannot write the OCSP request"));
  return q;
}

Result<OcspVerdict> OcspJudge(std::string_view response_der, const Certificate& cert,
                              const Certificate& issuer, const std::vector<Certificate>& roots,
                              std::chrono::system_clock::time_point now) {
  const auto* p = reinterpret_cast<const unsigned char*>(response_der.data());
  std::unique_ptr<OCSP_RESPONSE, RespFree> resp(
      d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(response_der.size())));
  if (!resp) return Error(LastError("not an OCSP response"));
  const int rs = OCSP_response_status(resp.get());
  // An unsuccessful responder status comes without a signed body, so it has to be reported before
  // the basic response is asked for.
  if (rs != OCSP_RESPONSE_STATUS_SUCCESSFUL)
    return Error(std::string("OCSP responder says ") + OCSP_response_status_str(rs));
  std::unique_ptr<OCSP_BASICRESP, BasicFree> basic(OCSP_response_get1_basic(resp.get()));
  if (!basic) return Error(LastError("OCSP response without a basic response"));

  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  std::unique_ptr<STACK_OF(X509), StackFree> certs(sk_X509_new_null());
  // The issuer is offered as a possible signer, so an answer it signed can be checked even when
  // the answer does not embed its certificate.
  if (!store || !certs || sk_X509_push(certs.get(), issuer.impl().x) <= 0)
    return Error("out of memory");
  for (const auto& r : roots) X509_STORE_add_cert(store.get(), r.impl().x);
  // The signature is checked before any status is read, so nothing below works on unverified data.
  // Flags of 0 keep OpenSSL's default signer and chain checks on.
  if (OCSP_basic_verify(basic.get(), certs.get(), store.get(), 0) <= 0)
    return Error(LastError("OCSP response signature or signer refused"));

  // A null digest selects the same default hash as in OcspRequestFor. The lookup compares the hash
  // algorithm as well as the values, so the two calls must agree.
  std::unique_ptr<OCSP_CERTID, IdFree> id(OCSP_cert_to_id(nullptr, cert.impl().x, issuer.impl().x));
  int status = 0;
  int reason = 0;
  // These three will point into the basic response, which owns them, so they are not freed here
  // and must not outlive it.
  ASN1_GENERALIZEDTIME* revoked_at = nullptr;
  ASN1_GENERALIZEDTIME* this_update = nullptr;
  ASN1_GENERALIZEDTIME* next_update = nullptr;
  if (!id || OCSP_resp_find_status(basic.get(), id.get(), &status, &reason, &revoked_at,
                                   &this_update, &next_update) != 1)
    return Error("OCSP response is not about " + cert.Subject());
  // Five minutes of clock difference either way, as responders and clients commonly allow.
  const auto skew = std::chrono::minutes(5);
  const auto t_this = TimeOf(this_update);
  // With now at 12:00, a thisUpdate of 12:04 passes and one of 12:06 is refused.
  if (t_this > now + skew) return Error("OCSP response is from the future");
  const auto t_next = next_update != nullptr ? TimeOf(next_update) : t_this;
  // With now at 12:00, a nextUpdate of 11:56 still passes and one of 11:54 is refused. An answer
  // without nextUpdate has no expiry to check.
  if (next_update != nullptr && t_next + skew < now) return Error("OCSP response is out of date");
  OcspVerdict v;
  v.next_update = t_next;
  v.status = status == V_OCSP_CERTSTATUS_GOOD      ? OcspStatus::kGood
             : status == V_OCSP_CERTSTATUS_REVOKED ? OcspStatus::kRevoked
                                                   : OcspStatus::kUnknown;
  return v;
}

Result<std::string> OcspRespond(std::string_view request_der, const Certificate& issuer,
                                const PrivateKey& issuer_key, OcspStatus status,
                                std::chrono::seconds valid_for) {
  const auto* p = reinterpret_cast<const unsigned char*>(request_der.data());
  std::unique_ptr<OCSP_REQUEST, ReqFree> req(
      d2i_OCSP_REQUEST(nullptr, &p, static_cast<long>(request_der.size())));
  if (!req || OCSP_request_onereq_count(req.get()) < 1) return Error("not an OCSP request");
  std::unique_ptr<OCSP_BASICRESP, BasicFree> basic(OCSP_BASICRESP_new());
  const time_t now = std::time(nullptr);
  std::unique_ptr<ASN1_TIME, TimeFree> this_update(ASN1_TIME_set(nullptr, now));
  std::unique_ptr<ASN1_TIME, TimeFree> next_update(
      ASN1_TIME_set(nullptr, now + static_cast<time_t>(valid_for.count())));
  if (!basic || !this_update || !next_update) return Error("out of memory");
  // Every certificate asked about gets the same status and the same times. The id is borrowed from
  // the request, and OpenSSL copies it into the answer.
  for (int i = 0; i < OCSP_request_onereq_count(req.get()); ++i) {
    OCSP_CERTID* id = OCSP_onereq_get0_id(OCSP_request_onereq_get0(req.get(), i));
    const int s = status == OcspStatus::kGood      ? V_OCSP_CERTSTATUS_GOOD
                  : status == OcspStatus::kRevoked ? V_OCSP_CERTSTATUS_REVOKED
                                                   : V_OCSP_CERTSTATUS_UNKNOWN;
    // OpenSSL requires a revocation time for a revoked status, so thisUpdate serves as one; the
    // other statuses pass null and their reason is ignored.
    if (OCSP_basic_add1_status(basic.get(), id, s, OCSP_REVOKED_STATUS_KEYCOMPROMISE,
                               s == V_OCSP_CERTSTATUS_REVOKED ? this_update.get() : nullptr,
                               this_update.get(), next_update.get()) == nullptr)
      return Error(LastError("cannot add a status"));
  }
  // Signing comes after the loop because the signature covers all the statuses. OpenSSL refuses a
  // key that does not match the issuer's certificate.
  if (OCSP_basic_sign(basic.get(), issuer.impl().x, issuer_key.impl().pkey, EVP_sha256(), nullptr,
                      0) != 1)
    return Error(LastError("cannot sign the OCSP response"));
  std::unique_ptr<OCSP_RESPONSE, RespFree> resp(
      OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic.get()));
  if (!resp) return Error(LastError("cannot make the OCSP response"));
  return Der(i2d_OCSP_RESPONSE, resp.get());
}

}  // namespace varnholt::crypto
