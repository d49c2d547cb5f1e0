#include "platform/crypto/der.h"

#include <openssl/pkcs7.h>

#include <memory>

#include "platform/crypto/ossl.h"

namespace varnholt::crypto {

std::optional<DerElement> ReadDer(std::string_view& in) {
  if (in.size() < 2) return std::nullopt;
  DerElement e;
  e.tag = static_cast<uint8_t>(in[0]);
  if ((e.tag & 0x1f) == 0x1f) return std::nullopt;
  size_t pos = 1;
  const auto first = static_cast<uint8_t>(in[pos++]);
  size_t len = 0;
  if (first < 0x80) {
    len = first;
  } else {
    const size_t n = first & 0x7f;
    if (n == 0 || n > 4 || in.size() < pos + n) return std::nullopt;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<uint8_t>(in[pos++]);
  }
  if (in.size() - pos < len) return std::nullopt;
  e.content = in.substr(pos, len);
  in.remove_prefix(pos + len);
  return e;
}

std::optional<int64_t> DerInteger(std::string_view content) {
  if (content.empty() || content.size() > 8) return std::nullopt;
  // Two's complement: a leading 1 bit fills the bits above with ones.
  uint64_t v = (static_cast<uint8_t>(content[0]) & 0x80) != 0 ? ~uint64_t{0} : 0;
  for (char c : content) v = (v << 8) | static_cast<uint8_t>(c);
  return static_cast<int64_t>(v);
}

namespace {
struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
}  // namespace

Result<std::string> Pkcs7SignedContent(std::string_view der) {
  using Free = Pkcs7Free;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<PKCS7, Free> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
  if (!p7) return Error(LastError("not a PKCS#7 structure"));
  if (!PKCS7_type_is_signed(p7.get())) return Error("PKCS#7 is not signed data");
  PKCS7* inner = p7->d.sign->contents;
  if (inner == nullptr || !PKCS7_type_is_data(inner) || inner->d.data == nullptr)
    return Error("PKCS#7 holds no data");
  const ASN1_OCTET_STRING* data = inner->d.data;
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                     static_cast<size_t>(ASN1_STRING_length(data)));
}

Result<std::string> Pkcs7Sign(std::string_view content, const Certificate& cert,
                              const PrivateKey& key) {
  Bio in = ReadBio(content);
  if (!in) return Error("out of memory");
  std::unique_ptr<PKCS7, Pkcs7Free> p7(PKCS7_sign(cert.impl().x, key.impl().pkey, nullptr, in.get(),
                                                  PKCS7_BINARY | PKCS7_NOSMIMECAP));
  if (!p7) return Error(LastError("cannot sign"));
  unsigned char* out = nullptr;
  const int n = i2d_PKCS7(p7.get(), &out);
  if (n <= 0) return Error(LastError("cannot write PKCS#7"));
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

}  // namespace varnholt::crypto
