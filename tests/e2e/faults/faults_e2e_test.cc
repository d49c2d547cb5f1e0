// The whole service under faults: stores going away and coming back, outside services that
// never answer, SIGKILL in the middle of settlements, SIGTERM with requests in flight.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/faults/private_stack.h"
#include "tests/support/assertions.h"
#include "tests/support/http_client.h"
#include "tests/support/ledger_check.h"
#include "tests/support/mock_http.h"
#include "tests/support/process.h"
#include "tests/support/service.h"
#include "tests/support/stack.h"
#include "tests/support/test_db.h"

namespace varnholt::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

constexpr int kVerifyPort = 18183;  // compiled into varnholt-faults-mock
constexpr char kLogin[] = "/varnholt/v1/login";
constexpr char kBean[] = "/varnholt/v1/auth/bean/1/2/3/4";
constexpr char kOrder[] = "/varnholt/v1/auth/order/1/2/3/4";
constexpr char kPayBack[] = "/varnholt/v1/auth/payback/appstore/1/2/3/4";
constexpr char kCancel[] = "/varnholt/v1/wapi/cancel/user";
constexpr char kValidReceipt[] =
    R"({"status":0,"receipt":{"receipt_type":"ProductionSandbox","in_app":[)"
    R"({"transaction_id":"tx-1","product_id":"p","purchase_date_ms":"1700000000000"}]}})";
// A valid answer naming a transaction no other answer names: one transaction settles one order.
Behaviour FreshTransaction() {
  static std::atomic<int> n{0};
  return Behaviour::Json(
      R"({"status":0,"receipt":{"receipt_type":"ProductionSandbox","in_app":[)"
      R"({"transaction_id":"tx-)" +
      std::to_string(getpid()) + "-" + std::to_string(Clock::now().time_since_epoch().count()) +
      "-" + std::to_string(++n) + R"(","product_id":"p","purchase_date_ms":"1700000000000"}]}})");
}
constexpr char kSettleFailed[] = R"({"status":99,"msg":"校验失败","data":null})";
constexpr char kBusy[] = R"({"status":99,"msg":"服务繁忙，请重试","data":null})";
constexpr char kBusyVerify[] = R"({"msg":"服务繁忙，请重试","status":99,"auth_status":2})";
constexpr char kCancelFailed[] =
    R"({"status":99,"code":0,"data":{"id":0,"orderNumber":""},"msg":"网络错误请重试"})";

// Builds the full success body, so BeanAnswer(105) ends in "data":{"bean":105}}. For Bean the
// figure is the new balance, while for PayBack it is the award of the settled order.
std::string BeanAnswer(int64_t bean) {
  return R"({"status":0,"msg":"done","data":{"bean":)" + std::to_string(bean) + "}}";
}

// A text no other run uses, for uuids.
std::string Unique(const std::string& prefix) {
  static std::atomic<int> n{0};
  return prefix + std::to_string(getpid()) + "-" +
         std::to_string(Clock::now().time_since_epoch().count()) + "-" + std::to_string(++n);
}

struct ServiceOptions {
  std::string program = "varnholt";
  StackSettings stack = StackFromEnv();
  std::string cancel_user = "http://127.0.0.1:1";
  std::string appstore_url = "http://127.0.0.1:1/verifyReceipt";
  std::string extra_yaml{};
};

// One run of a built program in release mode with its own config.yaml.
class Service : public RunningService {
 public:
  explicit Service(const ServiceOptions& o) : RunningService(o.program, Config(o), o.stack) {}

 private:
  static ServiceConfig Config(const ServiceOptions& o) {
    ServiceConfig c;
    c.cancel_user = o.cancel_user;
    c.appstore_sandbox_url = o.appstore_url;
    c.extra_yaml = o.extra_yaml;
    return c;
  }
};

// Answers as the tests compare them; a transport failure is status 0 with the reason as body.
HttpReply Call(int port, const std::string& method, const std::string& target,
               const std::string& body = {}, HeaderList headers = {},
               std::chrono::milliseconds timeout = 15s) {
  // The form type is added just when the caller gave none. The name is matched with exact case, so
  // a caller that passes its own must spell it "Content-Type" or both are sent.
  if (method == "POST" && std::none_of(headers.begin(), headers.end(),
                                       [](const auto& h) { return h.first == "Content-Type"; })) {
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  }
  auto r = HttpRequest(port, method, target, body, headers, timeout);
  // No HTTP answer has status 0, so callers can tell a broken connection from a bad answer. The
  // SIGKILL and SIGTERM tests rely on this to accept lost or refused requests.
  if (r.ok()) return *r;
  HttpReply failed;
  failed.body = "<transport: " + r.error().text + ">";
  return failed;
}
HttpReply Get(int port, const std::string& target) { return Call(port, "GET", target); }
HttpReply Post(int port, const std::string& path, const std::string& body) {
  return Call(port, "POST", path, body);
}

std::string Describe(const HttpReply& r) { return std::to_string(r.status) + " " + r.body; }

// The -1 defaults mark a value that the answer lacked, which keeps it distinct from a real status
// 0 or a real balance of 0.
struct Player {
  int http = 0;
  int64_t status = -1;
  std::string uuid, token, openid;
  int64_t bean = -1;
  std::string body;
};

