// The rate limits in front of the routes, against the devstack Redis: counts per window, the
// 429 answer and its series, what each route is counted by, and a Redis that does not answer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/router/router.h"
#include "internal/conf/conf.h"
#include "lib/metrics/registry.h"
#include "pkg/xconf/settings.h"
#include "pkg/xconf/xconf.h"
#include "platform/http/router.h"
#include "platform/redis/redis.h"
#include "tests/support/restore.h"
#include "tests/support/stack.h"
#include "tests/support/test_request.h"
#include "tests/support/xconf_scope.h"

namespace varnholt {
namespace {

using namespace std::chrono_literals;

const testing::EnvForRun* const kQuiet = testing::SetEnvForRun("VARNHOLT_HTTP_MODE", "test");

constexpr char kTooMany[] = R"({"status":99,"msg":"请求过于频繁，请稍后再试","data":null})";
constexpr char kBusy[] = R"({"status":99,"msg":"服务繁忙，请重试","data":null})";
constexpr char kCancel[] = "/varnholt/v1/wapi/cancel/user";

std::string Unique(std::string_view what) {
  static std::atomic<int> n{0};
  return std::string(what) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

redis::Client Redis(const std::string& addr, std::chrono::milliseconds timeout = 5s) {
  redis::Options o;
  o.addr = addr;
  o.read_timeout = timeout;
  o.connect_timeout = timeout;
  return redis::Client(o);
}

// A route table over `rds` with the limits of `yaml`; kept for the run (requests borrow it).
const http::Router& Table(const std::string& yaml, redis::Client rds) {
  static std::mutex mu;
  static std::vector<std::unique_ptr<http::Router>> kept;
  std::lock_guard lock(mu);
  EXPECT_TRUE(xconf::LoadForTest(yaml).ok());
  auto settings = std::make_shared<const xconf::Settings>(xconf::ReadSettings());
  Status checked = router::CheckLimits(*settings);
  EXPECT_TRUE(checked.ok()) << checked.error().text;
  kept.push_back(std::make_unique<http::Router>(false));
  conf::Stores stores{sql::Db(), std::move(rds)};
  stores.settings = settings;
  router::Build(*kept.back(), stores);
  return *kept.back();
}

struct Reply {
  int status = 0;
  std::string body;
  std::string retry_after;
};

Reply Cancel(const http::Router& t, const std::string& number) {
  http::TestRequest req("POST", kCancel);
  req.Header("Content-Type", "application/x-www-form-urlencoded")
      .Body("identityName=n&identityNumber=" + number);
  req.Dispatch(t);
  return {req.status(), req.body(), std::string(req.header("Retry-After"))};
}

Reply Login(const http::Router& t, const std::string& uuid, const std::string& peer,
            const std::string& forwarded = "") {
  http::TestRequest req("POST", "/varnholt/v1/login");
  req.Header("Content-Type", "application/x-www-form-urlencoded").Body("uuid=" + uuid).Peer(peer);
  if (!forwarded.empty()) req.Header("X-Forwarded-For", forwarded);
  req.Dispatch(t);
  return {req.status(), req.body(), std::string(req.header("Retry-After"))};
}

// Sleeps until just after a window of `window` begins (Redis runs on this host's clock), so a
// burst of requests lands in one window.
void AtWindowStart(std::chrono::milliseconds window) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::this_thread::sleep_for(window - now % window + 20ms);
}

std::string Metrics() {
  auto families = metrics::Default().Gather();
  return families.ok() ? metrics::ExpositionText(*families) : "";
}

class Limits : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kQuiet->set());
    VH_REQUIRE_STACK();
  }
  testing::KeepConfig config_back_;
};

