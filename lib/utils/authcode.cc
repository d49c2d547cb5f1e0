/*
 * Seals a text under a key, or opens one again. Both directions share one function: it derives a
 * cipher key from the caller's key and the key-check prefix, builds or decodes the block, runs RC4
 * over it in place, and then either encodes the result or tests it. Decoding tests the expiry
 * before the check value, so a block that fails both is reported as expired. Refusals leave
 * through one helper that logs, sets the reason and returns the empty string.
 */
#include "lib/utils/authcode.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <limits>

#include "lib/utils/codec.h"
#include "platform/log/plainlog.h"
#include "platform/text/value.h"

namespace varnholt::utils {
namespace {

constexpr size_t kExpiryLen = 10;
constexpr size_t kCheckLen = 16;
// 26 bytes stand before the payload, so sealing an empty text gives a block of exactly 26 bytes.
constexpr size_t kHeaderLen = kExpiryLen + kCheckLen;

std::string Fail(std::string_view failure, AuthcodeRefusal why, AuthcodeRefusal* refused) {
  log::Plain("authcode error:" + text::Quote(failure));
  if (refused != nullptr) *refused = why;
  return "";
}

std::string CutFailure(size_t pos, size_t len) {
  return text::Format("slice bounds out of range [:%d] with length %d", {pos, len});
}

}  // namespace

void Rc4(std::string_view key, std::string& data) {
  std::array<uint8_t, 256> box;
  for (size_t i = 0; i < box.size(); ++i) box[i] = static_cast<uint8_t>(i);
  uint8_t j = 0;
  for (size_t i = 0; i < 256; ++i) {
    // The key is repeated to fill 256 rounds, and the modulo is why it must not be empty. The
    // 64-character key built in AuthcodeAt goes round four times.
    j = static_cast<uint8_t>(j + box[i] + static_cast<uint8_t>(key[i % key.size()]));
    std::swap(box[i], box[j]);
  }
  uint8_t a = 0;
  j = 0;
  for (char& c : data) {
    // The uint8_t casts do the arithmetic modulo 256 that keeps a, j and their sum inside the box.
    a = static_cast<uint8_t>(a + 1);
    j = static_cast<uint8_t>(j + box[a]);
    std::swap(box[a], box[j]);
    c = static_cast<char>(static_cast<uint8_t>(c) ^ box[static_cast<uint8_t>(box[a] + box[j])]);
  }
}

std::string_view RefusalStep(AuthcodeRefusal r) {
  switch (r) {
    case AuthcodeRefusal::kNone:
      return "";
    case AuthcodeRefusal::kFormat:
      return "envelope format";
    case AuthcodeRefusal::kExpired:
      return "envelope expiry";
    case AuthcodeRefusal::kCheckValue:
      return "envelope check value (wrong key or damaged text)";
  }
  return "";
}

std::string Authcode(std::string_view text, bool isEncode, std::string_view key, int64_t expiry,
                     int64_t cKeyLen, AuthcodeRefusal* refused) {
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  return AuthcodeAt(now, text, isEncode, key, expiry, cKeyLen, refused);
}

std::string AuthcodeAt(int64_t timestamp, std::string_view text, bool isEncode,
                       std::string_view key, int64_t expiry, int64_t cKeyLen,
                       AuthcodeRefusal* refused) {
  using enum AuthcodeRefusal;
  if (refused != nullptr) *refused = kNone;
  if (expiry < 0) expiry = 0;
  size_t ckey_len = static_cast<size_t>(std::clamp<int64_t>(cKeyLen, 0, 32));

  std::string mkey = Md5Sum(key);
  std::string key_a = Md5Sum(std::string_view(mkey).substr(0, 16));
  std::string key_b = Md5Sum(std::string_view(mkey).substr(16, 16));

  std::string key_c;
  if (ckey_len > 0) {
    if (isEncode) {
      // The prefix is the tail of the digest: a length of 10 takes characters 22 to 31, and 32
      // takes them all.
      key_c = Md5Sum(std::to_string(timestamp)).substr(32 - ckey_len);
    } else {
      if (text.size() < ckey_len) return Fail(CutFailure(ckey_len, text.size()), kFormat, refused);
      key_c = std::string(text.substr(0, ckey_len));
    }
  }
  // 64 characters, the second half depending on key_c. Because key_c travels in clear at the front
  // of the text, the decoder can rebuild the same key without knowing the time of sealing.
  std::string crypt_key = key_a + Md5Sum(key_a + key_c);

  std::string block;
  if (isEncode) {
    int64_t until = 0;
    if (expiry > 0) {
      until = timestamp > std::numeric_limits<int64_t>::max() - expiry
                  ? std::numeric_limits<int64_t>::max()
                  : timestamp + expiry;
    }
    char field[32];
    // No expiry is written as ten zeros, which the decoder reads back as 0, meaning no limit.
    std::snprintf(field, sizeof field, "%010lld", static_cast<long long>(until));
    block = field;
    // The check value covers the payload and key_b. key_b comes from the other half of mkey than
    // key_a, so it takes no part in the cipher key.
    block += Md5Sum(std::string(text) + key_b).substr(0, kCheckLen);
    block += text;
  } else {
    block = Base64Decode(text.substr(ckey_len));
  }
  if (block.empty()) return Fail(text::Format("auth[%s]textLen<=0", {block}), kFormat, refused);

  // Rc4 overwrites the block, and the expiry and check failures below log the bytes as they were
  // before decryption.
  const std::string cipher = isEncode ? std::string() : block;
  Rc4(crypt_key, block);

  if (isEncode) {
    std::string body = Base64Encode(block);
    while (!body.empty() && body.back() == '=') body.pop_back();
    return key_c + body;
  }

  if (block.size() < kExpiryLen)
    return Fail(CutFailure(kExpiryLen, block.size()), kFormat, refused);
  // A wrong key leaves noise here that is hardly ever ten digits. Atoi64 then gives 0, which
  // passes as no expiry, and the check value below refuses the text.
  int64_t until = Atoi64(std::string_view(block).substr(0, kExpiryLen), 0);
  // The end second itself is already expired: sealed at 1000 with expiry 60, a text opens at 1059
  // and is refused at 1060.
  if (until != 0 && until <= timestamp) {
    return Fail(text::Format("auth[%s]", {cipher}), kExpired, refused);
  }
  if (block.size() < kHeaderLen)
    return Fail(CutFailure(kHeaderLen, block.size()), kFormat, refused);
  std::string_view payload = std::string_view(block).substr(kHeaderLen);
  std::string check = Md5Sum(std::string(payload) + key_b);
  if (std::string_view(check).substr(0, kCheckLen) !=
      std::string_view(block).substr(kExpiryLen, kCheckLen)) {
    return Fail(text::Format("auth[%s]", {cipher}), kCheckValue, refused);
  }
  return std::string(payload);
}

}  // namespace varnholt::utils
