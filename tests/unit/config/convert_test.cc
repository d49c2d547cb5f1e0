/*
 * Checks the conversions between text, integers, durations and floats against fixed examples,
 * where nullopt means the input was refused.
 */
#include "platform/config/convert.h"

#include <gtest/gtest.h>

namespace varnholt::config {
namespace {

using std::chrono::nanoseconds;

// A leading zero means octal, so 017 is 1*8+7 = 15. INT64_MIN must parse although its magnitude is
// one more than INT64_MAX.
TEST(ParseIntAuto, BasesSignsAndOverflow) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  } cases[] = {
      {.in = "42", .want = 42},
      {.in = "-0x1F", .want = -31},
      {.in = "0o17", .want = 15},
      {.in = "017", .want = 15},
      {.in = "0b101", .want = 5},
      {.in = "-9223372036854775808", .want = INT64_MIN},
      {.in = "9223372036854775808", .want = std::nullopt},
      {.in = "12a", .want = std::nullopt},
      {.in = "", .want = std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseIntAuto(c.in), c.want) << c.in;
}

// Only zero may go without a unit, so "10" is refused. 9999999999h is about 3.6e22 ns, far beyond
// the 9.2e18 that 64 bits hold.
TEST(ParseDuration, UnitsFractionsAndErrors) {
  using namespace std::chrono_literals;
  struct Case {
    const char* in;
    std::optional<nanoseconds> want;
  } cases[] = {
      {.in = "1m30s", .want = 90s},
      {.in = "1.5m", .want = 90s},
      {.in = "-2h", .want = -2h},
      {.in = "300ms", .want = 300ms},
      {.in = "0", .want = 0ns},
      {.in = "10", .want = std::nullopt},
      {.in = "5 seconds", .want = std::nullopt},
      {.in = "9999999999h", .want = std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDuration(c.in), c.want) << c.in;
}

// The cut goes towards zero, so -2.9 gives -2 and not -3.
TEST(FloatConversions, CutAndText) {
  EXPECT_EQ(CutFloat(-2.9), -2);
  EXPECT_EQ(CutFloat(1e19), std::nullopt);
  EXPECT_EQ(FloatText(1.5), "1.5");
  EXPECT_EQ(FloatText(-1.0 / 0.0), "-Inf");
  EXPECT_EQ(ParseYamlFloat(".5"), 0.5);
  EXPECT_EQ(ParseYamlFloat("1e3"), 1000.0);
  EXPECT_EQ(ParseYamlFloat("1.2.3"), std::nullopt);
}

}  // namespace
}  // namespace varnholt::config
