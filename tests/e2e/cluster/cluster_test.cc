// Faults of a whole local cluster (scripts/cluster: three Galera nodes behind HAProxy, Redis under
// Sentinel, three instances behind HAProxy), under a steady mix of logins, credits, orders and
// settlements through the HTTP front. After each fault, what clients were told must match the
// database: every acknowledged credit and settlement is there exactly once, none answered as a
// failure is.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/mock_http.h"
#include "tests/support/process.h"
#include "tests/support/stack.h"
#include "tests/support/test_db.h"

namespace varnholt::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::string kSource = VH_SOURCE_DIR;
constexpr int kBase = 25000;  // apart from a developer's own `scripts/cluster up` (24000)
constexpr int64_t kAward = 60;

bool Installed(const char* path) { return ::access(path, X_OK) == 0 || ::access(path, R_OK) == 0; }

struct Cluster {
  std::string dir;
  int http = 0;
  int mysql = 0;
  std::unique_ptr<MockHttp> appstore;
  std::string skip;  // why the cluster cannot run here

  std::map<std::string, std::optional<std::string>> Env() const {
    return {{"VARNHOLT_CLUSTER_DIR", dir},
            {"VARNHOLT_CLUSTER_BASE", std::to_string(kBase)},
            {"VARNHOLT_CLUSTER_INSTANCES", "3"},
            {"VARNHOLT_CLUSTER_BIN", BuiltProgram("varnholt")},
            {"VARNHOLT_CLUSTER_APPSTORE", appstore->Url() + "/verifyReceipt"}};
  }

  // Runs `scripts/cluster <verb>`; its output on failure.
  Status Script(const std::string& verb, std::chrono::seconds limit = 300s) const {
    auto p = Process::Start(
        {.program = "/bin/bash", .args = {kSource + "/scripts/cluster", verb}, .env = Env()});
    if (!p.ok()) return p.error();
    ExitInfo e = (*p)->Wait(limit);
    if (e.Exited(0)) return Ok();
    return Error("scripts/cluster " + verb + ": " + e.Describe() + "\n" + (*p)->Stdout() +
                 (*p)->Stderr());
  }

