// Identity data never reaches a log in full: identity numbers keep their last four
// characters, real names their first (the masks live beside the log sinks, which apply
// them to query strings too).
#pragma once

#include <string>
#include <string_view>

namespace varnholt::services {

// "****" followed by the last 4 characters; "****" alone for 4 characters or fewer.
std::string MaskIdentityNumber(std::string_view number);
// The first character followed by "**"; an empty name stays empty.
std::string MaskName(std::string_view name);

}  // namespace varnholt::services
