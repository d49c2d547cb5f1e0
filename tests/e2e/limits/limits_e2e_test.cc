// Two instances of the built program on one Redis share a rate limit and its windows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/service.h"
#include "tests/support/stack.h"

namespace varnholt {
namespace {

using namespace std::chrono_literals;
using testing::RunningService;
using testing::ServiceConfig;

TEST(LimitsE2E, TwoInstancesCountIntoOneWindow) {
  VH_REQUIRE_STACK();
  ServiceConfig c;
  c.extra_yaml = "rate_limits:\n  login: {count: 4, window: 3s}\n";
  RunningService a("varnholt", c);
  RunningService b("varnholt", c);
  ASSERT_TRUE(a.ok()) << a.Tail();
  ASSERT_TRUE(b.ok()) << b.Tail();
  const std::string body =
      "uuid=limit-" + std::to_string(::getpid()) + "-" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "&nickname=n";
  // Just after a window begins (Redis runs on this host's clock), so the burst fits in one.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::this_thread::sleep_for(3000ms - now % 3000ms + 20ms);
  for (int i = 0; i < 4; ++i) {
    auto r = (i % 2 == 0 ? a : b).Post("/varnholt/v1/login", body);
    EXPECT_EQ(r.status, 200) << i << ": " << r.body;
    EXPECT_NE(r.body.find("\"status\":0"), std::string::npos) << i << ": " << r.body;
  }
  for (RunningService* s : {&a, &b}) {
    auto r = s->Post("/varnholt/v1/login", body);
    EXPECT_EQ(r.status, 429) << r.body;
    EXPECT_NE(
        s->Get("/metrics").body.find("varnholt_rate_limited_total{path=\"/varnholt/v1/login\"} 1"),
        std::string::npos);
    EXPECT_EQ(s->Get("/test").status, 200);  // never limited
  }
  std::this_thread::sleep_for(3000ms);
  EXPECT_EQ(b.Post("/varnholt/v1/login", body).status, 200);
}

}  // namespace
}  // namespace varnholt
