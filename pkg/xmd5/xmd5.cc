/*
 * Takes the digest text from utils::Md5Sum and upper-cases it in place.
 */
#include "pkg/xmd5/xmd5.h"

#include <cctype>

#include "lib/utils/utils.h"

namespace varnholt::xmd5 {

std::string GetMD5Encode(std::string_view text) {
  std::string out = utils::Md5Sum(text);
  // The unsigned char cast keeps toupper's argument in its defined range.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace varnholt::xmd5
