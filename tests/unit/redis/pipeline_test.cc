// The pipelined path of the Redis client (coroutines on a test loop) against a private
// redis-server started here: bursts of replies, concurrent callers, set-up, a frozen server,
// a killed and restarted server, and Close.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/async.h"
#include "platform/async/loop.h"
#include "platform/redis/redis.h"
#include "tests/support/process.h"
#include "tests/support/stack.h"

namespace varnholt {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace asio = boost::asio;

constexpr const char* kServer = "/usr/bin/redis-server";

// A redis-server of our own on a free port, so it can be frozen, killed and restarted.
class PrivateRedis {
 public:
  explicit PrivateRedis(std::vector<std::string> extra = {})
      : port_(testing::FreePort()), extra_(std::move(extra)) {}

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  bool Start() {
    std::vector<std::string> args{
        "--port", std::to_string(port_), "--bind", "127.0.0.1", "--save",
        "",       "--appendonly",        "no",     "--dir",     dir_.Path()};
    args.insert(args.end(), extra_.begin(), extra_.end());
    auto p = testing::Process::Start({.program = kServer, .args = args});
    if (!p.ok()) return false;
    proc_ = std::move(*p);
    return testing::WaitForPort(port_, 10s);
  }
  void Kill() {
    if (!proc_) return;
    (void)proc_->Signal(SIGKILL);
    proc_->Wait(10s);
    proc_.reset();
  }
  void Freeze() { (void)proc_->Signal(SIGSTOP); }
  void Thaw() { (void)proc_->Signal(SIGCONT); }
  ~PrivateRedis() {
    if (proc_) Thaw();
  }

