// Shared fixtures of the log tests: a fixed zone, a fixed clock and a capturing sink.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace varnholt::log::testing {

// 2024-05-01 12:34:56 UTC plus `nanos`.
inline std::chrono::system_clock::time_point At(int64_t nanos = 0) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(1714566896) + std::chrono::nanoseconds(nanos)));
}

// Local time is fixed to a zone 8 hours east of UTC (a POSIX TZ string, no tzdata needed).
class ZoneFixture : public ::testing::Test {
 protected:
  void SetUp() override { SetZone("CST-8"); }
  void TearDown() override { SetZone(saved_ ? saved_->c_str() : nullptr); }
  void SetZone(const char* tz) {
    if (!saved_) saved_ = std::getenv("TZ") ? std::string(std::getenv("TZ")) : std::string();
    if (tz && *tz) {
      setenv("TZ", tz, 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// Collects written entries; thread safe.
struct Capture {
  std::mutex mu;
  std::vector<std::string> entries;
  auto Sink() {
    return [this](std::string_view e) {
      std::lock_guard lock(mu);
      entries.emplace_back(e);
    };
  }
};

}  // namespace varnholt::log::testing
