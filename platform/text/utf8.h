// UTF-8 decoding shared by every escaper, so that all of them agree on what is valid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace varnholt::text {

// Length of the valid UTF-8 sequence at s[i] (its code point in *cp when cp is given), or 0 when
// it is not valid: overlong forms, surrogates, values above U+10FFFF and cut sequences.
size_t Utf8Sequence(std::string_view s, size_t i, uint32_t* cp = nullptr);

}  // namespace varnholt::text
