// A text's bytes as unsigned values, for byte-wise loops (char is signed here).
#pragma once

#include <span>
#include <string_view>

namespace varnholt {

inline std::span<const unsigned char> Bytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

}  // namespace varnholt