// Fills in as much as the answer holds and asserts nothing, so it can be polled during an outage.
// With kBusy the result has http 200, status 99, an empty token and openid, and bean -1; the raw
// body is kept for comparison and failure messages.
Player Login(int port, const std::string& uuid) {
  Player p;
  p.uuid = uuid;
  HttpReply r = Post(port, kLogin, "uuid=" + FormEscape(uuid) + "&nickname=n");
  p.http = r.status;
  p.body = r.body;
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (ec || !v.is_object()) return p;
  const json::object& o = v.get_object();
  if (const auto* s = o.if_contains("status"); s && s->is_int64()) p.status = s->get_int64();
  const json::value* d = o.if_contains("data");
  if (d == nullptr || !d->is_object()) return p;
  const json::object& data = d->get_object();
  if (const auto* t = data.if_contains("token"); t && t->is_string()) p.token = t->get_string();
  if (const auto* t = data.if_contains("openid"); t && t->is_string()) p.openid = t->get_string();
  if (const auto* b = data.if_contains("bean"); b && b->is_number()) {
    // The conversion reports a fraction or a value outside int64 through ec instead of rounding
    // it, and bean then stays -1.
    int64_t bean = b->to_number<int64_t>(ec);
    if (!ec) p.bean = bean;
  }
  return p;
}

std::string AuthForm(const Player& p) {
  return "userid=" + FormEscape(p.openid) + "&token=" + FormEscape(p.token);
}
// The amount is a change to the balance and may be negative. The tests use 0 to read the balance
// through the full token check without altering it.
HttpReply Bean(int port, const Player& p, int64_t amount) {
  return Post(port, kBean, AuthForm(p) + "&bean=" + std::to_string(amount));
}
HttpReply Order(int port, const Player& p, int64_t beans) {
  return Post(port, kOrder, AuthForm(p) + "&bean=" + std::to_string(beans));
}
// The order number of a successful order answer, else empty.
std::string OrderId(const HttpReply& r) {
  // Parsing with an error code instead of an exception lets client threads call this on any body,
  // including the transport failure text, which is not JSON and gives an empty string.
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (ec || !v.is_object()) return {};
  const json::value* d = v.get_object().if_contains("data");
  if (d == nullptr || !d->is_object()) return {};
  const json::value* id = d->get_object().if_contains("orderid");
  return id != nullptr && id->is_string() ? std::string(id->get_string()) : std::string();
}
// Identity, order and receipt travel as headers with an empty body, unlike Bean and Order, which
// use form fields. The receipt text is constant because the mock App Store decides the outcome.
HttpReply PayBack(int port, const Player& p, const std::string& orderid,
                  std::chrono::milliseconds timeout = 15s) {
  return Call(port, "POST", kPayBack, "",
              {{"userid", p.openid}, {"token", p.token}, {"orderid", orderid}, {"receipt", "r"}},
              timeout);
}

// Requests from a few client threads until stopped, each judged by `check` (empty text: the
// answer is fine). Bounded: at most 60 s and 5000 requests per thread.
class Flow {
 public:
  using Check = std::function<std::string(int n)>;
  // Threads start inside the constructor and call check at the same time, so check must tolerate
  // parallel calls. Whatever it captures by reference has to outlive the Flow.
  Flow(int threads, Check check) : check_(std::move(check)) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this, t] {
        const auto end = Clock::now() + 60s;
        // Each thread counts from its own index, so with two threads and a check that switches on
        // n % 3, one begins with case 0 and the other with case 1. Both then walk through all the
        // cases.
        for (int n = t; n < 5000 && !stop_ && Clock::now() < end; ++n) {
          std::string fault = check_(n);
          // The check has already run by now, so a slow answer does not keep the other threads
          // from recording theirs.
          std::lock_guard lock(mu_);
          ++done_;
          // Only the first ten texts are kept, to bound the failure message, while fault_count_
          // goes on counting.
          if (!fault.empty() && faults_.size() < 10) faults_.push_back(fault);
          if (!fault.empty()) ++fault_count_;
          std::this_thread::sleep_for(5ms);  // a steady trickle, not a benchmark
        }
      });
    }
  }
  ~Flow() { Stop(); }
  // May be called twice, as happens when a test stops the flow and the destructor follows: joined
  // threads are skipped. It waits for checks already running, so counts read afterwards are final.
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  int Done() const {
    std::lock_guard lock(mu_);
    return done_;
  }
  int FaultCount() const {
    std::lock_guard lock(mu_);
    return fault_count_;
  }
  std::string Faults() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& f : faults_) out += f + "\n";
    return out;
  }

 private:
  Check check_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  int done_ = 0;
  int fault_count_ = 0;
  std::vector<std::string> faults_;
  std::vector<std::thread> threads_;
};

