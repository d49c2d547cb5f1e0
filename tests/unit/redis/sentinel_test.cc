// Finding the primary through a private redis-sentinel, and leaving a server that answers
// READONLY so that the next connection asks again (blocking and pipelined paths).

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/async/async.h"
#include "platform/async/loop.h"
#include "platform/redis/redis.h"
#include "tests/support/process.h"
#include "tests/support/stack.h"

namespace varnholt {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr const char* kServer = "/usr/bin/redis-server";
constexpr const char* kSentinel = "/usr/bin/redis-sentinel";

// A redis-server (or redis-sentinel with its config file) on a free port.
class Private {
 public:
  Private() : port_(testing::FreePort()) {}
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  bool StartServer(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{
        "--port", std::to_string(port_), "--bind", "127.0.0.1", "--save",
        "",       "--appendonly",        "no",     "--dir",     dir_.Path()};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(kServer, args);
  }
  void Kill() {
    if (!proc_) return;
    (void)proc_->Signal(SIGKILL);
    proc_->Wait(10s);
    proc_.reset();
  }
  bool StartSentinel(const std::string& name, int primary_port) {
    const std::string conf = "port " + std::to_string(port_) + "\nbind 127.0.0.1\ndir " +
                             dir_.Path() + "\nsentinel monitor " + name + " 127.0.0.1 " +
                             std::to_string(primary_port) + " 1\n";
    if (!dir_.Write("sentinel.conf", conf).ok()) return false;
    return Run(kSentinel, {dir_.File("sentinel.conf")});
  }

 private:
  bool Run(const char* program, const std::vector<std::string>& args) {
    auto p = testing::Process::Start({.program = program, .args = args});
    if (!p.ok()) return false;
    proc_ = std::move(*p);
    return testing::WaitForPort(port_, 10s);
  }

  int port_;
  testing::TempDir dir_;
  std::unique_ptr<testing::Process> proc_;
};

#define VH_REQUIRE_SENTINEL()                                           \
  do {                                                                  \
    if (::access(kServer, X_OK) != 0 || ::access(kSentinel, X_OK) != 0) \
      GTEST_SKIP() << "no " << kServer << " or " << kSentinel;          \
  } while (0)

// Runs `body` on a coroutine of a fresh I/O loop (the pipelined path) or on this thread (the
// blocking pool), then closes the client.
void OnPath(bool pipelined, const redis::Client& c, const std::function<void()>& body) {
  if (!pipelined) {
    body();
    (void)c.Close();
    return;
  }
  asio::io_context ioc;
  async::LoopScope scope(ioc, 0, 1);
  async::Spawn(ioc, [&] {
    body();
    (void)c.Close();
  });
  ioc.run();
}

TEST(Sentinel, LocatesThePrimaryPastADeadSentinel) {
  VH_REQUIRE_SENTINEL();
  Private primary, sentinel;
  ASSERT_TRUE(primary.StartServer());
  ASSERT_TRUE(sentinel.StartSentinel("main", primary.port()));
  const std::string dead = "127.0.0.1:" + std::to_string(testing::FreePort());
  auto locator = redis::SentinelLocator({dead, sentinel.addr()}, "main");
  auto ep = locator.locate();
  ASSERT_TRUE(ep.ok()) << ep.error().text;
  EXPECT_EQ(ep->port, primary.port());

  auto unknown = redis::SentinelLocator({sentinel.addr()}, "other").locate();
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().text.find("no primary known for other"), std::string::npos)
      << unknown.error().text;

  redis::Options o;
  locator.Use(o);
  redis::Client c(o);
  EXPECT_TRUE(c.Set("k", "v", 0ms).ok());
  (void)c.Close();
}

