// Hexadecimal digits: the one table of each case, and the value of a digit.
#pragma once

#include <string>

namespace varnholt::text {

inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

// The two digits of `b` appended to `out`.
inline void AppendHex(std::string& out, unsigned char b, const char* digits = kHexLower) {
  out.push_back(digits[b >> 4]);
  out.push_back(digits[b & 0xF]);
}

// 0-15 for a hexadecimal digit of either case, -1 for anything else.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace varnholt::text
