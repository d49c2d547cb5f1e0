// The outbound bounds as the configuration gives them.

#include <gtest/gtest.h>

#include "internal/conf/conf.h"
#include "pkg/xconf/xconf.h"
#include "tests/support/xconf_scope.h"

namespace varnholt {
namespace {

using namespace std::chrono_literals;

TEST(OutboundOptions, ReadFromTheConfigurationWithDefaults) {
  testing::KeepConfig config_back;
  struct Case {
    const char* yaml;
    std::chrono::milliseconds timeout;
    size_t max_body;
    int max_inflight;
    size_t max_inflight_bytes = size_t{64} << 20;
  };
  const Case cases[] = {
      {.yaml = "port: 1\n", .timeout = 10s, .max_body = 1 << 20, .max_inflight = 256},
      {.yaml = "outbound:\n  timeout: 1.5s\n  max_body: 2048\n  max_inflight: 8\n"
               "  max_inflight_bytes: 4096\n",
       .timeout = 1500ms,
       .max_body = 2048,
       .max_inflight = 8,
       .max_inflight_bytes = 4096},
      {.yaml = "outbound:\n  timeout: 0\n  max_body: -1\n  max_inflight: lots\n",
       .timeout = 10s,
       .max_body = 1 << 20,
       .max_inflight = 256},
      {.yaml = "outbound:\n  timeout: 10us\n",
       .timeout = 1ms,
       .max_body = 1 << 20,
       .max_inflight = 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    ASSERT_TRUE(xconf::LoadForTest(c.yaml).ok());
    httpclient::Options o = conf::OutboundOptions(conf::ReadSettings().outbound);
    EXPECT_EQ(o.timeout, c.timeout);
    EXPECT_EQ(o.max_body, c.max_body);
    EXPECT_EQ(o.max_inflight, c.max_inflight);
    EXPECT_EQ(o.max_inflight_bytes, c.max_inflight_bytes);
  }
}

}  // namespace
}  // namespace varnholt