// Every connection of the process that looks through the same Sentinels shares one answer: the
// blocking pools and the loops of three clients ask once. After the primary dies, connections
// failing in a tight loop ask again at most once per back-off step, and follow the Sentinels
// to the new primary as soon as they name it.
TEST(Sentinel, LookupsAreSharedAndRepeatedOnlyAfterAMove) {
  VH_REQUIRE_SENTINEL();
  Private first, second, sentinel;
  ASSERT_TRUE(first.StartServer());
  ASSERT_TRUE(second.StartServer());
  ASSERT_TRUE(sentinel.StartSentinel("shared", first.port()));
  const redis::Locator locator = redis::SentinelLocator({sentinel.addr()}, "shared");
  std::vector<redis::Client> clients;
  for (int i = 0; i < 3; ++i) {
    redis::Options o;
    redis::SentinelLocator({sentinel.addr()}, "shared").Use(o);
    o.connect_timeout = 300ms;
    clients.emplace_back(o);
  }
  auto ping_all = [&] {
    std::vector<std::thread> ts;
    for (int i = 0; i < 6; ++i) {
      ts.emplace_back([&, i] { (void)clients[static_cast<size_t>(i % 3)].Ping(); });
    }
    for (auto& t : ts) t.join();
    for (const auto& c : clients) {  // and a loop connection of each, freed with its loop
      asio::io_context ioc;
      async::LoopScope scope(ioc, 0, 1);
      async::Spawn(ioc, [&] {
        EXPECT_TRUE(c.Ping().ok());
        ioc.stop();
      });
      ioc.run();
    }
  };
  ping_all();
  EXPECT_EQ(locator.asks(), 1u);
  for (const auto& c : clients) EXPECT_EQ(c.Stats().addr, first.addr());

  first.Kill();
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  std::vector<std::thread> hammer;
  for (int i = 0; i < 6; ++i) {
    hammer.emplace_back([&, i] {
      while (!stop.load()) (void)clients[static_cast<size_t>(i % 3)].Ping();
    });
  }
  std::this_thread::sleep_for(600ms);
  // 50, 100, 200 and 400 ms steps fit at most four more look-ups into 600 ms.
  const uint64_t during = locator.asks();
  EXPECT_GE(during, 2u);
  EXPECT_LE(during, 5u);

  redis::Options so;
  so.addr = sentinel.addr();
  redis::Client admin(so);
  ASSERT_TRUE(admin.Command({"SENTINEL", "REMOVE", "shared"}).ok());
  ASSERT_TRUE(admin
                  .Command({"SENTINEL", "MONITOR", "shared", "127.0.0.1",
                            std::to_string(second.port()), "1"})
                  .ok());
  for (const auto& c : clients) {
    while (!c.Ping().ok()) {
      ASSERT_LT(std::chrono::steady_clock::now() - start, 5s) << "never followed the move";
      std::this_thread::sleep_for(10ms);
    }
  }
  stop.store(true);
  for (auto& t : hammer) t.join();
  for (const auto& c : clients) {
    EXPECT_EQ(c.Stats().addr, second.addr());
    (void)c.Close();
  }
}

// The first connection goes to a replica (a stale answer); its READONLY drops the connection
// and the next command asks again and reaches the primary.
TEST(Sentinel, ReadOnlyAnswerMakesTheClientAskAgain) {
  VH_REQUIRE_SENTINEL();
  Private primary, replica, sentinel;
  ASSERT_TRUE(primary.StartServer());
  ASSERT_TRUE(replica.StartServer({"--replicaof", "127.0.0.1", std::to_string(primary.port())}));
  ASSERT_TRUE(sentinel.StartSentinel("main", primary.port()));
  for (bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "blocking");
    auto asks = std::make_shared<std::atomic<int>>(0);
    redis::Options o;
    o.locate = [asks, replica_port = replica.port(),
                real = redis::SentinelLocator({sentinel.addr()}, "main").locate]()
        -> Result<redis::Endpoint> {
      if (asks->fetch_add(1) == 0) return redis::Endpoint{"127.0.0.1", replica_port};
      return real();
    };
    redis::Client c(o);
    auto body = [&] {
      Status first = c.Set("k", "v", 0ms);
      ASSERT_FALSE(first.ok());
      EXPECT_EQ(first.error().text.rfind("READONLY", 0), 0u) << first.error().text;
      EXPECT_TRUE(c.Set("k", "v", 0ms).ok());
      EXPECT_EQ(asks->load(), 2);
    };
    OnPath(pipelined, c, body);
  }
}

// The address in use is reported when a connection opens somewhere new: the first without a
// failover, a reconnection to the same address not at all, a change of primary as a failover.
TEST(Sentinel, ReportsTheAddressInUseAndCountsItsChanges) {
  VH_REQUIRE_SENTINEL();
  Private primary, replica;
  ASSERT_TRUE(primary.StartServer());
  ASSERT_TRUE(replica.StartServer({"--replicaof", "127.0.0.1", std::to_string(primary.port())}));
  using Seen = std::vector<std::pair<std::string, bool>>;
  for (bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "blocking");
    auto target = std::make_shared<std::atomic<int>>(replica.port());
    auto seen = std::make_shared<Seen>();
    redis::Options o;
    o.locate = [target]() -> Result<redis::Endpoint> {
      return redis::Endpoint{"127.0.0.1", target->load()};
    };
    o.on_address = [seen](const std::string& addr, bool failover) {
      seen->emplace_back(addr, failover);
    };
    redis::Client c(o);
    auto body = [&] {
      // The replica's READONLY drops each connection; the next one goes to the same place.
      EXPECT_FALSE(c.Set("k", "v", 0ms).ok());
      EXPECT_FALSE(c.Set("k", "v", 0ms).ok());
      EXPECT_EQ(*seen, (Seen{{replica.addr(), false}}));
      target->store(primary.port());
      EXPECT_TRUE(c.Set("k", "v", 0ms).ok());
      EXPECT_TRUE(c.Set("k", "v", 0ms).ok());
      EXPECT_EQ(*seen, (Seen{{replica.addr(), false}, {primary.addr(), true}}));
      const redis::PoolStats st = c.Stats();
      EXPECT_EQ(st.addr, primary.addr());
      EXPECT_EQ(st.failovers, 1u);
    };
    OnPath(pipelined, c, body);
  }

  // Without a locator the address reads as configured.
  const std::string named = "localhost:" + std::to_string(primary.port());
  for (bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "blocking");
    auto seen = std::make_shared<Seen>();
    redis::Options o;
    o.addr = named;
    o.on_address = [seen](const std::string& addr, bool failover) {
      seen->emplace_back(addr, failover);
    };
    redis::Client c(o);
    OnPath(pipelined, c, [&] {
      EXPECT_TRUE(c.Ping().ok());
      EXPECT_EQ(*seen, (Seen{{named, false}}));
    });
  }
}