  pid_t Pid(const std::string& part, const std::string& file) const {
    std::ifstream in(dir + "/" + part + "/" + file);
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  TestDb Db() const {
    StackSettings s = StackFromEnv();
    s.mysql_addr = "127.0.0.1:" + std::to_string(mysql);
    return TestDb(s);
  }
};

Cluster* cluster = nullptr;

// One player's view of what the service acknowledged.
struct Player {
  std::string openid;
  std::string token;
  int64_t credited = 0;  // sum of acknowledged credits
  int64_t settled = 0;   // acknowledged settlements
};

struct Tally {
  std::atomic<int64_t> requests{0};
  std::atomic<int64_t> failures{0};
  std::mutex mu;
  std::vector<Clock::time_point> failure_times;  // guarded by mu
  std::map<std::string, int> reasons;            // guarded by mu
  void Fail(const std::string& what, const Result<HttpReply>& r) {
    ++failures;
    std::string why = what + ": ";
    if (!r.ok()) {
      why += r.error().text.substr(0, 60);
    } else {
      why += std::to_string(r->status) + " " + r->body.substr(0, 60);
    }
    std::lock_guard lock(mu);
    failure_times.push_back(Clock::now());
    ++reasons[why];
  }
};

bool StatusZero(const Result<HttpReply>& r, boost::json::object* data = nullptr) {
  if (!r.ok() || r->status != 200) return false;
  boost::system::error_code ec;
  auto v = boost::json::parse(r->body, ec);
  if (ec || !v.is_object()) return false;
  const auto& o = v.as_object();
  auto* st = o.if_contains("status");
  if (st == nullptr || !st->is_int64() || st->as_int64() != 0) return false;
  if (data != nullptr) {
    auto* d = o.if_contains("data");
    if (d == nullptr || !d->is_object()) return false;
    *data = d->as_object();
  }
  return true;
}

std::optional<Player> Login(int port, const std::string& uuid) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    boost::json::object d;
    auto r = HttpPost(port, "/varnholt/v1/login", "uuid=" + uuid + "&nickname=c",
                      {{"Content-Type", "application/x-www-form-urlencoded"}}, 5s);
    if (StatusZero(r, &d)) {
      return Player{.openid = std::string(d["openid"].as_string()),
                    .token = std::string(d["token"].as_string())};
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

HeaderList Auth(const Player& p) { return {{"userid", p.openid}, {"token", p.token}}; }

// One round of a player: a credit of 1, then an order settled with a receipt of its own.
void Round(int port, Player& p, int64_t n, Tally& t) {
  const HeaderList form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  auto with = [&](HeaderList extra) {
    HeaderList h = Auth(p);
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  };
  ++t.requests;
  auto credit = HttpPost(port, "/varnholt/v1/auth/bean/1/1/1/1", "bean=1", with(form), 5s);
  if (StatusZero(credit)) {
    p.credited += 1;
  } else {
    t.Fail("credit", credit);
  }
  ++t.requests;
  boost::json::object d;
  auto order = HttpPost(port, "/varnholt/v1/auth/order/1/1/1/1",
                        "bean=" + std::to_string(kAward) + "&url=", with(form), 5s);
  if (!StatusZero(order, &d)) {
    t.Fail("order", order);
    return;
  }
  std::string id(d["orderid"].as_string());
  ++t.requests;
  auto settle =
      HttpPost(port, "/varnholt/v1/auth/payback/appstore/1/1/1/1", "",
               with({{"orderid", id}, {"receipt", p.openid + "-" + std::to_string(n)}}), 5s);
  if (StatusZero(settle)) {
    p.settled += 1;
  } else {
    t.Fail("settle", settle);
  }
}

struct LoadResult {
  std::vector<Player> players;
  int64_t requests = 0;
  int64_t failures = 0;
  std::chrono::milliseconds recovered{0};  // last failure after the fault
};

// Runs the mix on `clients` threads for `length`, calling `fault` once after `fault_after`.
LoadResult RunLoad(const std::string& tag, int clients, std::chrono::seconds length,
                   std::chrono::seconds fault_after, const std::function<void()>& fault) {
  const int port = cluster->http;
  std::vector<Player> players(static_cast<size_t>(clients));
  for (int i = 0; i < clients; ++i) {
    auto p = Login(port, tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(i));
    EXPECT_TRUE(p.has_value()) << "login through the front failed";
    if (!p) return {};
    players[static_cast<size_t>(i)] = *p;
  }
  Tally t;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      Player& p = players[static_cast<size_t>(i)];
      for (int64_t n = 0; !stop; ++n) Round(port, p, n, t);
    });
  }
  std::this_thread::sleep_for(fault_after);
  const auto fault_at = Clock::now();
  fault();
  std::this_thread::sleep_for(length - fault_after);
  stop = true;
  for (auto& th : threads) th.join();
  LoadResult r{.players = players, .requests = t.requests, .failures = t.failures};
  for (auto tp : t.failure_times) {
    if (tp > fault_at) {
      r.recovered = std::max(r.recovered,
                             std::chrono::duration_cast<std::chrono::milliseconds>(tp - fault_at));
    }
  }
  std::printf(
      "[%s] %lld requests, %lld failures seen by clients, last failure %lld ms after the "
      "fault\n",
      tag.c_str(), static_cast<long long>(r.requests), static_cast<long long>(r.failures),
      static_cast<long long>(r.recovered.count()));
  for (const auto& [why, n] : t.reasons)
    std::printf("[%s]   %dx %s\n", tag.c_str(), n, why.c_str());
  std::fflush(stdout);
  return r;
}

// What the database holds matches what clients were told, player by player.
void ExpectLedger(const LoadResult& r) {
  TestDb db = cluster->Db();
  int64_t told = 0, held = 0;
  for (const auto& p : r.players) {
    std::string bean = db.Scalar("SELECT bean FROM user WHERE openid = '" + p.openid + "'");
    std::string settled = db.Scalar("SELECT COUNT(*) FROM apple_order WHERE openid = '" + p.openid +
                                    "' AND status = 1");
    EXPECT_EQ(bean, std::to_string(p.credited + kAward * p.settled)) << p.openid;
    EXPECT_EQ(settled, std::to_string(p.settled)) << p.openid;
    told += p.credited + kAward * p.settled;
    held += std::atoll(bean.c_str());
  }
  EXPECT_EQ(held, told) << "sum of balances against acknowledged credits and awards";
}

class ClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster = new Cluster();
    if (!Installed("/usr/lib/galera/libgalera_smm.so") || !Installed("/usr/sbin/haproxy") ||
        !Installed("/usr/bin/redis-sentinel")) {
      cluster->skip = "Galera, HAProxy or Redis Sentinel is not installed (scripts/install-deps)";
      return;
    }
    char tmpl[] = "/tmp/varnholt-cluster.XXXXXX";
    cluster->dir = ::mkdtemp(tmpl);
    cluster->appstore = std::make_unique<MockHttp>();
    // Every receipt is valid, and its text is its own transaction.
    cluster->appstore->SetHandler([](const RecordedRequest& req) {
      boost::system::error_code ec;
      auto v = boost::json::parse(req.body, ec);
      std::string receipt = "r";
      if (!ec && v.is_object()) {
        if (auto* r = v.as_object().if_contains("receipt-data"); r != nullptr && r->is_string()) {
          receipt = std::string(r->as_string());
        }
      }
      boost::json::object tx{
          {"transaction_id", receipt}, {"product_id", "p"}, {"purchase_date_ms", "1"}};
      boost::json::object body{
          {"status", 0},
          {"receipt",
           boost::json::object{{"transaction_id", receipt}, {"in_app", boost::json::array{tx}}}}};
      return Behaviour::Json(boost::json::serialize(body));
    });
    if (Status st = cluster->Script("up", 420s); !st.ok()) {
      cluster->skip.clear();
      ADD_FAILURE() << st.error().text;
      started = false;
      return;
    }
    started = true;
    cluster->http = kBase + 300;
    cluster->mysql = kBase + 301;
  }

  static void TearDownTestSuite() {
    if (cluster != nullptr && !cluster->dir.empty()) {
      (void)cluster->Script("down", 120s);
      std::error_code ec;
      fs::remove_all(cluster->dir, ec);
    }
    delete cluster;
    cluster = nullptr;
  }

  void SetUp() override {
    if (!cluster->skip.empty()) GTEST_SKIP() << cluster->skip;
    ASSERT_TRUE(started) << "the cluster did not start";
    // Each fault leaves the cluster as the last one found it: whatever was stopped comes back.
    ASSERT_TRUE(cluster->Script("up", 300s).ok());
  }

  static inline bool started = false;
};

// The active Galera node dies: HAProxy moves the writes to a backup, and nothing acknowledged is
// lost or doubled: a write whose commit answer was lost with the node is looked up before it is
// answered. Then the node comes back (incremental transfer) and takes the traffic again.
TEST_F(ClusterTest, ActiveGaleraNodeKilledThenRejoins) {
  auto r = RunLoad("galera-kill", 8, 20s, 5s, [] {
    pid_t pid = cluster->Pid("galera1", "mysql.pid");
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
  });
  ASSERT_FALSE(r.players.empty());
  ExpectLedger(r);
  EXPECT_LT(r.recovered, 15s) << "writes did not move to a backup node";

  const auto t0 = Clock::now();
  ASSERT_TRUE(cluster->Script("up", 300s).ok());
  // HAProxy hands the writes back to node 1 once its agent reports it synced.
  std::string node;
  for (int i = 0; i < 100 && node != "node1"; ++i) {
    node = cluster->Db().Scalar("SELECT @@wsrep_node_name");
    if (node != "node1") std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(node, "node1");
  std::printf(
      "[galera-rejoin] node 1 serving again %lld ms after its restart began\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()));
  auto after = RunLoad("galera-rejoined", 4, 4s, 0s, [] {});
  EXPECT_EQ(after.failures, 0);
  ExpectLedger(after);
}

// One instance killed and one stopped: only requests in flight on the killed one may fail.
TEST_F(ClusterTest, InstanceKilledAndInstanceDrained) {
  constexpr int kClients = 8;
  auto r = RunLoad("instances", kClients, 12s, 4s, [] {
    pid_t killed = cluster->Pid("varnholt1", "varnholt.pid");
    pid_t drained = cluster->Pid("varnholt2", "varnholt.pid");
    ASSERT_GT(killed, 0);
    ASSERT_GT(drained, 0);
    ::kill(killed, SIGKILL);
    ::kill(drained, SIGTERM);
  });
  ASSERT_FALSE(r.players.empty());
  // Each client has at most one request in flight, and only those on the killed instance fail.
  EXPECT_LE(r.failures, kClients);
  // Those may have been carried out before the kill: each adds at most what it asked for.
  TestDb db = cluster->Db();
  int64_t told = 0, held = 0;
  for (const auto& p : r.players) {
    int64_t bean =
        std::atoll(db.Scalar("SELECT bean FROM user WHERE openid = '" + p.openid + "'").c_str());
    EXPECT_GE(bean, p.credited + kAward * p.settled) << p.openid;
    told += p.credited + kAward * p.settled;
    held += bean;
  }
  EXPECT_LE(held - told, kAward * r.failures);
}

}  // namespace
}  // namespace varnholt::testing