 private:
  int port_;
  std::vector<std::string> extra_;
  testing::TempDir dir_;
  std::unique_ptr<testing::Process> proc_;
};

#define VH_REQUIRE_REDIS_SERVER()                                       \
  do {                                                                  \
    if (::access(kServer, X_OK) != 0) GTEST_SKIP() << "no " << kServer; \
  } while (0)

redis::Options At(const std::string& addr) {
  redis::Options o;
  o.addr = addr;
  return o;
}

// Runs `body` on a coroutine of a fresh I/O loop, closes the client (which ends the loop's
// work) and returns once the loop has run dry.
void OnLoop(const redis::Client& c, const std::function<void(asio::io_context&)>& body) {
  asio::io_context ioc;
  async::LoopScope scope(ioc, 0, 1);
  async::Spawn(ioc, [&] {
    EXPECT_TRUE(async::InCoroutine());
    body(ioc);
    (void)c.Close();
  });
  ioc.run();
}

// Spawns `n` coroutines running `f(i)` and waits (on the calling coroutine) until all ended.
// The spawns are posted: a coroutine started from inside another one would run inline on top
// of it, which the coroutine bookkeeping of platform/async does not expect.
void Fan(asio::io_context& ioc, int n, const std::function<void(int)>& f) {
  auto left = std::make_shared<int>(n);
  auto done = std::make_shared<async::Wakeup>();
  for (int i = 0; i < n; ++i) {
    asio::post(ioc, [=, &ioc, &f] {
      async::Spawn(ioc, [=, &f] {
        f(i);
        if (--*left == 0) done->Notify();
      });
    });
  }
  while (*left > 0) ASSERT_TRUE(done->Wait(async::After(60s)));
}

std::string ValueFor(int i) {
  return std::string(1024 - 8, static_cast<char>('a' + i % 26)) + std::to_string(10000000 + i);
}

TEST(Pipelined, BurstsLargerThanOneReadArriveWhole) {
  VH_REQUIRE_REDIS_SERVER();
  PrivateRedis server;
  ASSERT_TRUE(server.Start());
  constexpr int kKeys = 2000;  // 2 MB of replies against hiredis's 16 KiB per read
  {
    redis::Client setup(At(server.addr()));
    for (int i = 0; i < kKeys; ++i)
      ASSERT_TRUE(setup.Set("k" + std::to_string(i), ValueFor(i), 0ms).ok());
  }
  redis::Client c(At(server.addr()));
  std::atomic<int> wrong{0};
  OnLoop(c, [&](asio::io_context& ioc) {
    // Every GET is issued in the same turn, so they leave in one write and come back as one burst.
    Fan(ioc, kKeys, [&](int i) {
      auto v = c.Get("k" + std::to_string(i));
      if (!v.ok() || !v->has_value() || **v != ValueFor(i)) ++wrong;
    });
    std::vector<std::string> mget{"MGET"};
    for (int i = 0; i < kKeys; ++i) mget.push_back("k" + std::to_string(i));
    auto all = c.Command(mget);
    ASSERT_TRUE(all.ok()) << all.error().text;
    ASSERT_EQ(all->elements.size(), static_cast<size_t>(kKeys));
    for (int i = 0; i < kKeys; ++i) {
      if (all->elements[static_cast<size_t>(i)].str != ValueFor(i)) ++wrong;
    }
    EXPECT_EQ(c.Stats().pipelined_opened_total, 1u);
    EXPECT_EQ(c.Stats().open, 0);  // nothing went through the blocking pool
  });
  EXPECT_EQ(wrong, 0);
}

TEST(Pipelined, ConcurrentCallersGetTheirOwnReplies) {
  VH_REQUIRE_REDIS_SERVER();
  PrivateRedis server;
  ASSERT_TRUE(server.Start());
  redis::Client c(At(server.addr()));
  std::atomic<int> wrong{0};
  OnLoop(c, [&](asio::io_context& ioc) {
    Fan(ioc, 300, [&](int i) {
      const std::string key = "c" + std::to_string(i);
      for (int round = 0; round < 20; ++round) {
        const std::string v = std::to_string(i) + "/" + std::to_string(round);
        if (!c.Set(key, v, 10s).ok()) ++wrong;
        if (i % 7 == 0) {  // errors travel the same pipe and reach their own caller
          auto bad = c.Command({"INCR", key});
          if (bad.ok() || bad.error().text.find("not an integer") == std::string::npos) ++wrong;
        }
        auto got = c.Get(key);
        if (!got.ok() || got->value_or("") != v) ++wrong;
        if (round % 5 == 0) async::SleepFor(1ms);  // interleave with the other callers
      }
    });
  });
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(c.Stats().pipelined_opened_total, 1u);
}

TEST(Pipelined, SetUpRunsBeforeCommandsAndItsErrorsCarryTheReason) {
  VH_REQUIRE_REDIS_SERVER();
  PrivateRedis server({"--requirepass", "s3cret"});
  ASSERT_TRUE(server.Start());
  redis::Options good = At(server.addr());
  good.password = "s3cret";
  good.db = 3;
  redis::Client c(good);
  OnLoop(c, [&](asio::io_context&) {
    ASSERT_TRUE(c.Set("in3", "x", 10s).ok());
    auto db = c.Command({"CLIENT", "INFO"});
    ASSERT_TRUE(db.ok()) << db.error().text;
    EXPECT_THAT(db->str, HasSubstr(" db=3 "));
    // State changes would reach every caller sharing the connection.
    for (const char* cmd : {"select", "MULTI", "Subscribe"}) {
      auto refused = c.Command({cmd, "1"});
      ASSERT_FALSE(refused.ok()) << cmd;
      EXPECT_EQ(refused.error().text,
                "redis: " + std::string(cmd) + " is refused on a shared connection");
    }
    EXPECT_TRUE(c.Get("in3").ok());
  });

  struct Case {
    const char* name;
    std::string password;
    int64_t db;
    std::string addr;
    std::string want;
  };
  const std::string refused = "127.0.0.1:" + std::to_string(testing::FreePort());
  const std::vector<Case> cases = {
      {.name = "wrong password",
       .password = "nope",
       .db = 0,
       .addr = server.addr(),
       .want = "WRONGPASS"},
      {.name = "no password", .password = "", .db = 0, .addr = server.addr(), .want = "NOAUTH"},
      {.name = "bad db",
       .password = "s3cret",
       .db = 999999,
       .addr = server.addr(),
       .want = "DB index is out of range"},
      {.name = "refused",
       .password = "",
       .db = 0,
       .addr = refused,
       .want = "connect " + refused + ": Connection refused"},
  };
  for (const auto& k : cases) {
    redis::Options o = At(k.addr);
    o.password = k.password;
    o.db = k.db;
    redis::Client bad(o);
    OnLoop(bad, [&](asio::io_context&) {
      auto r = bad.Command({"GET", "in3"});
      ASSERT_FALSE(r.ok()) << k.name;
      EXPECT_THAT(r.error().text, HasSubstr(k.want)) << k.name;
      // Within the back-off the next command fails at once with the same error.
      const auto t0 = std::chrono::steady_clock::now();
      auto again = bad.Command({"GET", "in3"});
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 40ms) << k.name;
      ASSERT_FALSE(again.ok());
      EXPECT_EQ(again.error().text, r.error().text) << k.name;
    });
  }
}

