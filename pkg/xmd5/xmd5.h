// The player identity digest.
#pragma once

#include <string>
#include <string_view>

namespace varnholt::xmd5 {

// MD5 of the bytes of `text` as 32 upper-case hexadecimal characters (0-9, A-F).
std::string GetMD5Encode(std::string_view text);

}  // namespace varnholt::xmd5
