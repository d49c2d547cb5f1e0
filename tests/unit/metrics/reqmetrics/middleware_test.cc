// The request-metrics middleware driven through a Router: counting, timing, the limit and
// what is left out.
#include "lib/metrics/reqmetrics/reqmetrics.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/metrics/handler.h"
#include "tests/unit/metrics/drive.h"

namespace varnholt::reqmetrics {
namespace {

using metrics_test::Drive;
using ::testing::HasSubstr;
using ::testing::Not;

// Holds handlers inside the chain until released.
class Gate {
 public:
  // Announces the caller, then blocks until Open. The flag is never reset, so once the gate is
  // open later callers pass straight through.
  void Enter() {
    std::unique_lock lock(mu_);
    ++inside_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Counts entries, not those still inside: inside_ never goes down. A test needs this before it
  // relies on the handlers being blocked.
  void WaitInside(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return inside_ >= n; });
  }
  // Setting the flag under the lock means that a waiter cannot test it, miss the change and then
  // sleep through the notification.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  // Guards inside_ and open_.
  std::mutex mu_;
  // Shared by handlers waiting for open_ and tests waiting for inside_. Both sides use notify_all,
  // since notify_one could wake a waiter whose condition still fails.
  std::condition_variable cv_;
  int inside_ = 0;
  bool open_ = false;
};

// The name ends up as the handler label and as the key of the path map, so tests look up results
// by it.
http::Handler Named(std::string name, int code = 200) {
  return {std::move(name), [code](http::Context& c) { c.Data(code, "text/plain", "ok"); }};
}

// The service's shape: global metrics middleware, then routes, an "/auth" group with a
// middleware that refuses with 401.
class MiddlewareTest : public ::testing::Test {
 protected:
  // Call once per test, before any request. As the tests below show, a limit of 0 admits
  // everything, a negative one refuses every limited route, and a positive one is the number of
  // requests allowed in at once.
  void Build(int64_t limit, std::vector<std::string> hosts = {}) {
    // A fresh registry for each test is what makes exact counts possible.
    registry_ = std::make_shared<metrics::Registry>();
    rm_ = New({WithEngine(router_), WithMaxConcurrency(limit), WithBucketsSize(DefaultBuckets()),
               WithRegistry(registry_), WithHosts(std::move(hosts))});
    // Runs ahead of the 401 middleware of the auth group, so a request refused there has already
    // passed through the metrics.
    router_.Use(rm_->Instrument());
    router_.GET("/test", Named("services.Demo"));
    // The scrape route sits behind the same middleware, so it is counted and timed like the
    // others, but the limit does not apply to it.
    router_.GET("/metrics", metrics::HandlerFor(*registry_));
    router_.GET("/slow", {"services.Slow", [this](http::Context& c) {
                            gate_.Enter();
                            c.Data(200, "text/plain", "slow");
                          }});
    router_.GET("/boom",
                {"services.Boom", [](http::Context&) { throw std::runtime_error("boom"); }});
    auto& v1 = router_.Group("/varnholt/v1");
    v1.Any("/is_verify2", Named("services.IsVerify2"));
    auto& auth = v1.Group("/auth");
    // Refuses every request, so services.BeanOp never runs; its name still labels the series.
    auth.Use({"router.AuthUser", [](http::Context& c) { c.AbortWithStatus(401); }});
    auth.POST("/bean/:app_id/:channel_id/:version/:region", Named("services.BeanOp"));
  }

  // Gathers directly instead of requesting /metrics, which would add a request to the numbers
  // under test.
  std::string Scrape() {
    auto g = registry_->Gather();
    EXPECT_TRUE(g.ok());
    return g.ok() ? metrics::ExpositionText(*g) : "";
  }

  // Builds a sample line up to the blank before its value, with the labels in alphabetical order.
  // Callers append the value and a newline, so that an expected 1 cannot match 10.
  static std::string Count(std::string code, std::string method, std::string handler,
                           std::string path) {
    return "varnholt_requests_total{code=\"" + code + "\",handler=\"" + handler +
           "\",host=\"svc:9001\",method=\"" + method + "\",path=\"" + path + "\",sub_system=\"\"} ";
  }

