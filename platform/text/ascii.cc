/*
 * Compares, lowers and trims byte strings by plain ASCII ranges, without the locale, so the bytes
 * of multi-byte characters pass through unchanged.
 */
#include "platform/text/ascii.h"

namespace varnholt::text {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The result is a view into the bytes of `s`, so it must not outlive them. If every byte is
// trimmed, it is empty.
std::string_view Trim(std::string_view s, std::string_view left, std::string_view right) {
  while (!s.empty() && left.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && right.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

}  // namespace varnholt::text
