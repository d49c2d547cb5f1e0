// Faults of a whole local cluster (scripts/cluster: three Galera nodes behind HAProxy, Redis under
// Sentinel, three instances behind HAProxy), under a steady mix of logins, credits, orders and
// settlements through the HTTP front. After each fault, what clients were told must match the
// database: every acknowledged credit and settlement is there exactly once, none answered as a
// failure is.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/ledger_check.h"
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
// Apart from a developer's own `scripts/cluster up` (24000); VARNHOLT_CLUSTER_TEST_BASE moves it.
const int kBase = [] {
  const char* v = std::getenv("VARNHOLT_CLUSTER_TEST_BASE");
  return v != nullptr && *v != '\0' ? std::atoi(v) : 25000;
}();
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

  // Through HAProxy's MySQL front by default, or straight to one Galera node's port.
  TestDb Db(int port = 0) const {
    StackSettings s = StackFromEnv();
    s.mysql_addr = "127.0.0.1:" + std::to_string(port != 0 ? port : mysql);
    return TestDb(s);
  }
};

// Standard output of a short command; empty when it fails.
std::string Output(const std::string& program, const std::vector<std::string>& args) {
  auto p = Process::Start({.program = program, .args = args});
  if (!p.ok()) return "";
  if (!(*p)->Wait(10s).Exited(0)) return "";
  return (*p)->Stdout();
}