  http::Router router_;
  std::shared_ptr<metrics::Registry> registry_;
  std::shared_ptr<RequestMetrics> rm_;
  Gate gate_;
};

TEST_F(MiddlewareTest, CountsAndTimesUnderThePathTemplate) {
  Build(0);
  EXPECT_EQ(Drive(router_, "GET", "/test").status, 200);
  // The query string must not open a second series: both requests land under /test.
  EXPECT_EQ(Drive(router_, "GET", "/test?x=1").status, 200);
  std::string text = Scrape();
  EXPECT_THAT(text, HasSubstr("# HELP varnholt_requests_total How many HTTP requests processed, "
                              "partitioned by status code and HTTP method.\n"
                              "# TYPE varnholt_requests_total counter\n"));
  EXPECT_THAT(text, HasSubstr(Count("200", "GET", "services.Demo", "/test") + "2\n"));
  EXPECT_THAT(text, HasSubstr("# HELP varnholt_request_duration The HTTP request latency bucket\n"
                              "# TYPE varnholt_request_duration histogram\n"));
  const std::string series =
      "varnholt_request_duration_bucket{method=\"GET\",path=\"/test\","
      "sub_system=\"\",le=\"";
  for (const char* le :
       {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2", "5", "8", "10", "+Inf"}) {
    EXPECT_THAT(text, HasSubstr(series + le + "\"}")) << le;
  }
  // The usual Prometheus client defaults include 2.5; the bounds here go from 2 to 5.
  EXPECT_THAT(text, Not(HasSubstr("le=\"2.5\"")));
  // The +Inf bucket takes every observation, so it must equal the count checked next.
  EXPECT_THAT(text, HasSubstr(series + "+Inf\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("varnholt_request_duration_count{method=\"GET\",path=\"/test\","
                              "sub_system=\"\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("# HELP varnholt_concurrency Currently handling HTTP requests\n"
                              "# TYPE varnholt_concurrency gauge\nvarnholt_concurrency 0\n"));
  // The requests ran one after the other, so the peak is 1 although two were served.
  EXPECT_THAT(text, HasSubstr("# HELP varnholt_peak_concurrency Peak HTTP requests concurrency\n"
                              "# TYPE varnholt_peak_concurrency gauge\n"
                              "varnholt_peak_concurrency 1\n"));
}

TEST_F(MiddlewareTest, AtTheLimitRefuses429ButMetricsIsServedAndCounted) {
  Build(3);
  std::vector<std::thread> slow;
  for (int i = 0; i < 3; ++i) slow.emplace_back([&] { Drive(router_, "GET", "/slow"); });
  // Without this wait /test could arrive before the three slots are taken and get 200.
  gate_.WaitInside(3);

  auto refused = Drive(router_, "GET", "/test");
  EXPECT_EQ(refused.status, 429);
  // The handler would have written "ok"; an empty body shows that it was not reached.
  EXPECT_EQ(refused.body, "");
  EXPECT_EQ(rm_->Concurrency().Get(), 3);
  // The refused request neither keeps a slot nor lifts the peak above the limit.
  EXPECT_EQ(rm_->Concurrency().GetPeak(), 3);

  auto scrape = Drive(router_, "GET", "/metrics");
  EXPECT_EQ(scrape.status, 200);
  // The scrape reports 3, not 4: it takes no slot itself while it is being served.
  EXPECT_THAT(scrape.body, HasSubstr("varnholt_concurrency 3\n"));

  // Checks before the join use EXPECT, not ASSERT: an early return would destroy joinable threads,
  // which ends the whole process.
  gate_.Open();
  for (auto& t : slow) t.join();
  std::string text = Scrape();
  EXPECT_THAT(text, HasSubstr(Count("429", "GET", "services.Demo", "/test") + "1\n"));
  EXPECT_THAT(text, Not(HasSubstr(Count("200", "GET", "services.Demo", "/test"))));
  EXPECT_THAT(text, Not(HasSubstr("path=\"/test\",sub_system=\"\",le=")));  // refusals untimed
  EXPECT_THAT(text,
              HasSubstr(Count("200", "GET", "metrics.PromMetricsHandler", "/metrics") + "1\n"));
  EXPECT_THAT(text, HasSubstr("varnholt_request_duration_count{method=\"GET\",path=\"/metrics\","
                              "sub_system=\"\"} 1\n"));
  EXPECT_THAT(text, HasSubstr(Count("200", "GET", "services.Slow", "/slow") + "3\n"));
  EXPECT_EQ(rm_->Concurrency().Get(), 0);
}

TEST_F(MiddlewareTest, NegativeLimitRefusesEveryLimitedRoute) {
  Build(-1);
  EXPECT_EQ(Drive(router_, "GET", "/test").status, 429);
  // The answer is 429 and not 401, so the limit is applied before the auth middleware.
  EXPECT_EQ(Drive(router_, "POST", "/varnholt/v1/auth/bean/1/2/3/4").status, 429);
  EXPECT_EQ(Drive(router_, "GET", "/metrics").status, 200);
  std::string text = Scrape();
  EXPECT_THAT(text, HasSubstr(Count("429", "GET", "services.Demo", "/test") + "1\n"));
  EXPECT_THAT(text, HasSubstr(Count("429", "POST", "services.BeanOp",
                                    "/varnholt/v1/auth/bean/:app_id/:channel_id/:version/:region") +
                              "1\n"));
}

TEST_F(MiddlewareTest, UnroutedRequestsLeaveNoTrace) {
  Build(0);
  EXPECT_EQ(Drive(router_, "GET", "/nope").status, 404);
  // One segment short of the route, so it matches nothing although the prefix is right.
  EXPECT_EQ(Drive(router_, "POST", "/varnholt/v1/auth/bean/1/2/3").status, 404);
  std::string text = Scrape();
  // The brace restricts the check to samples; HELP and TYPE lines for the name may still be
  // present.
  EXPECT_THAT(text, Not(HasSubstr("varnholt_requests_total{")));
  EXPECT_THAT(text, Not(HasSubstr("varnholt_request_duration_count{")));
  // A peak of 0 shows that unrouted requests never took a slot.
  EXPECT_THAT(text, HasSubstr("varnholt_peak_concurrency 0\n"));
}

TEST_F(MiddlewareTest, ThrowingHandlerRestoresInFlightAndIsNotCounted) {
  // With a single slot, a leak would show at once: the request after the throw would get 429.
  Build(1);
  // What the recovery middleware in front would do.
  EXPECT_THROW(Drive(router_, "GET", "/boom"), std::runtime_error);
  EXPECT_EQ(rm_->Concurrency().Get(), 0);
  EXPECT_EQ(Drive(router_, "GET", "/test").status, 200);  // the slot is free again
  std::string text = Scrape();
  // Covers both families: the thrown request is neither counted nor timed.
  EXPECT_THAT(text, Not(HasSubstr("path=\"/boom\"")));
}

TEST_F(MiddlewareTest, AbortedByLaterMiddlewareIsCountedWithItsCode) {
  Build(0);
  EXPECT_EQ(Drive(router_, "POST", "/varnholt/v1/auth/bean/1/2/3/4").status, 401);
  std::string text = Scrape();
  const std::string path = "/varnholt/v1/auth/bean/:app_id/:channel_id/:version/:region";
  EXPECT_THAT(text, HasSubstr(Count("401", "POST", "services.BeanOp", path) + "1\n"));
  // Unlike a 429 from the limit, a refusal further down the chain is timed.
  EXPECT_THAT(text, HasSubstr("varnholt_request_duration_count{method=\"POST\",path=\"" + path +
                              "\",sub_system=\"\"} 1\n"));
}

TEST_F(MiddlewareTest, AnyMethodRouteGivesOneSeriesPerMethod) {
  Build(0);
  Drive(router_, "GET", "/varnholt/v1/is_verify2");
  Drive(router_, "DELETE", "/varnholt/v1/is_verify2");
  std::string text = Scrape();
  for (const char* method : {"GET", "DELETE"}) {
    EXPECT_THAT(
        text,
        HasSubstr(Count("200", method, "services.IsVerify2", "/varnholt/v1/is_verify2") + "1\n"));
  }
}

TEST_F(MiddlewareTest, PathMapIsFilledOnceAtTheFirstRequest) {
  Build(0);
  EXPECT_EQ(rm_->get("services.Demo"), nullptr);  // nothing before the first request
  // The first request maps the whole route table, not just its own route: services.BeanOp is found
  // below without having been called.
  Drive(router_, "GET", "/test");
  auto demo = rm_->get("services.Demo");
  ASSERT_NE(demo, nullptr);
  EXPECT_EQ(*demo, "/test");
  ASSERT_NE(rm_->get("services.BeanOp"), nullptr);
  // A route registered after the first request is never mapped, so never counted.
  router_.GET("/late", Named("services.Late"));
  // The late route is served as usual; only the metrics pass it over.
  EXPECT_EQ(Drive(router_, "GET", "/late").status, 200);
  EXPECT_EQ(rm_->get("services.Late"), nullptr);
  EXPECT_THAT(Scrape(), Not(HasSubstr("/late")));
}

TEST_F(MiddlewareTest, ConcurrentFirstRequestsLoseNoCounts) {
  Build(0);
  // The threads race to trigger the one-time filling of the path map. A request that slipped by
  // before it was ready would leave the total below 8 * 200 = 1600.
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) Drive(router_, "GET", "/test");
    });
  }
  for (auto& t : threads) t.join();
  std::string text = Scrape();
  EXPECT_THAT(text, HasSubstr(Count("200", "GET", "services.Demo", "/test") +
                              std::to_string(kThreads * kEach) + "\n"));
  EXPECT_EQ(rm_->Concurrency().Get(), 0);
  // Only an upper bound: how many requests overlap depends on scheduling.
  EXPECT_LE(rm_->Concurrency().GetPeak(), kThreads);
}

