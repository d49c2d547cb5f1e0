// Masks for what must never reach a log in full: identity numbers, real names and login
// tokens, alone or as the values of a query string or form body.
//
// Pure functions; thread safe.
#pragma once

#include <string>
#include <string_view>

namespace varnholt::log {

// "****" followed by the last 4 characters; "****" alone for 4 characters or fewer.
std::string MaskIdentityNumber(std::string_view number);
// The first character followed by "**"; an empty name stays empty.
std::string MaskName(std::string_view name);
// The first 4 characters followed by "****"; "****" for 4 characters or fewer, an empty token
// stays empty.
std::string MaskToken(std::string_view token);

// A query string or urlencoded form body with the values of user_name and identityName
// (MaskName), user_id_num and identityNumber (MaskIdentityNumber) and token (MaskToken)
// masked, keys compared without regard to case after decoding. Every other pair is kept byte
// for byte; a masked value is written percent-encoded.
std::string MaskQuery(std::string_view query);

}  // namespace varnholt::log