// A limit of 3 answers 3 times as the route does, then 429 with the envelope and Retry-After,
// counted under the route; an identity number of its own is counted apart, and the next window
// starts again. Redis holds only a keyed hash of the number.
TEST_F(Limits, CountsPerIdentityNumberAndResetsWithTheWindow) {
  const http::Router& t =
      Table("rate_limits:\n  identity_key: k\n  cancel: {count: 3, window: 1s}\n",
            Redis(testing::StackFromEnv().redis_addr));
  const std::string number = Unique("110101");
  AtWindowStart(1s);
  for (int i = 0; i < 3; ++i) {
    Reply r = Cancel(t, number);
    EXPECT_EQ(r.status, 200) << i;
    EXPECT_NE(r.body, kTooMany) << i;
  }
  Reply refused = Cancel(t, number);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, kTooMany);
  EXPECT_EQ(refused.retry_after, "1");
  EXPECT_EQ(Cancel(t, Unique("220202")).status, 200);
  EXPECT_NE(Metrics().find("varnholt_rate_limited_total{path=\"" + std::string(kCancel) + "\"}"),
            std::string::npos);

  auto keys = Redis(testing::StackFromEnv().redis_addr).Command({"KEYS", "varnholt_rl:cancel:*"});
  ASSERT_TRUE(keys.ok());
  ASSERT_FALSE(keys->elements.empty());
  for (const auto& k : keys->elements) EXPECT_EQ(k.str.find(number), std::string::npos) << k.str;

  AtWindowStart(1s);
  EXPECT_EQ(Cancel(t, number).status, 200);
}

// Login counts the device and the client address; the forwarded-for header names the client only
// when the socket's peer is a trusted proxy.
TEST_F(Limits, LoginCountsTheClientBehindATrustedProxyOnly) {
  const http::Router& t = Table(
      "http_trusted_proxies: [10.0.0.0/8]\n"
      "rate_limits:\n  login_ip: {count: 2, window: 10s}\n",
      Redis(testing::StackFromEnv().redis_addr));
  const std::string client = "198.51.100." + std::to_string(::getpid() % 250);
  AtWindowStart(10s);
  // Through the balancer: two logins of that client, from any device, then 429.
  EXPECT_NE(Login(t, Unique("d"), "10.1.2.3", client).status, 429);
  EXPECT_NE(Login(t, Unique("d"), "10.9.9.9", "203.0.113.7, " + client).status, 429);
  EXPECT_EQ(Login(t, Unique("d"), "10.1.2.3", client).status, 429);
  // An untrusted peer's header is not believed: it counts under its own address.
  const std::string peer = "192.0.2." + std::to_string(::getpid() % 250);
  EXPECT_NE(Login(t, Unique("d"), peer, client).status, 429);
}

// A Redis that accepts and never answers: the request goes on, or is refused with fail_closed.
TEST_F(Limits, FrozenRedisFollowsTheFailMode) {
  testing::SilentListener frozen;
  const std::string limits = "  identity_key: k\n  cancel: {count: 1, window: 1m}\n";
  const http::Router& open =
      Table("rate_limits:\n" + limits, Redis(frozen.addr(), std::chrono::milliseconds(200)));
  const http::Router& closed = Table("rate_limits:\n  fail_closed: true\n" + limits,
                                     Redis(frozen.addr(), std::chrono::milliseconds(200)));
  for (int i = 0; i < 2; ++i) {
    Reply r = Cancel(open, "110101199001011234");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body, kBusy);  // the cancellation's own answer
    EXPECT_NE(r.body, kTooMany);
  }
  Reply r = Cancel(closed, "110101199001011234");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kBusy);
}

TEST_F(Limits, StartUpRefusesSettingsThatCannotWork) {
  for (const char* yaml :
       {"rate_limits:\n  verify: {count: 1, window: 1m}\n", "rate_limits:\n  auth: {count: 1}\n",
        "http_trusted_proxies: [10.0.0.0/33]\n", "http_trusted_proxies: [proxy.example]\n"}) {
    ASSERT_TRUE(xconf::LoadForTest(yaml).ok());
    EXPECT_FALSE(router::CheckLimits(xconf::ReadSettings()).ok()) << yaml;
  }
}

}  // namespace
}  // namespace varnholt