TEST(UpdateTest, IgnoredTemplatesAreLeftOutAndLastRouteOfAHandlerWins) {
  http::Router router;
  // The handlers can be null because nothing is dispatched; update() needs only the names and the
  // templates.
  router.GET("/a", {"h.Shared", nullptr});
  router.GET("/b", {"h.Shared", nullptr});
  router.GET("/skip", {"h.Skip", nullptr});
  auto rm = New({WithEngine(router), WithIgnored({"/skip"}),
                 WithRegistry(std::make_shared<metrics::Registry>())});
  rm->update();
  ASSERT_NE(rm->get("h.Shared"), nullptr);
  // The map is keyed by handler name, so the second route replaces the path of the first.
  EXPECT_EQ(*rm->get("h.Shared"), "/b");
  EXPECT_EQ(rm->get("h.Skip"), nullptr);
}

TEST(DefaultNewTest, LimitAsGivenAndRegisteredOncePerProcess) {
  struct Case {
    int64_t max_conn;
    int admitted;  // of 4
  };
  // The repeated calls, one with the same limit as before, check that creating another record in
  // the same process works.
  for (const Case& tc : std::vector<Case>{{2, 2}, {0, 4}, {0, 4}}) {
    SCOPED_TRACE(tc.max_conn);
    http::Router router;
    auto rm = DefaultNew(router, tc.max_conn, {});
    int admitted = 0;
    // Nothing is given back, so with a limit of 2 the third and fourth calls are refused, while a
    // limit of 0 admits all four.
    for (int i = 0; i < 4; ++i) admitted += rm->Concurrency().Increment() ? 1 : 0;
    EXPECT_EQ(admitted, tc.admitted);
  }
  // Three records, one set of families in the process-wide registry.
  auto g = metrics::Default().Gather();
  ASSERT_TRUE(g.ok()) << g.error().text;
  int concurrency_families = 0;
  for (const auto& f : *g) concurrency_families += f.name == "varnholt_concurrency";
  EXPECT_EQ(concurrency_families, 1);
}

