/*
 * Checks the two steps from an instant to text: UtcCivil splits it into UTC calendar fields, and
 * FormatTime writes these by a layout. Milliseconds travel along and appear through %L.
 */
#include "platform/text/timefmt.h"

#include <gtest/gtest.h>

namespace varnholt::text {
namespace {

using std::chrono::system_clock;

// An unknown letter after % is written without the sign, so "%q" gives "q", and "%%" gives one
// percent sign.
TEST(TimeFormat, LayoutsOfUtcInstant) {
  // 2024-02-29 03:04:05.678 UTC, a Thursday
  auto t = system_clock::from_time_t(1709175845) + std::chrono::milliseconds(678);
  CivilTime c = UtcCivil(t);
  struct Case {
    const char* layout;
    const char* want;
  } cases[] = {
      {.layout = "%Y-%m-%dT%H:%M:%SZ", .want = "2024-02-29T03:04:05Z"},
      {.layout = "%Y/%m/%d - %H:%M:%S", .want = "2024/02/29 - 03:04:05"},
      {.layout = "%Y-%m-%d %H:%M:%S.%L", .want = "2024-02-29 03:04:05.678"},
      {.layout = "%a, %d %b %Y %H:%M:%S GMT", .want = "Thu, 29 Feb 2024 03:04:05 GMT"},
      {.layout = "%Y%m%d%H%M%S", .want = "20240229030405"},
      {.layout = "100%% %q", .want = "100% q"},
  };
  for (const Case& tc : cases) EXPECT_EQ(FormatTime(c, tc.layout), tc.want) << tc.layout;
}

TEST(TimeFormat, BeforeTheEpochRoundsDown) {
  // Rounding toward zero would give second 0 and -1ms; rounding down gives the second before and
  // 999ms.
  auto t = system_clock::from_time_t(0) - std::chrono::milliseconds(1);
  EXPECT_EQ(FormatTime(UtcCivil(t), "%Y-%m-%d %H:%M:%S.%L"), "1969-12-31 23:59:59.999");
}

TEST(TimeFormat, SmallYearsKeepFourDigits) {
  CivilTime c;
  c.year = 7;
  EXPECT_EQ(FormatTime(c, "%Y"), "0007");
}

}  // namespace
}  // namespace varnholt::text
