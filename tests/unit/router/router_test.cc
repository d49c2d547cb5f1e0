/*
 * Checks the service's route table and its serving loop. The table tests share one router, built
 * once, and dispatch synthetic requests straight into it without a socket. The serving tests start
 * Run on another thread, mostly learn the chosen port through a callback that fills a promise,
 * send real HTTP requests and then call Shutdown. Shutdown takes no handle, so it acts on
 * process-wide state; a test that calls it therefore waits for its Run to return before anything
 * else is started.
 */
#include "api/router/router.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/router.h"
#include "tests/support/conf_scope.h"
#include "tests/support/http_client.h"
#include "tests/support/restore.h"
#include "tests/support/stack.h"
#include "tests/support/test_request.h"
#include "tests/support/xconf_scope.h"

namespace varnholt::router {
namespace {

// Keeps the HTTP layer quiet (no debug notes, no access log) while this binary's tests run and
// puts the mode back after them.
[[maybe_unused]] const testing::EnvForRun* const kQuiet =
    testing::SetEnvForRun("VARNHOLT_HTTP_MODE", "test");

// Built on the first call and kept for the rest of the process, so the table tests all see the
// same const router and references into it stay valid between calls.
const http::Router& Table() {
  static const std::unique_ptr<http::Router> r = [] {
    auto router = std::make_unique<http::Router>(false);
    Build(*router);
    return router;
  }();
  return *r;
}

std::string Joined(const http::RouteInfo& r) { return r.method + " " + r.path + " " + r.handler; }

// Every route, in registration order, with one stable name per handler.
TEST(RouteTable, OrderAndHandlers) {
  // The metrics entry copies its handler name from the table itself, so the comparison below
  // checks that route's method, path and position but not its name.
  std::vector<std::string> want = {
      "GET /test services.Demo",
      "GET /metrics " + Table().Routes()[1].handler,
      "GET /readyz services.Ready",
      "POST /varnholt/v1/login services.Login",
      "POST /varnholt/v1/verify services.Verify",
      "POST /varnholt/v1/is_verify services.IsVerify",
      "GET /varnholt/v1/verify services.Verify",
      "GET /varnholt/v1/is_verify services.IsVerify",
  };
  // One entry per method, in this order: the 8 entries above grow to 17, and the 6 added
  // afterwards make 23.
  for (const char* m :
       {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"}) {
    want.push_back(std::string(m) + " /varnholt/v1/is_verify2 services.IsVerify2");
  }
  want.insert(want.end(),
              {"POST /varnholt/v1/wapi/cancel/user services.Cancel",
               "GET /varnholt/v1/wapi/cancel/user services.Cancel",
               "POST /varnholt/v1/appstore/notifications services.AppStoreNotifications",
               "POST /varnholt/v1/auth/bean/:app_id/:channel_id/:version/:region services.BeanOp",
               "POST /varnholt/v1/auth/order/:app_id/:channel_id/:version/:region services.Order",
               "POST /varnholt/v1/auth/payback/appstore/:app_id/:channel_id/:version/:region "
               "services.PayBack"});
  // Whole vectors are compared, so a route that is added, missing or merely moved fails the test.
  std::vector<std::string> got;
  for (const auto& r : Table().Routes()) got.push_back(Joined(r));
  EXPECT_EQ(got, want);
  // These two checks are the ones that cover the metrics handler's name: it must exist and must
  // differ from its neighbour's.
  EXPECT_FALSE(Table().Routes()[1].handler.empty());
  EXPECT_NE(Table().Routes()[1].handler, "services.Demo");
}

TEST(RouteTable, Dispatch) {
  struct Case {
    std::string method, target;
    int status;
  };
  // A known path with an unregistered method gives 404, not 405: is_verify is registered for GET
  // and POST only. The path /test/ differs from a registered one just by its trailing slash and
  // gets a redirect.
  std::vector<Case> cases = {
      // Three parameter segments do not match, so the identification never runs (no 401).
      {"POST", "/varnholt/v1/auth/bean/1/2/3", 404},
      {"DELETE", "/varnholt/v1/is_verify", 404},
      {"GET", "/test/", 301},
      // A complete /auth path without a userid stops at the identification.
      {"POST", "/varnholt/v1/auth/bean/1/2/3/4", 401},
      {"POST", "/varnholt/v1/auth/order/1/2/3/4", 401},
  };
  for (const auto& c : cases) {
    http::TestRequest req(c.method, c.target);
    req.Dispatch(Table());
    EXPECT_EQ(req.status(), c.status) << c.method << " " << c.target;
  }
}

TEST(RouteTable, DemoAnswersKk) {
  http::TestRequest req("GET", "/test");
  req.Dispatch(Table());
  EXPECT_EQ(req.status(), 200);
  // The quotes belong to the body: the answer is a JSON string, four bytes long.
  EXPECT_EQ(req.body(), "\"kk\"");
  EXPECT_EQ(req.content_type(), "application/json; charset=utf-8");
}

TEST(RouteTable, MissingUseridIs401WithFixedBody) {
  http::TestRequest req("POST", "/varnholt/v1/auth/bean/a/b/c/d");
  req.Header("Content-Type", "application/json").Body(R"({"bean":5})");
  req.Dispatch(Table());
  EXPECT_EQ(req.status(), 401);
  EXPECT_EQ(req.body(), R"({"msg":"传userid","status":"401"})");
  EXPECT_EQ(req.content_type(), "application/json; charset=utf-8");
}

// Serves on a free port, answers, and stops within the drain once asked.
TEST(Run, ServesUntilShutdown) {
  // The promise is declared before the future so that it is destroyed after it. The future's
  // destructor waits for the async task, whose callback refers to the promise.
  std::promise<int> listening;
  std::future<Status> done = std::async(std::launch::async, [&] {
    // Port 0 lets the system pick a free port, so the real number is known only through the
    // callback. It may fire just once, since a second set_value would throw.
    return router::Run(0, [&](int port) { listening.set_value(port); });
  });
  auto port_future = listening.get_future();
  ASSERT_EQ(port_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  int port = port_future.get();

  auto r = testing::HttpGet(port, "/test");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "\"kk\"");
  auto m = testing::HttpGet(port, "/metrics");
  ASSERT_TRUE(m.ok()) << m.error().text;
  EXPECT_EQ(m->status, 200);

  Shutdown();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());
}

// A port that is taken makes Run return its error at once.
TEST(Run, ListenerErrorIsReturned) {
  // Occupies a port with a real listener: binding to port 0 lets the kernel choose, and
  // getsockname reads the number back in network byte order, hence the ntohs below.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = 0;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);

  std::future<Status> done =
      std::async(std::launch::async, [port = ntohs(a.sin_port)] { return router::Run(port); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The result is collected before the socket is closed, because the port has to stay taken until
  // Run has tried it.
  Status st = done.get();
  ::close(fd);
  EXPECT_FALSE(st.ok());
}

// With metrics_addr the exposition is served on a listener of its own and leaves the public
// port; an address that cannot be listened on ends Run with its error.
TEST(Run, MetricsOnAListenerOfTheirOwn) {
  testing::KeepStores keep;
  // Copies the current stores and swaps in fresh settings, so every setting except metrics_addr
  // has its default. It has to be called before the Run that should see the address.
  auto with_metrics_addr = [](std::string addr) {
    conf::Deps deps = conf::GetStores();
    auto s = std::make_shared<xconf::Settings>();
    s->metrics_addr = std::move(addr);
    deps.settings = s;
    conf::SetDepsForTest(deps);
  };
  // Chosen in advance because the address goes into the settings as text, and the callback reports
  // only the public port.
  const int metrics_port = testing::FreePort();
  with_metrics_addr("127.0.0.1:" + std::to_string(metrics_port));
  std::promise<int> listening;
  std::future<Status> done = std::async(std::launch::async, [&] {
    return router::Run(0, [&](int port) { listening.set_value(port); });
  });
  auto port_future = listening.get_future();
  ASSERT_EQ(port_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const int port = port_future.get();
  // Queried as soon as the callback has fired, so the metrics listener must already be accepting
  // by then.
  auto own = testing::HttpGet(metrics_port, "/metrics");
  ASSERT_TRUE(own.ok()) << own.error().text;
  EXPECT_EQ(own->status, 200);
  EXPECT_NE(own->body.find("varnholt_"), std::string::npos);
  auto pub = testing::HttpGet(port, "/metrics");
  ASSERT_TRUE(pub.ok()) << pub.error().text;
  EXPECT_EQ(pub->status, 404);
  Shutdown();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());

  // This address comes from a block reserved for documentation, so a host does not normally own it
  // and cannot listen on it. The error must name it, which tells the failure apart from one on the
  // public port.
  with_metrics_addr("192.0.2.1:1");
  std::future<Status> failed = std::async(std::launch::async, [] { return router::Run(0); });
  ASSERT_EQ(failed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Status st = failed.get();
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.error().text.find("192.0.2.1:1"), std::string::npos) << st.error().text;
}

// A stop that arrives before the server exists still stops it.
TEST(Run, ShutdownBeforeRun) {
  // The request has to be remembered until Run starts. It must not outlast the Run it ends,
  // though: the metrics test above still serves after an earlier test's Shutdown.
  Shutdown();
  std::future<Status> done = std::async(std::launch::async, [] { return router::Run(0); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());
}

}  // namespace
}  // namespace varnholt::router