// Clients choose the Host header and the method: a flood of distinct values must not grow the
// exposition.
TEST_F(MiddlewareTest, ClientChosenLabelsStayBounded) {
  Build(0);
  // Serves only the failure message; the bound itself is absolute.
  const size_t before = Scrape().size();
  for (int i = 0; i < 10'000; ++i) {
    std::string host = "h" + std::to_string(i) + "." + std::string(200, 'x');
    Drive(router_, "GET", "/test", {{"Host", host}});
    Drive(router_, "M" + std::to_string(i), "/varnholt/v1/is_verify2", {{"Host", host}});
  }
  const std::string text = Scrape();
  // Keeping 10,000 hosts of over 200 bytes each would take more than 2 MB.
  EXPECT_LT(text.size(), 50'000u) << "from " << before;
  // The first 16 hosts keep their first 64 bytes, the rest count as "other".
  const std::string first = ("h0." + std::string(200, 'x')).substr(0, 64);
  EXPECT_THAT(text, HasSubstr("host=\"" + first + "\""));
  // Counting starts at h0, so h16 is the seventeenth host and the first to be folded into "other".
  EXPECT_THAT(text, Not(HasSubstr("host=\"h16.")));
  // 10,000 requests less one for each of the 16 hosts kept leaves 9984.
  EXPECT_THAT(text, HasSubstr("handler=\"services.Demo\",host=\"other\",method=\"GET\","
                              "path=\"/test\",sub_system=\"\"} 9984\n"));
  // A method outside the route table matches no route and leaves no series; the label set
  // bounds it anyway (BoundedLabel below).
  EXPECT_THAT(text, Not(HasSubstr("method=\"M")));
}

TEST_F(MiddlewareTest, ConfiguredHostsAreTheOnlyHostValues) {
  // With a list given, no host is learned from requests: even the first unknown one becomes
  // "other".
  Build(0, {"api.example", "svc:9001"});
  Drive(router_, "GET", "/test", {{"Host", "evil.example"}});
  Drive(router_, "GET", "/test", {{"Host", "svc:9001"}});
  Drive(router_, "GET", "/test", {{"Host", "api.example"}});
  // Hosts are compared as whole strings, port included, so this is not the configured api.example.
  // Together with evil.example it makes the 2 under "other".
  Drive(router_, "GET", "/test", {{"Host", "api.example:80"}});
  const std::string text = Scrape();
  EXPECT_THAT(text, HasSubstr(Count("200", "GET", "services.Demo", "/test") + "1\n"));
  EXPECT_THAT(text, HasSubstr("host=\"api.example\",method=\"GET\",path=\"/test\","
                              "sub_system=\"\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("host=\"other\",method=\"GET\",path=\"/test\","
                              "sub_system=\"\"} 2\n"));
  EXPECT_THAT(text, Not(HasSubstr("evil")));
}

TEST(BoundedLabel, CutsOnCharacterBoundariesAndFillsOnce) {
  EXPECT_EQ(CutLabel("abc", 64), "abc");
  // "é" is two bytes: a cut after 3 bytes of "aéé" keeps "aé".
  EXPECT_EQ(CutLabel("a\xc3\xa9\xc3\xa9", 4), "a\xc3\xa9");
  EXPECT_EQ(CutLabel("a\xc3\xa9\xc3\xa9", 3), "a\xc3\xa9");
  // The limit falls inside the first two-byte character, which is dropped whole.
  EXPECT_EQ(CutLabel("a\xc3\xa9\xc3\xa9", 2), "a");

  // One fixed value, room for two learned ones, and at most 4 bytes for each learned value.
  BoundedLabel set({"fixed"}, 2, 4);
  // Fixed values are returned uncut, although this one has 5 bytes, and take none of the two
  // places.
  EXPECT_EQ(set.Map("fixed"), "fixed");
  EXPECT_EQ(set.Map("one-long"), "one-");
  EXPECT_EQ(set.Map("one-other"), "one-");  // the same cut form: no new value
  EXPECT_EQ(set.Map("two"), "two");
  // "one-" and "two" fill both places, so a third distinct value is folded.
  EXPECT_EQ(set.Map("three"), "other");
  // A full set still recognises what it learned earlier, so existing series go on counting.
  EXPECT_EQ(set.Map("two"), "two");
  EXPECT_EQ(set.Map("fixed"), "fixed");
}

}  // namespace
}  // namespace varnholt::reqmetrics