// Polls `ok` until it holds or `limit` has passed since `from`.
bool Within(Clock::time_point from, std::chrono::milliseconds limit,
            const std::function<bool()>& ok) {
  // The condition is tried before the clock is looked at, so it runs at least once even with the
  // limit already spent. A call to ok is not interrupted, so a slow one can stretch the wait past
  // the limit.
  for (;;) {
    if (ok()) return true;
    if (Clock::now() - from >= limit) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// A gate that holds mock answers until opened; opens by itself after a bound so that no
// failed test can hang on it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    // The predicate covers an Open that came before the Wait and also spurious wakeups. Once open,
    // the gate stays open, so later callers pass straight through.
    cv_.wait_for(lock, 30s, [&] { return open_; });
  }
  void Open() {
    {
      // The flag changes under the mutex so that a waiter cannot test it, miss the change and then
      // sleep through the notification.
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Uses a private stack because it stops MySQL itself. The balance is the running evidence: 100
// before the outage, 105 and 165 after it, 166 after the second restart, so a refused request that
// was stored anyway would shift every later figure.
TEST(FaultsE2E, MysqlGoesAwayAndComesBackWhileRequestsFlow) {
  PrivateStack stack;
  if (Status st = stack.Up(); !st.ok()) FAIL() << st.error().text;
  MockHttp appstore;
  appstore.ServeJson(kValidReceipt);
  Service svc({.stack = stack.Settings(), .appstore_url = appstore.Url() + "/verifyReceipt"});
  ASSERT_TRUE(svc.ok()) << svc.Tail();
  const int port = svc.port();
  const TestDb db(stack.Settings());

  // A player verified under both marks, so the queries' failure answers differ from normal.
  ASSERT_TRUE(db.Exec("INSERT INTO user (openid, nickname, bean, is_auth) VALUES ('4242','',0,1)"));
  ASSERT_TRUE(db.Exec("INSERT INTO auth_user (channel_id, app_id, user_id) VALUES (7,55,4242)"));
  const std::string is_verify = "/varnholt/v1/is_verify?user_id=4242";
  const std::string is_verify2 = "app_id=55&channel_id=7&user_id=4242";
  const std::string verified = R"({"status":0,"msg":"done","data":{"is_auth":true}})";

  const Player me = Login(port, "mysql-fault-player");
  ASSERT_EQ(me.status, 0) << me.body;
  ASSERT_EQ(Bean(port, me, 100).body, BeanAnswer(100));
  // This order is left open across the outage. It is refused while MySQL is down and must still
  // settle for its 60 beans afterwards.
  const std::string orderid = OrderId(Order(port, me, 60));
  ASSERT_FALSE(orderid.empty());

  Flow flow(2, [&](int n) {
    HttpReply r = n % 3 == 0   ? Get(port, "/test")
                  : n % 3 == 1 ? Post(port, kLogin, "uuid=" + FormEscape(me.uuid) + "&nickname=n")
                               : Get(port, is_verify);
    // Status alone is judged here, because the same requests get a normal body before and after
    // the outage and a busy body during it, each with HTTP 200.
    return r.status == 200 ? std::string() : Describe(r);
  });

  if (Status st = stack.StopMysql(); !st.ok()) FAIL() << st.error().text;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The balance and the marks cannot be read: every answer says so instead of a made-up 0.
    const Player again = Login(port, me.uuid);
    EXPECT_EQ(again.http, 200);
    EXPECT_EQ(again.body, kBusy);
    EXPECT_EQ(Bean(port, me, 5).body, kBusy);
    EXPECT_EQ(Order(port, me, 60).body, kBusy);
    EXPECT_EQ(PayBack(port, me, orderid).body, kBusy);
    EXPECT_EQ(Get(port, is_verify).body, kBusy);
    EXPECT_EQ(Post(port, "/varnholt/v1/is_verify2", is_verify2).body, kBusyVerify);
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(appstore.RequestCount(), 0u);  // the identification stops settlement first
  EXPECT_NE(svc.Output().find(R"("msg":"store failure")"), std::string::npos) << svc.Tail();

  if (Status st = stack.Up(); !st.ok()) FAIL() << st.error().text;
  const auto back = Clock::now();
  // The first logins may still fail while the service reconnects, hence the polling. A balance of
  // exactly 100 also shows that the three refused additions of 5 left no trace.
  EXPECT_TRUE(Within(back, 5s, [&] { return Login(port, me.uuid).bean == 100; }))
      << "no normal login within 5 s of MySQL's return\n"
      << svc.Tail();
  // Nothing of the outage was stored, and every route works again in the same process.
  EXPECT_EQ(Bean(port, me, 5).body, BeanAnswer(105));
  EXPECT_EQ(OrderId(Order(port, me, 1)).size(), 24u);
  EXPECT_EQ(PayBack(port, me, orderid).body, BeanAnswer(60));
  EXPECT_EQ(Get(port, is_verify).body, verified);
  EXPECT_EQ(Post(port, "/varnholt/v1/is_verify2", is_verify2).body,
            R"({"msg":"done","status":0,"auth_status":0})");
  // The 105 plus the award of 60. The order for 1 bean made just above is unpaid and adds nothing.
  EXPECT_EQ(db.Scalar("SELECT bean FROM user WHERE openid='" + me.openid + "'"), "165");

  // The background requests must end before the next restart, since any of them could renew the
  // pool's connections and hide the case tested below.
  flow.Stop();
  EXPECT_GT(flow.Done(), 0);
  EXPECT_EQ(flow.FaultCount(), 0) << flow.Faults();

  // A restart with no request in between leaves only dead connections in the pool: the very
  // first requests afterwards must not meet them.
  if (Status st = stack.StopMysql(); !st.ok()) FAIL() << st.error().text;
  if (Status st = stack.Up(); !st.ok()) FAIL() << st.error().text;
  // One attempt with no polling: a single failure on a dead connection fails the test.
  EXPECT_EQ(Login(port, me.uuid).bean, 165);
  EXPECT_EQ(Bean(port, me, 1).body, BeanAnswer(166));
  EXPECT_TRUE(svc.proc().Running()) << svc.Tail();
}

// A database provisioned before the tables this version added: start-up names what is missing
// and ends with status 2; a table that goes while the service runs fails readiness by name.
TEST(FaultsE2E, MissingTablesOfThisVersionStopStartAndFailReadiness) {
  PrivateStack stack;
  if (Status st = stack.Up(); !st.ok()) FAIL() << st.error().text;
  const TestDb db(stack.Settings());
  ASSERT_TRUE(db.Exec("DROP TABLE bean_ledger"));
  ASSERT_TRUE(db.Exec("ALTER TABLE apple_transaction DROP COLUMN created_at"));
  {
    Service svc({.stack = stack.Settings()});
    EXPECT_FALSE(svc.ok());
    EXPECT_TRUE(svc.proc().Wait(10s).Exited(2)) << svc.Tail();
    EXPECT_NE(svc.Output().find("schema: missing column `apple_transaction`.`created_at`, table "
                                "`bean_ledger`; apply deploy/schema.sql\n"),
              std::string::npos)
        << svc.Tail();
  }
  if (Status st = stack.Up(); !st.ok()) FAIL() << st.error().text;  // applies the schema again
  ASSERT_TRUE(
      db.Exec("ALTER TABLE apple_transaction ADD COLUMN created_at TIMESTAMP NOT NULL "
              "DEFAULT CURRENT_TIMESTAMP"));
  Service svc({.stack = stack.Settings()});
  ASSERT_TRUE(svc.ok()) << svc.Tail();
  EXPECT_EQ(Get(svc.port(), "/readyz").status, 200);
  ASSERT_TRUE(db.Exec("DROP TABLE apple_order_key"));
  const HttpReply r = Get(svc.port(), "/readyz");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"ready":false,"mysql":"ok","redis":"ok","schema":"schema: missing table )"
                    R"(`apple_order_key`; apply deploy/schema.sql"})");
}

TEST(FaultsE2E, RedisGoesAwayAndComesBackAuthFailsClosed) {
  PrivateStack stack;
  if (Status st = stack.Up(); !st.ok()) FAIL() << st.error().text;
  Service svc({.stack = stack.Settings()});
  ASSERT_TRUE(svc.ok()) << svc.Tail();
  const int port = svc.port();
  const TestDb db(stack.Settings());

  const Player me = Login(port, "redis-fault-player");
  ASSERT_EQ(me.status, 0) << me.body;
  ASSERT_EQ(Bean(port, me, 7).body, BeanAnswer(7));

  // The old token works before the outage and after it (the private Redis persists as a
  // production one does); during it the wallet answers that it is busy, never that the token
  // is bad.
  Flow flow(2, [&](int n) {
    if (n % 3 == 2) {
      HttpReply r = Bean(port, me, 0);
      bool fine = r.status == 200 && (r.body == BeanAnswer(7) || r.body == BeanAnswer(8) ||
                                      r.body == BeanAnswer(9) || r.body == kBusy);
      return fine ? std::string() : Describe(r);
    }
    HttpReply r = n % 3 == 0 ? Get(port, "/test")
                             : Post(port, kLogin, "uuid=" + FormEscape(me.uuid) + "&nickname=n");
    return r.status == 200 ? std::string() : Describe(r);
  });

  if (Status st = stack.StopRedis(); !st.ok()) FAIL() << st.error().text;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // No token that was never stored; the wallet stays shut, and the caller is told to retry
    // rather than that its token is bad.
    const Player fresh = Login(port, me.uuid);
    EXPECT_EQ(fresh.http, 200);
    EXPECT_EQ(fresh.body, kBusy);
    for (const HttpReply& r : {Bean(port, me, -7), Order(port, me, 10), PayBack(port, me, "1")}) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, kBusy);
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(db.Scalar("SELECT bean FROM user WHERE openid='" + me.openid + "'"), "7");
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM apple_order WHERE openid='" + me.openid + "'"), "0");

  if (Status st = stack.Up(); !st.ok()) FAIL() << st.error().text;
  const auto back = Clock::now();
  Player fresh;
  EXPECT_TRUE(Within(back, 5s,
                     [&] {
                       fresh = Login(port, me.uuid);
                       return Bean(port, fresh, 0).body == BeanAnswer(7);
                     }))
      << "no normal wallet within 5 s of Redis's return\n"
      << svc.Tail();
  EXPECT_EQ(Bean(port, fresh, 1).body, BeanAnswer(8));
  EXPECT_EQ(Bean(port, me, 0).body, BeanAnswer(8)) << "the token from before the restart";
  EXPECT_EQ(OrderId(Order(port, fresh, 1)).size(), 24u);

  flow.Stop();
  EXPECT_GT(flow.Done(), 0);
  EXPECT_EQ(flow.FaultCount(), 0) << flow.Faults();

  // A restart with no request in between: the first login's token write and the first check
  // of it must not meet the pool's dead connections.
  if (Status st = stack.StopRedis(); !st.ok()) FAIL() << st.error().text;
  if (Status st = stack.Up(); !st.ok()) FAIL() << st.error().text;
  fresh = Login(port, me.uuid);
  EXPECT_EQ(Bean(port, fresh, 1).body, BeanAnswer(9));
  EXPECT_TRUE(svc.proc().Running()) << svc.Tail();
}

