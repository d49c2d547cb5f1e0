// A minimal DER reader for ASN.1 structures read by hand (receipt attributes). Pure; thread safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/crypto/ec_key.h"
#include "platform/crypto/x509.h"

namespace varnholt::crypto {

inline constexpr uint8_t kDerInteger = 0x02;
inline constexpr uint8_t kDerOctetString = 0x04;
inline constexpr uint8_t kDerUtf8String = 0x0c;
inline constexpr uint8_t kDerIa5String = 0x16;
inline constexpr uint8_t kDerSequence = 0x30;
inline constexpr uint8_t kDerSet = 0x31;

struct DerElement {
  uint8_t tag = 0;
  std::string_view content;
};

// Takes one element off the front of `in`; nullopt when it is malformed or runs past the end
// (multi-byte tags and indefinite lengths included).
std::optional<DerElement> ReadDer(std::string_view& in);

// A signed INTEGER's value when it fits 64 bits.
std::optional<int64_t> DerInteger(std::string_view content);

// The signed content of a PKCS#7 SignedData (DER): the bytes that were signed. The signature is
// not checked.
Result<std::string> Pkcs7SignedContent(std::string_view der);
// A PKCS#7 SignedData (DER) holding `content`, signed by `key` with `cert` (fixtures, tools).
Result<std::string> Pkcs7Sign(std::string_view content, const Certificate& cert,
                              const PrivateKey& key);

}  // namespace varnholt::crypto
