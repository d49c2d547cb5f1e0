// ASCII text helpers shared by the protocol code: header names, parameters and keys compare
// without regard to case, and values lose the blanks around them.
//
// Pure functions; thread safe.
#pragma once

#include <string>
#include <string_view>

namespace varnholt::text {

// ASCII case-insensitive equality; bytes outside A-Z compare as they are.
bool EqualFold(std::string_view a, std::string_view b);

// s with A-Z turned into a-z; every other byte as it is.
std::string AsciiLower(std::string_view s);

// s without the leading bytes found in `left` and the trailing bytes found in `right`.
std::string_view Trim(std::string_view s, std::string_view left, std::string_view right);

// s without spaces and tabs at either end.
inline std::string_view TrimSpace(std::string_view s) { return Trim(s, " \t", " \t"); }

}  // namespace varnholt::text