// Running and no zombie (the cluster's daemons are not this process's children).
bool Alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (pid <= 0 || !std::getline(in, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// A file's text from a byte offset on.
std::string ReadFrom(const std::string& path, std::uintmax_t offset) {
  std::ifstream in(path);
  in.seekg(static_cast<std::streamoff>(offset));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Which of the three Redis servers the Sentinels name as the primary (0: none known).
int RedisPrimary() {
  std::string out = Output("/usr/bin/redis-cli", {"-p", std::to_string(kBase + 111), "sentinel",
                                                  "get-master-addr-by-name", "varnholt"});
  auto nl = out.find('\n');
  if (nl == std::string::npos) return 0;
  int n = std::atoi(out.c_str() + nl + 1) - kBase - 100;
  return n >= 1 && n <= 3 ? n : 0;
}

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
  std::string last;                              // guarded by mu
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
    last = why;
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

// One round of a player: a credit of 1, then an order settled with a receipt of its own, over
// the thread's kept-alive connection to the front (HAProxy keeps its own to the instances).
void Round(int port, Player& p, int64_t n, Tally& t) {
  const HeaderList form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  auto with = [&](HeaderList extra) {
    HeaderList h = Auth(p);
    h.emplace_back("Connection", "keep-alive");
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

// A login answered with success: its token must open /auth routes from then on.
struct Issued {
  Player player;
  Clock::time_point answered;
};

struct LoadResult {
  std::vector<Player> players;
  std::vector<Issued> issued;  // by the login threads
  int64_t requests = 0;
  int64_t failures = 0;
  Clock::time_point fault_at;
  std::chrono::milliseconds recovered{0};  // last failure after the fault
};

// Runs the mix on `clients` threads for `length`, calling `fault` once after `fault_after`;
// `login_clients` more threads log in fresh players one after another.
LoadResult RunLoad(const std::string& tag, int clients, std::chrono::seconds length,
                   std::chrono::seconds fault_after, const std::function<void()>& fault,
                   int login_clients = 0) {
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
  std::mutex issued_mu;
  std::vector<Issued> issued;  // guarded by issued_mu
  for (int i = 0; i < login_clients; ++i) {
    threads.emplace_back([&, i] {
      const std::string prefix =
          tag + "-" + std::to_string(::getpid()) + "-login" + std::to_string(i) + "-";
      for (int64_t n = 0; !stop; ++n) {
        ++t.requests;
        boost::json::object d;
        auto r = HttpPost(port, "/varnholt/v1/login",
                          "uuid=" + prefix + std::to_string(n) + "&nickname=c",
                          {{"Content-Type", "application/x-www-form-urlencoded"}}, 5s);
        if (!StatusZero(r, &d)) {
          t.Fail("login", r);
          continue;
        }
        Issued got{.player = {.openid = std::string(d["openid"].as_string()),
                              .token = std::string(d["token"].as_string())},
                   .answered = Clock::now()};
        std::lock_guard lock(issued_mu);
        issued.push_back(std::move(got));
      }
    });
  }
  std::this_thread::sleep_for(fault_after);
  const auto fault_at = Clock::now();
  fault();
  std::this_thread::sleep_for(length - fault_after);
  stop = true;
  for (auto& th : threads) th.join();
  LoadResult r{.players = players,
               .issued = std::move(issued),
               .requests = t.requests,
               .failures = t.failures,
               .fault_at = fault_at};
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
  if (!t.last.empty()) std::printf("[%s]   the last: %s\n", tag.c_str(), t.last.c_str());
  std::fflush(stdout);
  return r;
}

// What the database holds matches what clients were told, player by player (through HAProxy, or
// on one Galera node's own port).
// The service's own reconciliation over the players of the run: every balance is the sum of its
// ledger rows, every settled order has its row.
void ExpectReconciled(const LoadResult& r, int port = 0) {
  StackSettings s = StackFromEnv();
  s.mysql_addr = "127.0.0.1:" + std::to_string(port != 0 ? port : cluster->mysql);
  std::vector<std::string> openids;
  for (const auto& p : r.players) openids.push_back(p.openid);
  EXPECT_EQ(LedgerMismatches(openids, s), "");
}

void ExpectLedger(const LoadResult& r, int port = 0) {
  TestDb db = cluster->Db(port);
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
  ExpectReconciled(r, port);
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
      // The engines' logs explain a failure: kept then.
      if (::testing::UnitTest::GetInstance()->failed_test_count() > 0) {
        std::printf("cluster files kept in %s\n", cluster->dir.c_str());
      } else {
        std::error_code ec;
        fs::remove_all(cluster->dir, ec);
      }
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

// The active Galera node dies: every instance's node check moves its writes to the next node (as
// HAProxy's front does for tools), and nothing acknowledged is lost or doubled: a write whose
// commit answer was lost with the node is looked up before it is answered. Then the node comes back
// (incremental transfer) and takes the traffic again.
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
  // Every instance's own node check has moved its writes back to node 1 too: one writer.
  const std::string node1 =
      "varnholt_store_address{addr=\"127.0.0.1:" + std::to_string(kBase + 11) +
      "\",store=\"mysql\"} 1";
  for (int i = 1; i <= 3; ++i) {
    auto m = HttpGet(kBase + 200 + i, "/metrics", {}, 2s);
    ASSERT_TRUE(m.ok()) << m.error().text;
    EXPECT_NE(m->body.find(node1), std::string::npos) << "instance " << i << " writes elsewhere";
  }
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
  ExpectReconciled(r);
}

// The Redis primary dies under the mix with logins: the Sentinels promote a replica and every
// instance follows it without a restart. A login is answered only once a replica holds its token
// (min_replicas_ack 1), so every token a client got before the kill still opens /auth routes.
TEST_F(ClusterTest, RedisPrimaryKilledSentinelPromotesReplica) {
  const int old_primary = RedisPrimary();
  ASSERT_NE(old_primary, 0) << "the Sentinels name no primary";
  std::vector<pid_t> instances;
  for (int i = 1; i <= 3; ++i) {
    instances.push_back(cluster->Pid("varnholt" + std::to_string(i), "varnholt.pid"));
  }

  // The kill returns once Sentinel 1, which every instance asks first, names another primary;
  // the load goes on for 6 s after that.
  Clock::time_point promoted_at{};
  int new_primary = 0;
  auto r = RunLoad(
      "redis-kill", 8, 9s, 3s,
      [&] {
        pid_t pid = cluster->Pid("redis" + std::to_string(old_primary), "redis.pid");
        ASSERT_GT(pid, 0);
        ::kill(pid, SIGKILL);
        // 2 s until the primary counts as down; an election that splits is tried again after
        // twice the failover time-out (5 s).
        for (int i = 0; i < 200; ++i) {
          new_primary = RedisPrimary();
          if (new_primary != 0 && new_primary != old_primary) break;
          std::this_thread::sleep_for(100ms);
        }
        promoted_at = Clock::now();
      },
      2);
  ASSERT_FALSE(r.players.empty());
  ExpectLedger(r);
  ASSERT_NE(new_primary, 0);
  ASSERT_NE(new_primary, old_primary) << "no replica was promoted";
  const auto promoted =
      std::chrono::duration_cast<std::chrono::milliseconds>(promoted_at - r.fault_at);
  const auto followed = r.recovered - promoted;
  EXPECT_LT(followed, 5s) << "the instances did not follow the new primary";
  std::printf("[redis-kill] Sentinel 1 named the promoted replica %lld ms after the kill\n",
              static_cast<long long>(promoted.count()));
  std::printf("[redis-kill] the clients' last failure %+lld ms from then\n",
              static_cast<long long>(followed.count()));
  for (int i = 1; i <= 3; ++i) {
    pid_t now = cluster->Pid("varnholt" + std::to_string(i), "varnholt.pid");
    EXPECT_EQ(now, instances[static_cast<size_t>(i - 1)]) << "instance " << i << " was restarted";
    EXPECT_TRUE(Alive(now)) << "instance " << i;
  }

  // Every token acknowledged before the kill, and after it, opens an /auth route on the new
  // primary (an amount of 0 changes nothing).
  std::atomic<size_t> next{0};
  std::atomic<int64_t> lost{0};
  std::mutex mu;
  std::vector<std::string> lost_ones;  // guarded by mu
  std::vector<std::thread> checkers;
  for (int i = 0; i < 8; ++i) {
    checkers.emplace_back([&] {
      for (size_t k = next++; k < r.issued.size(); k = next++) {
        const Issued& is = r.issued[k];
        auto a = HttpPost(cluster->http, "/varnholt/v1/auth/bean/1/1/1/1", "bean=0",
                          {{"Content-Type", "application/x-www-form-urlencoded"},
                           {"userid", is.player.openid},
                           {"token", is.player.token}},
                          5s);
        if (StatusZero(a)) continue;
        ++lost;
        std::lock_guard lock(mu);
        lost_ones.push_back(is.player.openid + (is.answered < r.fault_at ? " (before)" : "") +
                            ": " + (a.ok() ? a->body : a.error().text));
      }
    });
  }
  for (auto& th : checkers) th.join();
  const auto before = std::count_if(r.issued.begin(), r.issued.end(),
                                    [&](const Issued& is) { return is.answered < r.fault_at; });
  EXPECT_GT(before, 0) << "no login was answered before the kill";
  EXPECT_EQ(lost, 0) << "tokens no longer accepted, first: "
                     << (lost_ones.empty() ? "" : lost_ones.front());
  std::printf("[redis-kill] %lld tokens issued before the kill, %lld after; %lld lost\n",
              static_cast<long long>(before),
              static_cast<long long>(r.issued.size()) - static_cast<long long>(before),
              static_cast<long long>(lost.load()));

  // With one replica left, logins still reach min_replicas_ack.
  auto after = RunLoad(
      "redis-followed", 4, 3s, 0s, [] {}, 1);
  EXPECT_EQ(after.failures, 0);
  EXPECT_FALSE(after.issued.empty());
  ExpectLedger(after);

  // The old primary comes back as a replica of the new one.
  Status up = cluster->Script("up", 120s);
  ASSERT_TRUE(up.ok()) << up.error().text;
  std::string role = Output("/usr/bin/redis-cli", {"-p", std::to_string(kBase + 100 + old_primary),
                                                   "info", "replication"});
  EXPECT_NE(role.find("role:slave"), std::string::npos) << role;
  EXPECT_NE(role.find("master_port:" + std::to_string(kBase + 100 + new_primary)),
            std::string::npos)
      << role;
}

// A backup Galera node stopped cleanly and started again catches up by incremental transfer (the
// writes it missed, from a donor's cache, not a copy of all the data) and is back in HAProxy's
// standby set; the clients writing through the active node meanwhile notice neither.
TEST_F(ClusterTest, BackupGaleraNodeRestartedRejoinsByIncrementalTransfer) {
  const std::string log = cluster->dir + "/galera3/mysql.log";
  const std::string active_log = cluster->dir + "/galera1/mysql.log";
  const pid_t pid = cluster->Pid("galera3", "mysql.pid");
  ASSERT_GT(pid, 0);
  std::error_code ec;
  const std::uintmax_t active_from = fs::file_size(active_log, ec);
  std::uintmax_t log_from = 0;
  std::chrono::milliseconds stopped{0}, rejoined{0};
  auto r = RunLoad("galera-restart", 4, 8s, 2s, [&] {
    const auto t0 = Clock::now();
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 300 && Alive(pid); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(Alive(pid)) << "node 3 did not stop";
    stopped = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    std::this_thread::sleep_for(1s);  // writes for it to miss
    log_from = fs::file_size(log, ec);
    const auto t1 = Clock::now();
    Status st = cluster->Script("up", 120s);
    ASSERT_TRUE(st.ok()) << st.error().text;
    rejoined = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t1);
  });
  ASSERT_FALSE(r.players.empty());
  EXPECT_EQ(r.failures, 0) << "a standby node's restart reached the clients";
  ExpectLedger(r);
  // Node 3 holds the same, once it has applied what the others committed.
  TestDb node3 = cluster->Db(kBase + 31);
  EXPECT_EQ(node3.Scalar("SET STATEMENT wsrep_sync_wait=1 FOR SELECT 1"), "1");
  ExpectLedger(r, kBase + 31);

  // A membership change that times out on a loaded machine can leave every node without a
  // primary component for seconds: node 1 must have stayed in one throughout.
  const std::string active = ReadFrom(active_log, active_from);
  EXPECT_EQ(active.find("Non-primary view"), std::string::npos)
      << "node 1 lost the primary component while node 3 left or rejoined";
  const std::string joined = ReadFrom(log, log_from);
  EXPECT_NE(joined.find(" IST completed on joiner"), std::string::npos) << joined.substr(0, 4000);
  EXPECT_EQ(joined.find(" SST completed on joiner"), std::string::npos) << "a full transfer";
  long long writesets = 0;
  if (auto at = joined.find("Receiving IST: "); at != std::string::npos) {
    writesets = std::atoll(joined.c_str() + at + 15);
  }
  EXPECT_GT(writesets, 0) << "nothing was transferred";

  // HAProxy's check of node 3 passes again.
  std::string state;
  for (int i = 0; i < 50; ++i) {
    auto csv = HttpGet(kBase + 302, "/;csv", {}, 2s);
    state.clear();
    if (csv.ok()) {
      if (auto at = csv->body.find("\ngalera,galera3,"); at != std::string::npos) {
        std::string line = csv->body.substr(at + 1, csv->body.find('\n', at + 1) - at - 1);
        state = line.find(",UP,") != std::string::npos ? "UP" : line.substr(0, 120);
      }
    }
    if (state == "UP") break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(state, "UP") << "HAProxy does not count node 3 in again";
  std::printf(
      "[galera-restart] node 3 stopped in %lld ms, synced again %lld ms after its start, %lld "
      "writesets transferred\n",
      static_cast<long long>(stopped.count()), static_cast<long long>(rejoined.count()), writesets);
}

}  // namespace
}  // namespace varnholt::testing
