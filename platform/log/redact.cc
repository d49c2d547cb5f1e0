/*
 * Cuts a sensitive value down to a few leading or trailing characters, counting UTF-8 characters
 * rather than bytes so that a cut falls on a character boundary. For a query, each pair between
 * '&' signs has its key decoded to choose a mask; a value with a mask is decoded, masked and
 * encoded again, and other pairs are copied through. No state is kept between calls.
 */
#include "platform/log/redact.h"

#include <vector>

#include "platform/base/bytes.h"
#include "platform/text/ascii.h"

namespace varnholt::log {
namespace {

// Byte offsets of the UTF-8 characters of s (continuation bytes never start one).
std::vector<size_t> CharStarts(std::string_view s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  return starts;
}

// -1 marks a non-digit, so a result of 0 or more doubles as FormDecode's validity test.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding; a malformed escape is kept as it is (only for deciding and masking).
std::string FormDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < in.size() && HexValue(in[i + 1]) >= 0 &&
               HexValue(in[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, which is 'A'. "%4" at the end of the input fails the length
      // test and stays as typed.
      out.push_back(static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string FormEncode(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : Bytes(in)) {
    // '*' stays bare so the mask itself remains readable in the log; a space becomes "%20", not
    // '+'.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || c == '*') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

using text::EqualFold;

using Mask = std::string (*)(std::string_view);

// Expects a decoded key, so "user%5Fname" is caught as well. nullptr means the value needs no
// mask.
Mask MaskFor(std::string_view key) {
  if (EqualFold(key, "user_name") || EqualFold(key, "identityName")) return MaskName;
  if (EqualFold(key, "user_id_num") || EqualFold(key, "identityNumber")) {
    return MaskIdentityNumber;
  }
  if (EqualFold(key, "token")) return MaskToken;
  return nullptr;
}

}  // namespace

std::string MaskIdentityNumber(std::string_view number) {
  auto starts = CharStarts(number);
  if (starts.size() <= 4) return "****";
  // The check above keeps the index from wrapping: five characters give starts[1], leaving out
  // just the first.
  return "****" + std::string(number.substr(starts[starts.size() - 4]));
}

std::string MaskName(std::string_view name) {
  auto starts = CharStarts(name);
  if (starts.empty()) return "";
  // A one-character name has no second start, so the cut is at its end.
  size_t end = starts.size() > 1 ? starts[1] : name.size();
  return std::string(name.substr(0, end)) + "**";
}

std::string MaskToken(std::string_view token) {
  if (token.empty()) return "";
  auto starts = CharStarts(token);
  if (starts.size() <= 4) return "****";
  return std::string(token.substr(0, starts[4])) + "****";
}

std::string MaskQuery(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  size_t pos = 0;
  while (true) {
    size_t amp = query.find('&', pos);
    std::string_view pair =
        query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    size_t eq = pair.find('=');
    Mask mask = eq == std::string_view::npos ? nullptr : MaskFor(FormDecode(pair.substr(0, eq)));
    if (mask) {
      out.append(pair.substr(0, eq + 1));
      out += FormEncode(mask(FormDecode(pair.substr(eq + 1))));
    } else {
      out.append(pair);
    }
    // Tested after the pair is handled, so the last pair is written too, and a trailing '&'
    // survives with an empty pair behind it.
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    pos = amp + 1;
  }
  return out;
}

}  // namespace varnholt::log
