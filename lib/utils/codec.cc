/*
 * Digests, base64 and decimal parsing for the envelope code and its neighbours. OpenSSL does the
 * hashing and the base64 encoding, while decoding uses a table built at compile time, so that
 * malformed input can end the result early instead of failing. Errors show only in the return
 * value: an empty digest, false from the comparison, or the caller's default from the number
 * readers.
 */
#include "lib/utils/codec.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>

#include "platform/text/hex.h"

namespace varnholt::utils {
namespace {

constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  // -1 marks every byte outside the alphabet, "=" included, so callers must look for padding
  // before they treat a negative value as an error.
  for (auto& v : t) v = -1;
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

// The cast matters where char is signed: a byte above 0x7f would otherwise index before the table.
int Sextet(char c) { return kDecode[static_cast<unsigned char>(c)]; }

std::string Hex(const unsigned char* md, unsigned int len) {
  std::string out;
  out.reserve(size_t{len} * 2);
  for (unsigned int i = 0; i < len; ++i) {
    text::AppendHex(out, md[i]);
  }
  return out;
}

}  // namespace

std::string Md5Sum(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr) != 1) return "";
  return Hex(md, len);
}

std::string HmacSha256Hex(std::string_view key, std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(text.data()), text.size(), md, &len) == nullptr) {
    return "";
  }
  return Hex(md, len);
}

bool SecretsEqual(std::string_view a, std::string_view b) {
  unsigned char da[EVP_MAX_MD_SIZE];
  unsigned char db[EVP_MAX_MD_SIZE];
  unsigned int la = 0;
  unsigned int lb = 0;
  // Both digests have the same fixed length, so the comparison below runs over the same number of
  // bytes for any input. A failed digest counts as not equal.
  if (EVP_Digest(a.data(), a.size(), da, &la, EVP_sha256(), nullptr) != 1 ||
      EVP_Digest(b.data(), b.size(), db, &lb, EVP_sha256(), nullptr) != 1 || la != lb) {
    return false;
  }
  return CRYPTO_memcmp(da, db, la) == 0;
}

std::string Base64Encode(std::string_view bytes) {
  // EVP_EncodeBlock takes an int length: feed it whole groups of three at a time.
  constexpr size_t kChunk = size_t{3} * 16384;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  // A full chunk of 49152 bytes becomes 65536 characters, and the extra byte holds the NUL that
  // EVP_EncodeBlock writes.
  unsigned char buf[kChunk / 3 * 4 + 1];
  // Only the last chunk can have a length that is not a multiple of three, so padding appears only
  // at the very end.
  for (size_t pos = 0; pos < bytes.size(); pos += kChunk) {
    size_t n = std::min(kChunk, bytes.size() - pos);
    int w = EVP_EncodeBlock(buf, reinterpret_cast<const unsigned char*>(bytes.data() + pos),
                            static_cast<int>(n));
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(w));
  }
  return out;
}

std::string Base64Decode(std::string_view str) {
  std::string in(str);
  // "QUI" becomes "QUI=" and decodes to "AB". With a remainder of 1 nothing is added, and the loop
  // below drops the lone character because it takes only whole groups.
  switch (in.size() % 4) {
    case 2:
      in += "==";
      break;
    case 3:
      in += "=";
      break;
    default:
      break;
  }
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i + 4 <= in.size(); i += 4) {
    int a = Sextet(in[i]), b = Sextet(in[i + 1]);
    if (a < 0 || b < 0) break;
    out += static_cast<char>((a << 2) | (b >> 4));
    if (in[i + 2] == '=') {
      // "=" followed by anything else makes the group invalid, so the byte already written for it
      // is taken back.
      if (in[i + 3] != '=') out.pop_back();
      break;
    }
    int c = Sextet(in[i + 2]);
    if (c < 0) {
      out.pop_back();
      break;
    }
    out += static_cast<char>(((b & 0xF) << 4) | (c >> 2));
    if (in[i + 3] == '=') break;
    int d = Sextet(in[i + 3]);
    if (d < 0) {
      // Two bytes of this group are already out; removing them keeps only whole valid groups.
      out.resize(out.size() - 2);
      break;
    }
    out += static_cast<char>(((c & 0x3) << 6) | d);
  }
  return out;
}

int64_t Atoi64(std::string_view s, int64_t def) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return def;
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // |INT64_MIN|
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return def;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v never passes 2^63 and cannot wrap. 2^63 itself gets through,
    // since it is valid with a minus sign; without one it yields def below.
    if (v > (kLimit - d) / 10) return def;
    v = v * 10 + d;
  }
  // INT64_MIN is returned directly because its magnitude has no positive int64_t to negate.
  if (neg) return v == kLimit ? INT64_MIN : -static_cast<int64_t>(v);
  if (v == kLimit) return def;
  return static_cast<int64_t>(v);
}

int64_t Atoi(std::string_view s, int64_t def) { return Atoi64(s, def); }

}  // namespace varnholt::utils
