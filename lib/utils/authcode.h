// The stream-cipher parameter envelope: "keyC" (key check) followed by the unpadded base64 of
// the RC4 encryption of [10-digit expiry][16 hex check][payload].
//
// Every failure yields "" and writes one line "authcode error:" + the quoted failure text on
// the plain line log. Pure apart from that line and the clock; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varnholt::utils {

// Encodes (isEncode true) or decodes `text` with `key` (required, not empty). `expiry` in
// seconds from now (encoding only; <= 0 means none). `cKeyLen` is the key-check length,
// clamped to [0, 32]. Reads the system clock once.
// `refused`, when given, says which part of the envelope refused a decode that gave "".
enum class AuthcodeRefusal { kNone, kFormat, kExpired, kCheckValue };
std::string Authcode(std::string_view text, bool isEncode, std::string_view key, int64_t expiry = 0,
                     int64_t cKeyLen = 10, AuthcodeRefusal* refused = nullptr);

// The same with the current Unix time (whole seconds) given, for tests.
std::string AuthcodeAt(int64_t timestamp, std::string_view text, bool isEncode,
                       std::string_view key, int64_t expiry = 0, int64_t cKeyLen = 10,
                       AuthcodeRefusal* refused = nullptr);

// "envelope format", "envelope expiry", "envelope check value (wrong key or damaged text)";
// empty for kNone.
std::string_view RefusalStep(AuthcodeRefusal r);

// RC4 with no keystream bytes dropped, applied in place (encryption and decryption are the
// same operation). `key` must not be empty.
void Rc4(std::string_view key, std::string& data);

}  // namespace varnholt::utils