TEST(FaultsE2E, StalledOutsideServicesHoldOnlyTheirOwnRequests) {
  VH_REQUIRE_STACK();
  auto verify = std::make_unique<MockHttp>(kVerifyPort);
  auto cancel = std::make_unique<MockHttp>();
  auto appstore = std::make_unique<MockHttp>();
  for (MockHttp* m : {verify.get(), cancel.get(), appstore.get()})
    m->SetDefault(Behaviour::Stall());
  Service svc({.program = "varnholt-faults-mock",
               .cancel_user = cancel->Url(),
               .appstore_url = appstore->Url() + "/verifyReceipt"});
  ASSERT_TRUE(svc.ok()) << svc.Tail();
  const int port = svc.port();

  const Player me = Login(port, Unique("stall-"));
  ASSERT_EQ(me.status, 0) << me.body;
  constexpr size_t kHeld = 200;
  std::vector<std::string> orders;
  for (size_t i = 0; i < kHeld; i += 3) {
    orders.push_back(OrderId(Order(port, me, 10)));
    ASSERT_FALSE(orders.back().empty());
  }

  // A third each to real-name, cancellation and the App Store; none of them answers.
  std::vector<HttpReply> held(kHeld);
  std::vector<std::thread> clients;
  for (size_t i = 0; i < kHeld; ++i) {
    clients.emplace_back([&, i] {
      if (i % 3 == 0) {
        held[i] = Call(port, "GET", "/varnholt/v1/verify?app_id=33&user_id=" + std::to_string(i),
                       "", {}, 60s);
      } else if (i % 3 == 1) {
        held[i] = Call(port, "POST", kCancel, R"({"data":"d"})",
                       {{"Content-Type", "application/json"}}, 60s);
      } else {
        held[i] = PayBack(port, me, orders[i / 3], 60s);
      }
    });
  }
  auto stalled = [&] {
    return verify->StalledCount() + cancel->StalledCount() + appstore->StalledCount();
  };
  ASSERT_TRUE(Within(Clock::now(), 30s, [&] { return stalled() == kHeld; }))
      << stalled() << " of " << kHeld << " held\n"
      << svc.Tail();

  // The service's own routes keep answering while every held request waits.
  for (int round = 1; round <= 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto t0 = Clock::now();
    HttpReply test = Get(port, "/test");
    auto t1 = Clock::now();
    Player other = Login(port, Unique("stall-other-"));
    auto t2 = Clock::now();
    HttpReply bean = Bean(port, me, 1);
    auto t3 = Clock::now();
    EXPECT_EQ(test.status, 200);
    EXPECT_EQ(other.status, 0) << other.body;
    EXPECT_EQ(bean.body, BeanAnswer(round));
    EXPECT_LT(t1 - t0, 1s);
    EXPECT_LT(t2 - t1, 1s);
    EXPECT_LT(t3 - t2, 1s);
  }
  EXPECT_EQ(stalled(), kHeld);

  // Letting go of the peers answers every held request with its failure answer.
  verify.reset();
  cancel.reset();
  appstore.reset();
  for (auto& t : clients) t.join();
  for (size_t i = 0; i < kHeld; ++i) {
    SCOPED_TRACE("held request " + std::to_string(i));
    EXPECT_EQ(held[i].status, 200) << held[i].body;
    if (i % 3 == 0) {
      EXPECT_EQ(held[i].body, R"({"msg":"网络错误请重试","status":0,"auth_status":2})");
    } else if (i % 3 == 1) {
      EXPECT_EQ(held[i].body, kCancelFailed);
    } else {
      EXPECT_EQ(held[i].body, kSettleFailed);
    }
  }
  const TestDb db;
  EXPECT_EQ(db.Scalar("SELECT bean FROM user WHERE openid='" + me.openid + "'"), "10");
  EXPECT_EQ(
      db.Scalar("SELECT COUNT(*) FROM apple_order WHERE status<>0 AND openid='" + me.openid + "'"),
      "0");
}

