// Shared fixtures of the log tests: a fixed zone, a fixed clock and a capturing sink.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/restore.h"

namespace varnholt::log::testing {

// 2024-05-01 12:34:56 UTC plus `nanos`.
inline std::chrono::system_clock::time_point At(int64_t nanos = 0) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(1714566896) + std::chrono::nanoseconds(nanos)));
}

// Local time is fixed to a zone 8 hours east of UTC (a POSIX TZ string, no tzdata needed); the
// process's own zone comes back after each test.
class ZoneFixture : public ::testing::Test {
 protected:
  void SetUp() override { SetZone("CST-8"); }
  void TearDown() override { zone_.reset(); }
  // Another zone for the rest of the test.
  void SetZone(const char* tz) {
    zone_.reset();
    zone_.emplace(tz);
  }

 private:
  std::optional<::varnholt::testing::ScopedZone> zone_;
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
