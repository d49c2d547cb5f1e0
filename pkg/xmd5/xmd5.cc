#include "pkg/xmd5/xmd5.h"

#include <openssl/evp.h>

namespace varnholt::xmd5 {

std::string GetMD5Encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr) != 1) return "";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

}  // namespace varnholt::xmd5
