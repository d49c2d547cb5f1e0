// Login tokens: the old shape, never repeated, every hexadecimal digit equally likely at every
// position.
#include "pkg/xtoken/xtoken.h"

#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <set>
#include <string>

namespace varnholt::xtoken {
namespace {

TEST(Token, HexIsUpperCaseTwoDigitsPerByte) {
  const unsigned char bytes[kTokenBytes] = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff,
                                            0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x9a, 0x0f};
  EXPECT_EQ(Hex(bytes), "00017F80ABCDEFFF1020304050609A0F");
}

TEST(Token, TenThousandAreDistinctWellFormedAndUniformPerPosition) {
  constexpr int kTokens = 10'000;
  const std::regex shape("[0-9A-F]{32}");
  std::set<std::string> seen;
  std::array<std::array<int, 16>, 32> counts{};
  for (int i = 0; i < kTokens; ++i) {
    auto t = New();
    ASSERT_TRUE(t.ok()) << t.error().text;
    ASSERT_TRUE(std::regex_match(*t, shape)) << *t;
    seen.insert(*t);
    for (size_t p = 0; p < 32; ++p) {
      char c = (*t)[p];
      ++counts[p][static_cast<size_t>(c <= '9' ? c - '0' : c - 'A' + 10)];
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kTokens));
  // Chi-square with 15 degrees of freedom per position: mean 15, and above 60 with a
  // probability near 1e-7, so a sound generator passes all 32 positions essentially always
  // while a constant or biased digit fails at once.
  const double expected = kTokens / 16.0;
  for (size_t p = 0; p < 32; ++p) {
    double chi2 = 0;
    for (int n : counts[p]) chi2 += (n - expected) * (n - expected) / expected;
    EXPECT_LT(chi2, 60.0) << "position " << p;
  }
}

}  // namespace
}  // namespace varnholt::xtoken
