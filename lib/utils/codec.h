// Digests, base64 and number readers shared by the envelope code and the handlers. All pure:
// no state, safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varnholt::utils {

// MD5 of the bytes of `text` as 32 lower-case hexadecimal characters.
std::string Md5Sum(std::string_view text);

// HMAC-SHA-256 of `text` under `key` as 64 lower-case hexadecimal characters.
std::string HmacSha256Hex(std::string_view key, std::string_view text);

// Whether two secrets are equal, in a time that depends on neither their bytes nor where they
// differ (both are digested first, so not even on their lengths).
bool SecretsEqual(std::string_view a, std::string_view b);

// Standard base64 (A-Z a-z 0-9 + /) with "=" padding.
std::string Base64Encode(std::string_view bytes);

// Tolerant standard base64 decoding; never fails. Missing padding is restored first (a length
// of the form 4k+2 gets "==", 4k+3 gets "="), then groups of four are decoded until the first
// group that is not valid; the bytes of the groups before it are the result. A padded group
// ends the input.
std::string Base64Decode(std::string_view str);

// The signed 64-bit value of a decimal text with an optional leading "+" or "-" and nothing
// else (no blanks). Any other text, or one out of range, yields `def`.
int64_t Atoi64(std::string_view s, int64_t def = 0);
// Same rules as Atoi64.
int64_t Atoi(std::string_view s, int64_t def = 0);

}  // namespace varnholt::utils
