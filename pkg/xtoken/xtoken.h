// Login tokens nobody can guess: 128 bits from the kernel's random source, written as 32
// upper-case hexadecimal characters (the shape clients and the token record already know).
//
// Thread safe.
#pragma once

#include <cstddef>
#include <string>

#include "platform/base/error.h"

namespace varnholt::xtoken {

inline constexpr size_t kTokenBytes = 16;

// A fresh token. getrandom(2), falling back to OpenSSL's generator when the kernel call is
// unavailable; an error only when neither gives bytes.
Result<std::string> New();

// 32 upper-case hexadecimal characters (0-9, A-F) of `bytes`.
std::string Hex(const unsigned char (&bytes)[kTokenBytes]);

}  // namespace varnholt::xtoken
