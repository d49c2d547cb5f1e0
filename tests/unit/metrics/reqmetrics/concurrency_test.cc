// The in-flight counter's admission rule and the hourly peak reset schedule.
#include "lib/metrics/reqmetrics/concurrency.h"

#include <ctime>
#include <vector>

#include <gtest/gtest.h>

namespace varnholt::reqmetrics {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

// Builds a time point from calendar fields in the process's local zone, the zone in which the hour
// starts are expected.
system_clock::time_point Local(int year, int mon, int day, int hour, int min, int sec) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0: January 2024 is 124 and 0.
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // A negative value leaves it to mktime to find out whether daylight saving time applies on that
  // date.
  tm.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tm));
}

TEST(ConcurrencyTest, AdmissionFollowsTheLimit) {
  struct Case {
    int64_t limit;
    int admitted;  // of 5 attempts
  };
  // Zero means no limit, a positive number is the most that may be in flight, and a negative one
  // admits nobody.
  for (const Case& tc : std::vector<Case>{{0, 5}, {3, 3}, {1, 1}, {-1, 0}, {-100, 0}}) {
    SCOPED_TRACE(tc.limit);
    concurrency c(tc.limit);
    int admitted = 0;
    for (int i = 0; i < 5; ++i) admitted += c.Increment() ? 1 : 0;
    // A refused attempt leaves no trace: with limit 3, attempts four and five change neither the
    // count nor the peak.
    EXPECT_EQ(admitted, tc.admitted);
    EXPECT_EQ(c.Get(), tc.admitted);
    EXPECT_EQ(c.GetPeak(), tc.admitted);
  }
}

TEST(ConcurrencyTest, SlotFreedByDecrementIsReusedAndPeakStays) {
  concurrency c(3);
  ASSERT_TRUE(c.Increment() && c.Increment() && c.Increment());
  EXPECT_FALSE(c.Increment());
  // Takes the count from 3 to 2 but leaves the peak. Admission looks at the count, so exactly one
  // more request fits.
  c.Decrement();
  EXPECT_EQ(c.Get(), 2);
  EXPECT_EQ(c.GetPeak(), 3);
  EXPECT_TRUE(c.Increment());
  EXPECT_FALSE(c.Increment());
}

TEST(FirstPeakResetTest, StartOfNextLocalHourPlusFiveSeconds) {
  struct Case {
    system_clock::time_point now, want;
  };
  // The reset belongs to the next hour even when this hour's five seconds are not over: 11:00:04
  // gives 12:00:05, not 11:00:05. The last case also drops the milliseconds and rolls over to the
  // next day.
  const std::vector<Case> cases = {
      {Local(2024, 1, 15, 10, 59, 58), Local(2024, 1, 15, 11, 0, 5)},
      {Local(2024, 1, 15, 11, 0, 0), Local(2024, 1, 15, 12, 0, 5)},
      {Local(2024, 1, 15, 11, 0, 4), Local(2024, 1, 15, 12, 0, 5)},
      {Local(2024, 1, 15, 23, 30, 10) + milliseconds(700), Local(2024, 1, 16, 0, 0, 5)},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(FirstPeakReset(tc.now), tc.want);
  }
}

// A clock that jumps to each sleep's end; the sleep hook runs test code "during" the sleep.
struct FakeClock {
  // Both clocks are a start value plus the shared `elapsed`, so wall and steady time move
  // together.
  system_clock::time_point wall0;
  steady_clock::time_point steady0{};
  steady_clock::duration elapsed{};
  std::vector<steady_clock::duration> wakeups;  // since start
  int sleeps_left = 0;
  std::function<void()> while_asleep;

  // The hooks point back to this object, which must stay in place for as long as the returned
  // clock is used.
  ResetClock Clock() {
    return ResetClock{
        [this] { return wall0 + std::chrono::duration_cast<system_clock::duration>(elapsed); },
        [this] { return steady0 + elapsed; },
        [this](steady_clock::time_point until, std::stop_token) {
          // A false return ends the reset task. With sleeps_left 3, three sleeps succeed and the
          // fourth one stops the loop.
          if (sleeps_left-- == 0) return false;
          if (while_asleep) while_asleep();
          elapsed = until - steady0;
          wakeups.push_back(elapsed);
          return true;
        },
    };
  }
};

TEST(PeakResetTaskTest, ZeroesAtFirstHourStartPlusFiveThenHourly) {
  FakeClock fake;
  // Two seconds before the hour, so the first wake-up comes after 2 + 5 = 7 seconds.
  fake.wall0 = Local(2024, 1, 15, 10, 59, 58);
  fake.sleeps_left = 3;
  concurrency c;
  std::vector<double> peak_before_reset;
  fake.while_asleep = [&] {
    ASSERT_TRUE(c.Increment());  // raises the peak, stays in flight
    peak_before_reset.push_back(c.GetPeak());
  };
  c.resetPeakConcurrencyPerHourStart(fake.Clock(), std::stop_token());

  EXPECT_EQ(fake.wakeups, (std::vector<steady_clock::duration>{seconds(7), seconds(7) + hours(1),
                                                               seconds(7) + hours(2)}));
  // No request ever ends here. After a reset to 0 the next admission lifts the peak to the whole
  // in-flight count, so the second reading is 2 and not 1.
  EXPECT_EQ(peak_before_reset, (std::vector<double>{1, 2, 3}));
  // The last reset zeroed the peak although three requests are still in flight.
  EXPECT_EQ(c.Get(), 3);
  EXPECT_EQ(c.GetPeak(), 0);
  ASSERT_TRUE(c.Increment());
  // Three still in flight plus the new one: the peak restarts from the real load.
  EXPECT_EQ(c.GetPeak(), 4);
}

TEST(PeakResetTaskTest, RealClockTaskStopsOnRequest) {
  concurrency c;
  std::jthread task(
      [&](std::stop_token stop) { c.resetPeakConcurrencyPerHourStart(ResetClock::Real(), stop); });
  // The request may arrive before the task has begun its sleep or during it; the task has to
  // return in both cases.
  task.request_stop();
  task.join();  // returns instead of sleeping until the next hour
  SUCCEED();
}

}  // namespace
}  // namespace varnholt::reqmetrics
