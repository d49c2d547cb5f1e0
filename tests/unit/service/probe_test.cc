#include "platform/service/probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

namespace varnholt::service {
namespace {

using namespace std::chrono_literals;

TEST(Probe, GivesTheChecksResult) {
  Probe ok([] { return Ok(); });
  EXPECT_TRUE(ok.Run(1s, "store").ok());
  Probe failing([] { return Status(Error("refused")); });
  Status st = failing.Run(1s, "store");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "refused");
  EXPECT_FALSE(Probe::TimedOut(st));
}

// A check that never returns costs the caller its limit, and later calls wait on that same
// check instead of starting one each.
TEST(Probe, SilentCheckTimesOutAndStaysAlone) {
  auto started = std::make_shared<std::atomic<int>>(0);
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> open = gate->get_future().share();
  Probe silent([started, open] {
    ++*started;
    open.wait();
    return Ok();
  });
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    Status st = silent.Run(50ms, "redis ping 127.0.0.1:1");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text, "redis ping 127.0.0.1:1: no answer within 50ms");
    EXPECT_TRUE(Probe::TimedOut(st));
  }
  EXPECT_EQ(started->load(), 1);
  gate->set_value();
  // Once the check returns, its answer (or a fresh check's) serves the callers again.
  EXPECT_TRUE(silent.Run(1s, "x").ok());
}

}  // namespace
}  // namespace varnholt::service