// A log reader that stops reading (a stuck journald stream or log shipper) leaves the service
// answering: what the log queue cannot hold is dropped and counted, and reported once the reader
// is back.
TEST(FaultsE2E, UnreadLogStreamsNeverStopTheService) {
  VH_REQUIRE_STACK();
  ServiceConfig c;
  c.mode = "debug";  // every statement logged: the pipes fill within a few hundred requests
  c.read_output = false;
  c.extra_yaml = "log_queue_bytes: 65536\n";
  RunningService svc("varnholt", c);
  ASSERT_TRUE(svc.ok()) << svc.Tail();
  const int port = svc.port();
  const Player me = Login(port, Unique("unread-log-"));
  ASSERT_EQ(me.status, 0) << me.body;
  constexpr int kRequests = 3000;
  for (int i = 1; i <= kRequests; ++i) {
    HttpReply r = Call(port, "POST", kBean, AuthForm(me) + "&bean=1", {}, 5s);
    ASSERT_EQ(r.body, BeanAnswer(i)) << "request " << i << " of " << kRequests;
  }
  EXPECT_EQ(Get(port, "/test").status, 200);
  const std::string metrics = Get(port, "/metrics").body;
  const std::string name = "\nvarnholt_log_lines_dropped_total ";
  const size_t at = metrics.find(name);
  ASSERT_NE(at, std::string::npos) << metrics;
  EXPECT_GT(std::stod(metrics.substr(at + name.size())), 0.0);

  svc.proc().StartReading();
  EXPECT_TRUE(Within(Clock::now(), 10s, [&] {
    return svc.Output().find(" lines dropped while the reader was not keeping up\n") !=
           std::string::npos;
  })) << svc.Tail();
}

