/*
 * Checks case folding, lowering and trimming on plain bytes. Letters change case in the ASCII
 * range alone, so the UTF-8 bytes of Ä pass through unchanged.
 */
#include "platform/text/ascii.h"

#include <gtest/gtest.h>

namespace varnholt::text {
namespace {

TEST(EqualFold, FoldsAsciiLettersOnly) {
  EXPECT_TRUE(EqualFold("Content-Type", "content-TYPE"));
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_FALSE(EqualFold("chunked", "chunked "));
  EXPECT_FALSE(EqualFold("[", "{"));                // 0x5B vs 0x7B: not a letter pair
  EXPECT_FALSE(EqualFold("\xc3\x84", "\xc3\xa4"));  // Ä and ä stay apart
}

TEST(AsciiLower, LowersOnlyAsciiLetters) {
  EXPECT_EQ(AsciiLower("HTTPS://Example.COM:443"), "https://example.com:443");
  EXPECT_EQ(AsciiLower("\xc3\x84[@Z]"), "\xc3\x84[@z]");
}

TEST(Trim, CutsOnlyTheNamedBytesAtEachEnd) {
  EXPECT_EQ(TrimSpace(" \t a b \t"), "a b");
  EXPECT_EQ(TrimSpace("\r\nx\r\n"), "\r\nx\r\n");
  // The second argument names the bytes cut on the left, the third those cut on the right: CR and
  // LF go at the end but stay in front.
  EXPECT_EQ(Trim(" x \r\n", " \t", " \t\r\n"), "x");
  EXPECT_EQ(Trim("\r\nx", " \t", " \t\r\n"), "\r\nx");
  EXPECT_EQ(TrimSpace("   "), "");
}

}  // namespace
}  // namespace varnholt::text
