/*
 * Feeds the sampler explicit times, so the counting is tested without a real clock.
 */
#include "platform/log/sampler.h"

#include <gtest/gtest.h>

namespace varnholt::log {
namespace {

using std::chrono::system_clock;

TEST(Sampler, FirstHundredThenEveryHundredthPerTickAndKey) {
  Sampler s;
  auto t0 = system_clock::from_time_t(1000);
  int admitted = 0;
  for (int i = 0; i < 300; ++i) admitted += s.Admit(Level::kInfo, "m", t0) ? 1 : 0;
  EXPECT_EQ(admitted, 102);                     // 1-100, 200, 300
  // Info "m" has reached 300 by now and its 301st call would be refused, so each admission below
  // needs a fresh counter.
  EXPECT_TRUE(s.Admit(Level::kWarn, "m", t0));  // another level is another key
  EXPECT_TRUE(s.Admit(Level::kInfo, "other", t0));
  EXPECT_TRUE(s.Admit(Level::kInfo, "m", t0 + std::chrono::seconds(1)));  // a new tick
}

}  // namespace
}  // namespace varnholt::log