// The address lookup (the place for a later primary lookup) is asked before every connect,
// on both paths, and its error is the connection's error.
TEST(Pipelined, EveryConnectAsksTheAddressLookup) {
  VH_REQUIRE_REDIS_SERVER();
  PrivateRedis server;
  ASSERT_TRUE(server.Start());
  std::atomic<int> asked{0};
  std::atomic<bool> fail{false};
  redis::Options o = At("192.0.2.1:1");  // never used
  o.locate = [&]() -> Result<redis::Endpoint> {
    ++asked;
    if (fail) return Error("no primary known");
    return redis::Endpoint{"localhost", std::stoi(server.addr().substr(10))};
  };
  redis::Client c(o);
  OnLoop(c, [&](asio::io_context&) {
    ASSERT_TRUE(c.Ping().ok());  // a name, resolved off the loop
    auto id = c.Command({"CLIENT", "ID"});
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(asked, 1);
    std::thread([&] {
      redis::Client admin(At(server.addr()));
      EXPECT_TRUE(admin.Command({"CLIENT", "KILL", "ID", std::to_string(id->integer)}).ok());
    }).join();
    async::SleepFor(50ms);
    fail = true;
    auto st = c.Ping();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text, "no primary known");
    EXPECT_EQ(asked, 2);
  });
  fail = false;
  redis::Client blocking(o);
  EXPECT_TRUE(blocking.Ping().ok());
  EXPECT_EQ(asked, 3);
}

TEST(Pipelined, FrozenServerFailsWithinTheLimitThenRecovers) {
  VH_REQUIRE_REDIS_SERVER();
  PrivateRedis server({"--requirepass", "pw"});
  ASSERT_TRUE(server.Start());
  redis::Options o = At(server.addr());
  o.password = "pw";
  o.read_timeout = 300ms;
  redis::Client c(o);
  OnLoop(c, [&](asio::io_context& ioc) {
    ASSERT_TRUE(c.Ping().ok());
    server.Freeze();
    const auto t0 = std::chrono::steady_clock::now();
    std::atomic<int> timed_out{0}, lost{0};
    Fan(ioc, 20, [&](int) {
      auto r = c.Get("x");
      ASSERT_FALSE(r.ok());
      if (r.error().text == "redis: no reply within 300 ms") ++timed_out;
      if (r.error().text == "redis: connection lost: a command had no reply within 300 ms") ++lost;
    });
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);  // far below the 5 s default: the configured limit applied
    EXPECT_GE(timed_out, 1);
    EXPECT_EQ(timed_out + lost, 20);

    // The kernel still accepts connections; the unanswered AUTH bounds the new attempt.
    auto again = c.Get("x");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().text, "connect " + server.addr() + ": connection timed out");

    server.Thaw();
    async::SleepFor(60ms);  // past the first back-off
    auto back = c.Get("x");
    EXPECT_TRUE(back.ok()) << back.error().text;
    EXPECT_EQ(c.Stats().pipelined_opened_total, 2u);
  });

  // The blocking path has the same limit.
  redis::Client blocking(o);
  ASSERT_TRUE(blocking.Ping().ok());
  server.Freeze();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = blocking.Command({"GET", "x"});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "redis: i/o time-out");
  server.Thaw();
  EXPECT_TRUE(blocking.Ping().ok());
}

TEST(Pipelined, OutputTheServerDoesNotTakeFailsAtTheWriteLimit) {
  VH_REQUIRE_REDIS_SERVER();
  PrivateRedis server;
  ASSERT_TRUE(server.Start());
  redis::Options o = At(server.addr());
  o.read_timeout = 20s;
  o.write_timeout = 300ms;
  redis::Client c(o);
  OnLoop(c, [&](asio::io_context&) {
    ASSERT_TRUE(c.Ping().ok());
    server.Freeze();
    const auto t0 = std::chrono::steady_clock::now();
    // Far more than the socket buffers of both ends hold.
    auto r = c.Set("big", std::string(64 << 20, 'b'), 0ms);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "redis: connection lost: write stalled for 300 ms");
    server.Thaw();
  });
}