// Log streams on a full disk: every line is lost, nothing else.
TEST(FaultsE2E, LogStreamsOnAFullDiskLoseOnlyTheLines) {
  VH_REQUIRE_STACK();
  ServiceConfig c;
  c.mode = "debug";
  c.output_file = "/dev/full";
  RunningService svc("varnholt", c);
  ASSERT_TRUE(svc.ok());
  const Player me = Login(svc.port(), Unique("full-disk-"));
  ASSERT_EQ(me.status, 0) << me.body;
  for (int i = 1; i <= 500; ++i) {
    HttpReply r = Call(svc.port(), "POST", kBean, AuthForm(me) + "&bean=1", {}, 5s);
    ASSERT_EQ(r.body, BeanAnswer(i)) << "request " << i;
  }
  EXPECT_EQ(Get(svc.port(), "/test").status, 200);
}

// One budget per request: a silent App Store (each of three tries would get outbound.timeout)
// and a frozen MariaDB (each statement round and each try of a wallet change its own bound) end
// the request at http_request_timeout with the route's failure answer.
TEST(FaultsE2E, StalledPeersEndTheRequestAtItsBudget) {
  PrivateStack stack;
  if (Status st = stack.Up(); !st.ok()) FAIL() << st.error().text;
  MockHttp appstore;
  appstore.SetDefault(Behaviour::Stall());
  Service svc({.stack = stack.Settings(),
               .appstore_url = appstore.Url() + "/verifyReceipt",
               .extra_yaml = "http_request_timeout: 2s\n"});
  ASSERT_TRUE(svc.ok()) << svc.Tail();
  const int port = svc.port();
  const Player me = Login(port, Unique("budget-"));
  ASSERT_EQ(me.status, 0) << me.body;
  const std::string orderid = OrderId(Order(port, me, 10));
  ASSERT_FALSE(orderid.empty());

  auto timed = [](const std::function<HttpReply()>& call) {
    const auto t0 = Clock::now();
    HttpReply r = call();
    return std::make_pair(r, Clock::now() - t0);
  };
  {
    auto [r, took] = timed([&] { return PayBack(port, me, orderid, 60s); });
    EXPECT_EQ(r.body, kSettleFailed);
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 5s);
    EXPECT_LE(appstore.RequestCount(), 2u);  // the budget ends the tries too
  }

  if (Status st = stack.FreezeMysql(); !st.ok()) FAIL() << st.error().text;
  for (const auto& [name, call] : std::vector<std::pair<std::string, std::function<HttpReply()>>>{
           {"bean", [&] { return Call(port, "POST", kBean, AuthForm(me) + "&bean=1", {}, 60s); }},
           {"login",
            [&] {
              return Call(port, "POST", kLogin, "uuid=" + FormEscape(me.uuid) + "&nickname=n", {},
                          60s);
            }},
       }) {
    SCOPED_TRACE(name);
    auto [r, took] = timed(call);
    EXPECT_EQ(r.body, kBusy);
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 5s);
  }
  // The readiness check needs no thread of its own and ends at its own second.
  auto [ready, took] = timed([&] { return Get(port, "/readyz"); });
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, R"({"ready":false,"mysql":"timeout","redis":"ok"})");
  EXPECT_LT(took, 3s);
  if (Status st = stack.ThawMysql(); !st.ok()) FAIL() << st.error().text;
  EXPECT_TRUE(Within(Clock::now(), 20s, [&] { return Get(port, "/readyz").status == 200; }));
}

