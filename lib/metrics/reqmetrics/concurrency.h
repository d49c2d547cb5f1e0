// The in-flight request counter with its admission limit and the peak reached since the last
// hourly reset.
//
// Thread safety: Increment, Decrement and the reset take the exclusive lock; Get and GetPeak
// (called by the registry while /metrics is served) take the shared lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <thread>

#include "platform/base/mutex.h"

namespace varnholt::reqmetrics {

// The clock and the sleep of the hourly reset, injectable for tests.
struct ResetClock {
  std::function<std::chrono::system_clock::time_point()> wall_now;
  std::function<std::chrono::steady_clock::time_point()> steady_now;
  // Sleeps until `until`; returns false when `stop` was requested instead.
  std::function<bool(std::chrono::steady_clock::time_point until, std::stop_token stop)>
      sleep_until;

  static ResetClock Real();
};

// First reset after `now`: the start of its local hour, plus one hour and five seconds
// (started at 10:59:58 local, 11:00:05).
std::chrono::system_clock::time_point FirstPeakReset(std::chrono::system_clock::time_point now);

class concurrency {
 public:
  // `max`: admission limit; 0 means none, a negative limit refuses everything.
  explicit concurrency(int64_t max = 0) : maxConcurrency_(max) {}
  concurrency(const concurrency&) = delete;
  concurrency& operator=(const concurrency&) = delete;

  void SetMax(int64_t max);

  // Counts one more request in flight and raises the peak; false (nothing counted) when the
  // limit is set and reached.
  bool Increment();
  void Decrement();
  double Get() const;
  double GetPeak() const;

  // Zeroes the peak (not to the current count: it rises again with the next admission).
  void ResetPeak();

  // The hourly reset: sleeps until FirstPeakReset of the clock's local time, zeroes the peak,
  // then again every hour from that moment. Returns only when `stop` is requested.
  void resetPeakConcurrencyPerHourStart(const ResetClock& clock, const std::stop_token& stop);

 private:
  mutable SharedMutex mu_;
  int64_t maxConcurrency_ GUARDED_BY(mu_) = 0;
  int64_t peakConcurrency_ GUARDED_BY(mu_) = 0;
  int64_t concurrency_ GUARDED_BY(mu_) = 0;
};

}  // namespace varnholt::reqmetrics
