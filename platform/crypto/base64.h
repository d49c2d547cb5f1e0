// Strict base64 in its two alphabets, for signed data where a lenient decoder would let two
// texts stand for the same bytes. Pure functions; thread safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnholt::crypto {

// Standard alphabet with "=" padding.
std::string Base64Encode(std::string_view bytes);
// Standard alphabet; the padding must be complete. nullopt on any other character.
std::optional<std::string> Base64Decode(std::string_view text);

// URL alphabet (- and _) without padding, as JWS writes its parts.
std::string Base64UrlEncode(std::string_view bytes);
// URL alphabet, no padding. nullopt on any other character or an impossible length.
std::optional<std::string> Base64UrlDecode(std::string_view text);

}  // namespace varnholt::crypto
