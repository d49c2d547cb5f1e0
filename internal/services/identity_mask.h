// Identity data never reaches a log in full: identity numbers keep their last four
// characters, real names their first.
#pragma once

#include <string>
#include <string_view>

namespace varnholt::services {

// "****" followed by the last 4 characters; "****" alone for 4 characters or fewer.
std::string MaskIdentityNumber(std::string_view number);
// The first character followed by "**"; "**" for an empty name.
std::string MaskName(std::string_view name);

}  // namespace varnholt::services