// Settlements and wallet changes killed at every step: each order is settled whole or not at
// all, each change is in both the balance and the ledger or in neither.
TEST(FaultsE2E, SigkillDuringSettlementsLeavesEachOrderWholeOrUntouched) {
  VH_REQUIRE_STACK();
  MockHttp appstore;
  appstore.SetHandler([](const RecordedRequest&) {
    // Spread the answers, so that settlements sit at every step when the kill comes.
    thread_local std::mt19937 rng(std::random_device{}());
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    return FreshTransaction();
  });
  const ServiceOptions options{.appstore_url = appstore.Url() + "/verifyReceipt"};
  auto svc = std::make_unique<Service>(options);
  ASSERT_TRUE(svc->ok()) << svc->Tail();

  constexpr int kPlayers = 8;
  constexpr int kOrdersEach = 25;
  struct Pending {
    int player;
    std::string orderid;
    int64_t beans;
  };
  std::vector<Player> players;
  for (int p = 0; p < kPlayers; ++p) {
    players.push_back(Login(svc->port(), Unique("kill-")));
    ASSERT_EQ(players.back().status, 0) << players.back().body;
  }
  std::vector<Pending> orders(kPlayers * kOrdersEach);
  {
    std::vector<std::thread> makers;
    for (int p = 0; p < kPlayers; ++p) {
      makers.emplace_back([&, p] {
        for (int j = 0; j < kOrdersEach; ++j) {
          const int64_t beans = 1 + (j * 13 + p * 7) % 97;
          const int at = p * kOrdersEach + j;
          orders[static_cast<size_t>(at)] = {
              p, OrderId(Order(svc->port(), players[static_cast<size_t>(p)], beans)), beans};
        }
      });
    }
    for (auto& t : makers) t.join();
  }
  for (const auto& o : orders) ASSERT_EQ(o.orderid.size(), 24u);
  std::shuffle(orders.begin(), orders.end(), std::mt19937(42));

  // Wallet players: credits of 1 until the kill.
  std::vector<Player> wallets;
  for (int p = 0; p < 4; ++p) {
    wallets.push_back(Login(svc->port(), Unique("kill-wallet-")));
    ASSERT_EQ(wallets.back().status, 0) << wallets.back().body;
  }
  std::vector<int> credited(wallets.size(), 0);
  std::atomic<bool> killed{false};

  std::atomic<size_t> next{0};
  std::atomic<int> acknowledged{0};
  std::vector<char> acked(orders.size(), 0);
  std::mutex mu;
  std::vector<std::string> unexpected;
  std::vector<std::thread> clients;
  for (int t = 0; t < 16; ++t) {
    clients.emplace_back([&] {
      for (size_t k; (k = next++) < orders.size();) {
        const Pending& o = orders[k];
        HttpReply r = PayBack(svc->port(), players[static_cast<size_t>(o.player)], o.orderid, 10s);
        if (r.status == 200 && r.body == BeanAnswer(o.beans)) {
          acked[k] = 1;
          ++acknowledged;
        } else if (r.status != 0) {  // a transport failure is what the kill leaves
          std::lock_guard lock(mu);
          unexpected.push_back(o.orderid + ": " + Describe(r));
        }
      }
    });
  }
  for (size_t w = 0; w < wallets.size(); ++w) {
    clients.emplace_back([&, w] {
      while (!killed) {
        HttpReply r = Bean(svc->port(), wallets[w], 1);
        if (r.status == 200 && r.body.starts_with(R"({"status":0,)")) ++credited[w];
        if (r.status == 0) break;
      }
    });
  }
  const bool enough = Within(Clock::now(), 30s, [&] { return acknowledged >= 40; });
  ASSERT_TRUE(svc->proc().Signal(SIGKILL).ok());
  killed = true;
  ExitInfo e = svc->proc().Wait(10s);
  for (auto& t : clients) t.join();
  ASSERT_TRUE(enough) << "only " << acknowledged << " settlements before the kill\n" << svc->Tail();
  EXPECT_TRUE(!e.exited && e.signal == SIGKILL) << e.Describe();
  for (const auto& u : unexpected) ADD_FAILURE() << "unexpected answer for " << u;

  // Every player holds exactly the awards of its settled orders; every acknowledged
  // settlement is stored.
  const TestDb db;
  auto bean_of = [&](const Player& p) {
    return db.Scalar("SELECT bean FROM user WHERE openid='" + p.openid + "'");
  };
  auto awards_of = [&](const Player& p, const std::string& which) {
    return db.Scalar(
        "SELECT COALESCE(SUM(CAST(JSON_EXTRACT(award,'$[1]') AS SIGNED)),0) FROM apple_order "
        "WHERE openid='" +
        p.openid + "'" + which);
  };
  int settled = 0;
  for (const Player& p : players) {
    SCOPED_TRACE(p.openid);
    EXPECT_EQ(bean_of(p), awards_of(p, " AND status=1"));
    EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM apple_order WHERE status NOT IN (0,1) AND openid='" +
                        p.openid + "'"),
              "0");
    settled += std::stoi(
        db.Scalar("SELECT COUNT(*) FROM apple_order WHERE status=1 AND openid='" + p.openid + "'"));
  }
  for (size_t k = 0; k < orders.size(); ++k) {
    if (acked[k]) {
      EXPECT_EQ(
          db.Scalar("SELECT status FROM apple_order WHERE order_id='" + orders[k].orderid + "'"),
          "1");
    }
  }
  EXPECT_GE(settled, acknowledged.load());
  std::printf("settled before the kill: %d of %zu (%d acknowledged)\n", settled, orders.size(),
              acknowledged.load());

  // A fresh start settles what the kill left open: no lock or half-written row is in the way.
  svc = std::make_unique<Service>(options);
  ASSERT_TRUE(svc->ok()) << svc->Tail();
  for (const Pending& o : orders) {
    if (db.Scalar("SELECT status FROM apple_order WHERE order_id='" + o.orderid + "'") == "0") {
      EXPECT_EQ(PayBack(svc->port(), players[static_cast<size_t>(o.player)], o.orderid).body,
                BeanAnswer(o.beans));
    }
  }
  for (const Player& p : players) EXPECT_EQ(bean_of(p), awards_of(p, ""));
  std::vector<std::string> openids;
  for (size_t w = 0; w < wallets.size(); ++w) {
    EXPECT_GE(std::stoi(bean_of(wallets[w])), credited[w]);  // an acknowledged credit is in
    openids.push_back(wallets[w].openid);
  }
  for (const Player& p : players) openids.push_back(p.openid);
  EXPECT_EQ(LedgerMismatches(openids), "");
}

