/*
 * Counts requests in flight against a limit, tracks their peak and zeroes that peak hourly.
 * Increment and Decrement must be paired by the caller, with Decrement called only after an
 * Increment that returned true. The reset loop runs on a thread of its own and reaches the
 * counters only through ResetPeak, so it holds no lock while sleeping.
 */
#include "lib/metrics/reqmetrics/concurrency.h"

#include <condition_variable>
#include <ctime>
#include <mutex>

#include "platform/text/timefmt.h"

namespace varnholt::reqmetrics {

using std::chrono::hours;
using std::chrono::seconds;
using std::chrono::system_clock;

ResetClock ResetClock::Real() {
  return ResetClock{
      [] { return system_clock::now(); },
      [] { return std::chrono::steady_clock::now(); },
      [](std::chrono::steady_clock::time_point until, const std::stop_token& stop) {
        // Nothing notifies this local condition variable and the predicate stays false, so the
        // wait ends only at the deadline or on a stop request.
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait_until(lock, stop, until, [] { return false; });
        return !stop.stop_requested();
      },
  };
}

system_clock::time_point FirstPeakReset(system_clock::time_point now) {
  std::time_t t = system_clock::to_time_t(now);
  if (system_clock::from_time_t(t) > now) --t;  // to_time_t may round up
  text::CivilTime local = text::LocalCivil(t);
  // The local hour began this many seconds before `t`, whatever the zone's offset.
  auto into_hour = seconds(local.minute * 60 + local.second);
  // At 10:59:58 into_hour is 59 * 60 + 58 = 3598 seconds, which gives 10:00:00 here and 11:00:05
  // as the result.
  auto hour_start = std::chrono::time_point_cast<seconds>(system_clock::from_time_t(t)) - into_hour;
  return hour_start + hours(1) + seconds(5);
}

void concurrency::SetMax(int64_t max) {
  WriterLock lock(mu_);
  maxConcurrency_ = max;
}

bool concurrency::Increment() {
  WriterLock lock(mu_);
  if (maxConcurrency_ != 0 && concurrency_ >= maxConcurrency_) return false;
  ++concurrency_;
  if (peakConcurrency_ < concurrency_) peakConcurrency_ = concurrency_;
  return true;
}

void concurrency::Decrement() {
  WriterLock lock(mu_);
  --concurrency_;
}

double concurrency::Get() const {
  ReaderLock lock(mu_);
  return static_cast<double>(concurrency_);
}

double concurrency::GetPeak() const {
  ReaderLock lock(mu_);
  return static_cast<double>(peakConcurrency_);
}

void concurrency::ResetPeak() {
  WriterLock lock(mu_);
  peakConcurrency_ = 0;
}

void concurrency::resetPeakConcurrencyPerHourStart(const ResetClock& clock,
                                                   const std::stop_token& stop) {
  auto wall = clock.wall_now();
  // The wall clock only supplies the distance to the first reset; the sleep itself runs on the
  // steady clock, so a later wall clock change cannot shift it.
  auto first = clock.steady_now() + (FirstPeakReset(wall) - wall);
  if (!clock.sleep_until(first, stop)) return;
  ResetPeak();
  // Ticks are counted from the first reset, not re-read from the wall clock, so they neither
  // drift nor follow clock changes.
  auto tick = clock.steady_now();
  for (;;) {
    tick += hours(1);
    if (!clock.sleep_until(tick, stop)) return;
    ResetPeak();
  }
}

}  // namespace varnholt::reqmetrics
