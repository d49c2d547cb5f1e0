#include "internal/services/identity_mask.h"

#include <vector>

namespace varnholt::services {
namespace {

// Byte offsets of the UTF-8 characters of s (continuation bytes never start one).
std::vector<size_t> CharStarts(std::string_view s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  return starts;
}

}  // namespace

std::string MaskIdentityNumber(std::string_view number) {
  auto starts = CharStarts(number);
  if (starts.size() <= 4) return "****";
  return "****" + std::string(number.substr(starts[starts.size() - 4]));
}

std::string MaskName(std::string_view name) {
  auto starts = CharStarts(name);
  if (starts.empty()) return "**";
  size_t end = starts.size() > 1 ? starts[1] : name.size();
  return std::string(name.substr(0, end)) + "**";
}

}  // namespace varnholt::services