TEST(Pipelined, ReconnectsAfterALossAndARestart) {
  VH_REQUIRE_REDIS_SERVER();
  PrivateRedis server;
  ASSERT_TRUE(server.Start());
  redis::Client c(At(server.addr()));
  redis::Client admin(At(server.addr()));
  OnLoop(c, [&](asio::io_context& ioc) {
    // The server closes the idle connection: the next command opens another, unseen.
    auto id = c.Command({"CLIENT", "ID"});
    ASSERT_TRUE(id.ok());
    std::thread([&] {
      ASSERT_TRUE(admin.Command({"CLIENT", "KILL", "ID", std::to_string(id->integer)}).ok());
    }).join();
    async::SleepFor(50ms);  // the loop sees the end of the stream
    EXPECT_TRUE(c.Ping().ok());
    EXPECT_EQ(c.Stats().pipelined_opened_total, 2u);

    // A command in flight when the server dies fails with the connection's error.
    std::string in_flight_error;
    Fan(ioc, 2, [&](int i) {
      if (i == 0) {
        auto r = c.Command({"BLPOP", "nothing", "10"});
        in_flight_error = r.ok() ? "ok" : r.error().text;
      } else {
        async::SleepFor(200ms);
        std::thread([&] { server.Kill(); }).join();
      }
    });
    EXPECT_THAT(in_flight_error, StartsWith("redis: connection lost: "));

    // While it is down: refusals, then back-off; once it is back a command gets through
    // within the longest back-off.
    auto down = c.Ping();
    ASSERT_FALSE(down.ok());
    EXPECT_THAT(down.error().text, "connect " + server.addr() + ": Connection refused");
    bool started = false;
    std::thread([&] { started = server.Start(); }).join();
    ASSERT_TRUE(started);
    const auto until = std::chrono::steady_clock::now() + 5s;
    Status st = c.Ping();
    while (!st.ok() && std::chrono::steady_clock::now() < until) {
      EXPECT_THAT(st.error().text,
                  AnyOf(StartsWith("connect "), StartsWith("redis: connection lost")));
      async::SleepFor(20ms);
      st = c.Ping();
    }
    EXPECT_TRUE(st.ok()) << st.error().text;
    EXPECT_EQ(c.Stats().pipelined_opened_total, 3u);
  });
  (void)admin.Close();
}

TEST(Pipelined, CloseFailsWaitersAndEndsTheLoopsWork) {
  VH_REQUIRE_REDIS_SERVER();
  PrivateRedis server;
  ASSERT_TRUE(server.Start());
  redis::Client c(At(server.addr()));

  // A loop destroyed with its connection open frees it; the next loop opens its own.
  for (int round = 1; round <= 2; ++round) {
    asio::io_context ioc;
    async::LoopScope scope(ioc, 0, 1);
    async::Spawn(ioc, [&] {
      EXPECT_TRUE(c.Ping().ok());
      ioc.stop();
    });
    ioc.run();
    EXPECT_EQ(c.Stats().pipelined, 1);
  }
  EXPECT_EQ(c.Stats().pipelined, 0);
  EXPECT_EQ(c.Stats().pipelined_opened_total, 2u);

  // From another thread: the loop's connection closes on the loop and its run() returns.
  asio::io_context ioc;
  std::atomic<bool> connected{false};
  std::string waiter_error;
  std::thread loop([&] {
    async::LoopScope scope(ioc, 0, 1);
    async::Spawn(ioc, [&] {
      EXPECT_TRUE(c.Ping().ok());
      connected = true;
      auto r = c.Command({"BLPOP", "nothing", "30"});
      waiter_error = r.ok() ? "ok" : r.error().text;
    });
    ioc.run();
  });
  while (!connected) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(c.Close().ok());
  loop.join();  // would hang if the connection kept the loop busy
  EXPECT_EQ(waiter_error, "redis: client is closed");
  EXPECT_EQ(c.Stats().pipelined, 0);
  EXPECT_EQ(c.Get("x").error().text, "redis: client is closed");
}

}  // namespace
}  // namespace varnholt
