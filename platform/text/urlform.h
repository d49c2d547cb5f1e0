// The application/x-www-form-urlencoded codec of keys and values: "+" is a blank, "%" with two
// hexadecimal digits that byte.
#pragma once

#include <string>
#include <string_view>

namespace varnholt::text {

// Decodes strictly: false (with `out` partly written) for a "%" not followed by two hex digits.
bool FormUnescape(std::string_view in, std::string& out);
// Decodes leniently: a malformed escape is kept as it is (for deciding and masking, not for
// binding).
std::string FormDecodeLenient(std::string_view in);
// Encodes every byte but A-Z a-z 0-9 - _ . ~ * as %XX (upper-case digits).
std::string FormEncode(std::string_view in);

}  // namespace varnholt::text
