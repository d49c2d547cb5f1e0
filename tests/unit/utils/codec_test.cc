/*
 * Checks the byte and text helpers against fixed answers: MD5 in both letter cases, RC4, Base64
 * and decimal parsing. The tests share no state. Base64 decoding has no failure result, so bad
 * input yields just the bytes gathered before it, while the number parsers turn bad text into a
 * default the caller may pass.
 */
#include "lib/utils/codec.h"

#include <gtest/gtest.h>

#include "lib/utils/authcode.h"
#include "pkg/xmd5/xmd5.h"

namespace varnholt::utils {
namespace {

TEST(Digest, Md5InBothLetterCases) {
  EXPECT_EQ(Md5Sum(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Sum("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // The explicit length keeps the NUL inside the string; built from the bare literal it would end
  // after "a".
  EXPECT_EQ(Md5Sum(std::string("a\0b", 3)), "70350f6027bce3713f6b76473084309b");
  EXPECT_EQ(xmd5::GetMD5Encode("abc"), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(xmd5::GetMD5Encode(""), "D41D8CD98F00B204E9800998ECF8427E");
}

TEST(Rc4, KnownVectors) {
  std::string data = "Plaintext";
  Rc4("Key", data);
  EXPECT_EQ(data, "\xBB\xF3\x16\xE8\xD9\x40\xAF\x0A\xD3");
  data = "pedia";
  Rc4("Wiki", data);
  EXPECT_EQ(data, "\x10\x21\xBF\x04\x20");
  // Rc4 rewrites its argument in place and starts the keystream afresh on each call, so a second
  // pass with the same key restores the text.
  Rc4("Wiki", data);
  EXPECT_EQ(data, "pedia");
}

struct B64Case {
  const char* in;
  std::string want;
};

TEST(Base64Decode, RestoresPaddingAndStopsAtFirstBadGroup) {
  const B64Case cases[] = {
      {"", ""},
      {"QQ", "A"},       // 4k+2: "==" appended
      {"QUI", "AB"},     // 4k+3: "=" appended
      {"QUJD", "ABC"},   // 4k: nothing appended
      {"QUJDR", "ABC"},  // 4k+1: the last group is one character and invalid
      {"QQ==", "A"},     // already padded
      {"QUI=", "AB"},
      {"QUJD*UJDQUJD", "ABC"},  // invalid character: bytes of earlier groups only
      {"QUJDQU-D", "ABC"},      // transport characters are not base64
      {"QQ==QUJD", "A"},        // a padded group ends the input
      {"QQ=DQUJD", ""},         // "=" then a letter is not a group
      {"QR", "A"},              // stray low bits are ignored
      {"////", "\xFF\xFF\xFF"},
      {"++++", "\xFB\xEF\xBE"},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Decode(c.in), c.want) << c.in;
}

TEST(Base64Encode, StandardAlphabetWithPadding) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("A"), "QQ==");
  // FF FF FF splits into four six-bit groups of 63, "/", and FB EF BE into four of 62, "+".
  EXPECT_EQ(Base64Encode("\xFF\xFF\xFF\xFB\xEF\xBE"), "////++++");
  // 100000 is 3 * 33333 + 1, so the last group holds one byte and the round trip covers padding
  // too.
  std::string big(100000, '\x5A');
  EXPECT_EQ(Base64Decode(Base64Encode(big)), big);
}

struct AtoiCase {
  const char* in;
  int64_t want;
};

TEST(Atoi64, DecimalWithOptionalSignElseDefault) {
  // No row has -77 as its parsed value, so a fallback can't be mistaken for a number that was
  // read.
  constexpr int64_t kDef = -77;
  const AtoiCase cases[] = {
      {"+0000000001", 1},
      {"0000000000", 0},
      {"1700000000", 1700000000},
      {"-12", -12},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", kDef},
      {"-9223372036854775809", kDef},
      {"99999999999999999999", kDef},
      {"12ab", kDef},
      {"", kDef},
      {"+", kDef},
      {"-", kDef},
      {" 1", kDef},
      {"1 ", kDef},
      {"0x10", kDef},
      {"1_000", kDef},
      {"--1", kDef},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Atoi64(c.in, kDef), c.want) << c.in;
    EXPECT_EQ(Atoi(c.in, kDef), c.want) << c.in;
  }
  EXPECT_EQ(Atoi64("12ab"), 0);
}

}  // namespace
}  // namespace varnholt::utils
