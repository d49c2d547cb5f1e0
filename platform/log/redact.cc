/*
 * Shortens sensitive values to a few characters and asterisks, counting UTF-8 characters rather
 * than bytes so that a cut in valid text splits none. MaskQuery walks its input from '&' to '&',
 * picks a mask by decoded key through MaskFor, and applies it to the decoded value; pairs without
 * a mask are copied through.
 */
#include "platform/log/redact.h"

#include <vector>

#include "platform/base/bytes.h"
#include "platform/text/ascii.h"
#include "platform/text/urlform.h"

namespace varnholt::log {
namespace {

// Byte offsets of the UTF-8 characters of s (continuation bytes never start one).
std::vector<size_t> CharStarts(std::string_view s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < s.size(); ++i) {
    // Of the two bytes C3 A9 only C3 is counted, since A9 & 0xC0 is 0x80.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  return starts;
}

using text::EqualFold;

using Mask = std::string (*)(std::string_view);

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
  // For 12345678, starts[8 - 4] is offset 4, which gives ****5678.
  return "****" + std::string(number.substr(starts[starts.size() - 4]));
}

std::string MaskName(std::string_view name) {
  auto starts = CharStarts(name);
  if (starts.empty()) return "";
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
    Mask mask = eq == std::string_view::npos ? nullptr
                                             : MaskFor(text::FormDecodeLenient(pair.substr(0, eq)));
    if (mask) {
      out.append(pair.substr(0, eq + 1));
      // Decoding first lets the mask count real characters: left encoded, %E5%BC%A0 would count as
      // nine and be cut inside an escape.
      out += text::FormEncode(mask(text::FormDecodeLenient(pair.substr(eq + 1))));
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    // After a trailing '&' pos equals query.size(), which substr accepts, giving one last empty
    // pair.
    pos = amp + 1;
  }
  return out;
}

}  // namespace varnholt::log