// Ten settlements wait at the gate and one cancellation waits on a silent peer when SIGTERM
// arrives. The settlements must complete and be stored; the cancellation may fail but must not
// block the exit.
TEST(FaultsE2E, SigtermLetsRequestsInFlightFinishThenStops) {
  VH_REQUIRE_STACK();
  // Declared before the mock whose handler refers to it, so it is destroyed after that mock.
  Gate gate;
  MockHttp appstore;
  appstore.SetHandler([&](const RecordedRequest&) {
    gate.Wait();
    return FreshTransaction();
  });
  MockHttp cancel;
  cancel.SetDefault(Behaviour::Stall());
  Service svc({.cancel_user = cancel.Url(), .appstore_url = appstore.Url() + "/verifyReceipt"});
  ASSERT_TRUE(svc.ok()) << svc.Tail();
  const int port = svc.port();

  const Player me = Login(port, Unique("sigterm-"));
  ASSERT_EQ(me.status, 0) << me.body;
  constexpr int kInFlight = 10;
  std::vector<std::string> orders;
  for (int i = 0; i < kInFlight; ++i) {
    orders.push_back(OrderId(Order(port, me, i + 1)));
    ASSERT_FALSE(orders.back().empty());
  }
  std::vector<HttpReply> answers(kInFlight);
  std::vector<std::thread> clients;
  for (int i = 0; i < kInFlight; ++i) {
    const auto at = static_cast<size_t>(i);
    clients.emplace_back([&, at] { answers[at] = PayBack(port, me, orders[at], 40s); });
  }
  // Light traffic around the stop: answered normally, or refused once the listener is closed.
  Flow flow(2, [&](int n) {
    HttpReply r = n % 2 == 0 ? Get(port, "/test")
                             : Post(port, kLogin, "uuid=" + FormEscape(me.uuid) + "&nickname=n");
    // Status 0 counts as fine because connections are refused after the listener closes. Any other
    // status but 200 is a fault.
    return r.status == 200 || r.status == 0 ? std::string() : Describe(r);
  });
  // One request whose peer never answers: the stop waits for it only a bounded time.
  HttpReply stalled;
  std::thread stalled_client([&] {
    stalled = Call(port, "POST", kCancel, "{}", {{"Content-Type", "application/json"}}, 40s);
  });
  // The signal must wait until all eleven requests have reached their peers. One still on its way
  // could meet a closed listener and would not count as in flight.
  ASSERT_TRUE(appstore.WaitForRequests(kInFlight, 20s)) << svc.Tail();
  ASSERT_TRUE(cancel.WaitForRequests(1, 20s)) << svc.Tail();

  ASSERT_TRUE(svc.proc().Signal(SIGTERM).ok());
  ASSERT_TRUE(svc.proc().WaitForOutput(Stream::kStderr, "Quit signal received...", 10s))
      << svc.Tail();
  EXPECT_TRUE(Within(Clock::now(), 5s, [&] {
    return !TcpReachable("127.0.0.1:" + std::to_string(port), 200ms);
  })) << "still accepting after the stop began";
  // The stores stay open while the settlements wait on the App Store.
  EXPECT_EQ(svc.proc().Stderr().find("关闭"), std::string::npos) << svc.Tail();
  EXPECT_TRUE(svc.proc().Running());

  // Opened only after the checks above, which need the settlements to be still waiting.
  gate.Open();
  for (auto& t : clients) t.join();
  for (int i = 0; i < kInFlight; ++i) {
    // Each answer holds its own order's award, from 1 to 10, so it does not depend on the sequence
    // in which the settlements finish.
    EXPECT_EQ(answers[static_cast<size_t>(i)].body, BeanAnswer(i + 1));
  }
  // The stalled request holds the stop for the drain's 10 s at most.
  ExitInfo e = svc.proc().Wait(25s);
  flow.Stop();
  stalled_client.join();
  EXPECT_TRUE(e.Exited(0)) << e.Describe() << "\n" << svc.Tail();
  // A dropped connection, seen as status 0, is an acceptable end for this request, but an internal
  // error is not.
  EXPECT_NE(stalled.status, 500) << stalled.body;
  const std::string err = svc.proc().Stderr();
  // Fixes the order of the shutdown: the stop begins, then MySQL closes, then Redis, and the final
  // line comes last.
  EXPECT_TRUE(InOrder(err, {"Stopping...\n", "Quit signal received...\n", "关闭 mysql mysql数据库",
                            "关闭 redis rds数据库", "Stopped.\n"}));
  EXPECT_EQ(flow.FaultCount(), 0) << flow.Faults();
  const TestDb db;
  // The sum of 1 to 10, that is 10 * 11 / 2 = 55, shows that all ten settlements were stored
  // before MySQL was closed.
  EXPECT_EQ(db.Scalar("SELECT bean FROM user WHERE openid='" + me.openid + "'"),
            std::to_string(kInFlight * (kInFlight + 1) / 2));
}

}  // namespace
}  // namespace varnholt::testing