// A primary with one replica that has caught up.
void StartPrimaryAndReplica(Private& primary, Private& replica) {
  ASSERT_TRUE(primary.StartServer({"--repl-diskless-sync-delay", "0"}));  // a quick first sync
  ASSERT_TRUE(replica.StartServer({"--replicaof", "127.0.0.1", std::to_string(primary.port())}));
  redis::Options o;
  o.addr = primary.addr();
  redis::Client probe(o);
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    // WAIT on a connection that has written nothing counts every replica linked, synced or not.
    auto wait = probe.Sequence({{"SET", "sync", "1"}, {"WAIT", "1", "100"}});
    if (wait.ok() && wait->integer >= 1) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "replica never caught up";
  }
}

// SET then WAIT on one connection: one replica confirms, two cannot; both paths.
TEST(Sentinel, SetAckedWaitsForTheReplicas) {
  VH_REQUIRE_SENTINEL();
  Private primary, replica;
  ASSERT_NO_FATAL_FAILURE(StartPrimaryAndReplica(primary, replica));
  for (bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "blocking");
    for (int want : {1, 2}) {
      redis::Options o;
      o.addr = primary.addr();
      o.min_replicas_ack = want;
      o.ack_timeout = 200ms;
      redis::Client c(o);
      auto body = [&] {
        Status st = c.SetAcked("tok", "v", 10s);
        if (want == 1) {
          EXPECT_TRUE(st.ok()) << st.error().text;
        } else {
          ASSERT_FALSE(st.ok());
          EXPECT_EQ(st.error().text, "redis: write confirmed by 1 of 2 replicas within 200 ms");
        }
        // The connection stays usable behind the WAIT; a write too few replicas hold is
        // taken back.
        auto v = c.Get("tok");
        ASSERT_TRUE(v.ok()) << v.error().text;
        EXPECT_EQ(v->has_value(), want == 1);
      };
      OnPath(pipelined, c, body);
    }
  }
}

// The acked writes of one loop share their WAITs: many at once cost a few WAITs, each caller
// still learns whether its own write was confirmed, and commands behind the WAITs get through.
TEST(Sentinel, AckedWritesOfOneLoopShareAWait) {
  VH_REQUIRE_SENTINEL();
  Private primary, replica;
  ASSERT_NO_FATAL_FAILURE(StartPrimaryAndReplica(primary, replica));
  redis::Options admin;
  admin.addr = primary.addr();
  redis::Client stats(admin);
  auto waits = [&]() -> int64_t {
    auto r = stats.Command({"INFO", "commandstats"});
    if (!r.ok()) return -1;
    const size_t at = r->str.find("cmdstat_wait:calls=");
    return at == std::string::npos ? 0 : std::stoll(r->str.substr(at + 19));
  };
  constexpr size_t kWriters = 200;
  for (int want : {1, 2}) {
    SCOPED_TRACE(want);
    (void)stats.Command({"CONFIG", "RESETSTAT"});
    redis::Options o;
    o.addr = primary.addr();
    o.min_replicas_ack = want;
    o.ack_timeout = 200ms;
    redis::Client c(o);
    std::vector<Status> got(kWriters, Ok());
    std::vector<int> seen(kWriters, -1);
    size_t done = 0;
    {  // the loop's thread may not block: the counts below are read after it
      asio::io_context ioc;
      async::LoopScope scope(ioc, 0, 1);
      for (size_t i = 0; i < kWriters; ++i) {
        async::Spawn(ioc, [&, i] {
          const std::string key = "tok" + std::to_string(i) + "-" + std::to_string(want);
          got[i] = c.SetAcked(key, "v", 10s);
          auto v = c.Get(key);
          seen[i] = v.ok() ? static_cast<int>(v->has_value()) : -1;
          if (++done == kWriters) (void)c.Close();
        });
      }
      ioc.run();
    }
    for (size_t i = 0; i < kWriters; ++i) {
      if (want == 1) {
        EXPECT_TRUE(got[i].ok()) << i << ": " << got[i].error().text;
        EXPECT_EQ(seen[i], 1) << i;
      } else {
        ASSERT_FALSE(got[i].ok()) << i;
        EXPECT_EQ(got[i].error().text, "redis: write confirmed by 1 of 2 replicas within 200 ms");
        EXPECT_EQ(seen[i], 0) << i;  // taken back
      }
    }
    const int64_t n = waits();
    EXPECT_GE(n, 1);
    EXPECT_LE(n, 3) << "one WAIT per turn, and one for the writes sent while it was out";
  }
}

}  // namespace
}  // namespace varnholt
