/*
 * Decodes and encodes form keys and values byte by byte, without looking at whether they are
 * UTF-8. The two decoders walk the input the same way and share one escape reader; they part only
 * at a malformed escape, where one gives up and the other copies the percent sign and goes on. The
 * encoder writes a blank as %20, never as "+", and both decoders turn either back into a blank.
 */
#include "platform/text/urlform.h"

#include "platform/text/hex.h"

namespace varnholt::text {
namespace {

// The byte of the escape at in[i] ("%XX"), or -1 when it is not one.
int EscapedByte(std::string_view in, size_t i) {
  // Both digits must exist: for "%41" at i = 0 the last one is at index 2, so a size of 2 is too
  // short.
  if (i + 2 >= in.size()) return -1;
  const int hi = HexValue(in[i + 1]);
  const int lo = HexValue(in[i + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

}  // namespace

bool FormUnescape(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      const int b = EscapedByte(in, i);
      if (b < 0) return false;
      out.push_back(static_cast<char>(b));
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

std::string FormDecodeLenient(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (const int b = c == '%' ? EscapedByte(in, i) : -1; b >= 0) {
      out.push_back(static_cast<char>(b));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string FormEncode(std::string_view in) {
  std::string out;
  for (const char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || c == '*') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      AppendHex(out, c, kHexUpper);
    }
  }
  return out;
}

}  // namespace varnholt::text
