// How deep the service's own chains go on their coroutine stacks: the full route table (access
// log, recovery, metrics, identification) in the debug run mode, which logs the most, against
// the real stores and a mock App Store. The stack size in platform/async keeps a wide margin
// over this figure.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "api/router/router.h"
#include "internal/conf/conf.h"
#include "platform/async/loop.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/redis/redis.h"
#include "platform/sql/sql.h"
#include "tests/support/http_client.h"
#include "tests/support/mock_http.h"
#include "tests/support/restore.h"
#include "tests/support/stack.h"

namespace varnholt {
namespace {

using testing::HttpReply;
using testing::MockHttp;

// Set during static initialisation, before any test body runs. The test checks set() first, since
// a figure taken in another run mode would not be the one the test is about.
const testing::EnvForRun* const kDebugMode = testing::SetEnvForRun("VARNHOLT_HTTP_MODE", "debug");

constexpr std::string_view kGoodAnswer =
    R"({"status":0,"receipt":{"receipt_type":"ProductionSandbox","transaction_id":"own-1",)"
    R"("in_app":[{"transaction_id":"tx-1","product_id":"p","purchase_date_ms":"100"}]}})";

// The process id keeps parallel runs apart and the clock reading separates calls within one run,
// so rows left in the real stores by earlier runs do not collide with new ones.
std::string Unique(std::string_view prefix) {
  return std::string(prefix) + std::to_string(::getpid()) + "_" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Reads the string at v[k1][k2]. A missing key, a non-object on the way or a non-string value all
// give "", so the caller needs just one emptiness check.
std::string Text(const boost::json::value& v, std::string_view k1, std::string_view k2) {
  const auto* o = v.if_object();
  const auto* a = o ? o->if_contains(k1) : nullptr;
  const auto* oo = a ? a->if_object() : nullptr;
  const auto* b = oo ? oo->if_contains(k2) : nullptr;
  return b && b->is_string() ? std::string(b->get_string()) : "";
}

TEST(ChainStack, TheRouteTableStaysFarBelowTheStackSize) {
  ASSERT_TRUE(kDebugMode->set());
  VH_REQUIRE_STACK();
  const testing::StackSettings st = testing::StackFromEnv();
  auto db = sql::Db::Open(st.mysql_user + ":" + st.mysql_password + "@tcp(" + st.mysql_addr + ")/" +
                          st.mysql_db + "?charset=utf8mb4");
  ASSERT_TRUE(db.ok()) << db.error().text;
  redis::Options ro;
  ro.addr = st.redis_addr;
  MockHttp appstore;
  appstore.ServeJson(std::string(kGoodAnswer));
  auto settings = std::make_shared<xconf::Settings>();
  settings->appkey_brand1 = settings->appkey_other = "A1n9X9y1I7e5D1i4I7t3L7p8O5w6U6e5";
  settings->appstore_sandbox_url = appstore.Url() + "/verifyReceipt";
  // The mock is the sole entry in the list, and it answers every verification with kGoodAnswer.
  settings->appstore_endpoints = {settings->appstore_sandbox_url};
  conf::Stores stores(*db, redis::Client(ro));
  stores.settings = settings;

  http::Router router;
  router::Build(router, stores);
  http::ServerOptions options;
  options.io_threads = 1;
  std::promise<int> listening;
  // Called while Serve runs on the other thread; the promise carries the port back to this one.
  options.on_listening = [&](int port) { listening.set_value(port); };
  http::Server server(router, options);
  std::thread serving([&] { (void)server.Serve(); });
  // Declared after the thread so that it is destroyed first: a failed ASSERT returns early, and
  // destroying a std::thread that is still joinable ends the process.
  testing::PutBack stop_serving([&] {
    server.Shutdown(std::chrono::seconds(5));
    serving.join();
  });
  auto ready = listening.get_future();
  // The wait is bounded because get() would block for good if the server never came to listen.
  ASSERT_EQ(ready.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const int port = ready.get();

  testing::PutBack stop_measuring([] { async::MeasureStacks(false); });
  async::MeasureStacks(true);
  const std::string uuid = Unique("stack-");
  auto login = testing::HttpPost(port, "/varnholt/v1/login", "uuid=" + uuid + "&nickname=n",
                                 {{"Content-Type", "application/x-www-form-urlencoded"}});
  ASSERT_TRUE(login.ok()) << login.error().text;
  boost::system::error_code ec;
  // With an error code the parse does not throw; a body that is not JSON leaves a null value, Text
  // returns "" and the check on openid prints the body.
  const boost::json::value answer = boost::json::parse(login->body, ec);
  const std::string openid = Text(answer, "data", "openid");
  const std::string token = Text(answer, "data", "token");
  ASSERT_FALSE(openid.empty()) << login->body;
  const testing::HeaderList who = {
      {"userid", openid}, {"token", token}, {"Content-Type", "application/x-www-form-urlencoded"}};
  auto bean = testing::HttpPost(port, "/varnholt/v1/auth/bean/1/2/3/4", "bean=5", who);
  ASSERT_TRUE(bean.ok());
  EXPECT_NE(bean->body.find("\"status\":0"), std::string::npos) << bean->body;
  const std::string order_id = Unique("S");
  // The payback request below names this order by its id, and the row carries the openid that has
  // just logged in.
  ASSERT_TRUE(db->Exec("INSERT INTO apple_order (order_id, award, status, url, openid) VALUES "
                       "(?, '[15,60]', 0, '', ?)",
                       {order_id, openid})
                  .ok());
  auto pay = testing::HttpPost(port, "/varnholt/v1/auth/payback/appstore/1/2/3/4",
                               "orderid=" + order_id + "&receipt=R", who);
  ASSERT_TRUE(pay.ok());
  // Exactly one call shows that the payback chain went as far as the App Store request, so that
  // depth is part of the figure.
  EXPECT_EQ(appstore.Requests().size(), 1u);
  auto missing = testing::HttpGet(port, "/varnholt/v1/is_verify?user_id=1");
  ASSERT_TRUE(missing.ok());
  // Joins the serving thread while measuring is still on, so the server has finished before the
  // figure is read.
  stop_serving.Now();
  stop_measuring.Now();

  const size_t used = async::StackHighWater();
  std::printf("deepest coroutine stack use: %zu bytes of %zu\n", used, async::StackSize());
  ::testing::Test::RecordProperty("stack_high_water", static_cast<int>(used));
  // Zero would mean nothing was measured, and the upper bound alone would pass on it.
  EXPECT_GT(used, 0u);
  // The bound is strict: with a stack of 256 KiB, for example, use must stay under 64 KiB.
  EXPECT_LT(used, async::StackSize() / 4);
  (void)db->Close();
}

}  // namespace
}  // namespace varnholt
