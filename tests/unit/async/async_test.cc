// The waits of platform/async on a coroutine of a real loop and off one: descriptor readiness
// and its deadline, wake-ups before and after the wait, sleeps, interleaved coroutines that
// each get their own context back, blocking work, the loop's stop, and stack measurement.
#include "platform/async/async.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "platform/async/loop.h"

namespace varnholt::async {
namespace {

using namespace std::chrono_literals;

// A pipe whose ends close with the test.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  int r() const { return fds[0]; }
  int w() const { return fds[1]; }
  void Put() { ASSERT_EQ(::write(w(), "x", 1), 1); }
};

// Runs `body` on coroutines of one loop on this thread until every coroutine has finished.
void OnLoop(const std::function<void(boost::asio::io_context&)>& body) {
  boost::asio::io_context ioc(1);
  LoopScope scope(ioc, 0, 1);
  boost::asio::post(ioc, [&] { body(ioc); });
  ioc.run();
  EXPECT_EQ(LiveCoroutines(), 0u);
}

void OneCoroutine(const std::function<void()>& f) {
  OnLoop([&](boost::asio::io_context& ioc) { Spawn(ioc, f); });
}

Clock::duration Since(Clock::time_point t0) { return Clock::now() - t0; }

TEST(FdWaiter, OnACoroutineReadyAndTimedOut) {
  Pipe p;
  OnLoop([&](boost::asio::io_context& ioc) {
    Spawn(ioc, [&] {
      ASSERT_TRUE(InCoroutine());
      FdWaiter w(p.r());
      // Nothing to read: the deadline ends the wait.
      auto t0 = Clock::now();
      EXPECT_EQ(w.Wait(Io::kRead, After(30ms)), Ready::kTimedOut);
      EXPECT_GE(Since(t0), 30ms);
      // Already readable before the wait began.
      p.Put();
      EXPECT_EQ(w.Wait(Io::kRead, After(5s)), Ready::kReady);
      char c;
      ASSERT_EQ(::read(p.r(), &c, 1), 1);
      // Becomes readable while waiting: another coroutine writes after a while.
      Spawn(ioc, [&] {
        SleepFor(20ms);
        p.Put();
      });
      t0 = Clock::now();
      EXPECT_EQ(w.Wait(Io::kRead, After(5s)), Ready::kReady);
      EXPECT_LT(Since(t0), 2s);
      // Writable at once; both directions end on the first that is ready.
      FdWaiter out(p.w());
      EXPECT_EQ(out.Wait(Io::kWrite, After(5s)), Ready::kReady);
      EXPECT_EQ(out.Wait(Io::kBoth, After(5s)), Ready::kReady);
      // A waiter without a descriptor fails instead of waiting.
      FdWaiter none;
      EXPECT_EQ(none.Wait(Io::kRead, After(5s)), Ready::kFailed);
    });
  });
}

TEST(FdWaiter, ResetMovesToAnotherDescriptor) {
  Pipe a, b;
  OneCoroutine([&] {
    FdWaiter w(a.r());
    EXPECT_EQ(w.Wait(Io::kRead, After(10ms)), Ready::kTimedOut);
    w.Reset(b.r());
    b.Put();
    EXPECT_EQ(w.Wait(Io::kRead, After(5s)), Ready::kReady);
    EXPECT_EQ(w.fd(), b.r());
  });
}

TEST(Wakeup, NotifyBeforeAndAfterTheWaitAndItsDeadline) {
  OnLoop([&](boost::asio::io_context& ioc) {
    Spawn(ioc, [&] {
      Wakeup wk;
      wk.Notify();
      auto t0 = Clock::now();
      EXPECT_TRUE(wk.Wait(After(5s)));  // consumed at once
      EXPECT_LT(Since(t0), 1s);
      EXPECT_FALSE(wk.Wait(After(20ms)));  // the notification was used up
      Spawn(ioc, [&] {
        SleepFor(10ms);
        wk.Notify();
      });
      EXPECT_TRUE(wk.Wait(After(5s)));
    });
  });
}

// Every kind of wait ends at the budget when that comes first, on a coroutine (each its own
// budget, nested scopes only shortening it) and off one.
TEST(Budget, EndsEveryWaitAtTheEarlierDeadline) {
  Pipe p;
  auto waits = [&] {
    FdWaiter w(p.r());
    Wakeup wk;
    for (const auto& wait : std::vector<std::function<void()>>{
             [&] { EXPECT_EQ(w.Wait(Io::kRead, After(5s)), Ready::kTimedOut); },
             [&] { EXPECT_FALSE(wk.Wait(kNoDeadline)); },
             [&] { SleepFor(5s); },
         }) {
      BudgetScope budget(After(40ms));
      EXPECT_FALSE(BudgetSpent());
      EXPECT_LE(BudgetLeft(10s), 40ms);
      EXPECT_EQ(BudgetLeft(1ms), 1ms);
      auto t0 = Clock::now();
      wait();
      EXPECT_GE(Since(t0), 30ms);
      EXPECT_LT(Since(t0), 2s);
      EXPECT_TRUE(BudgetSpent());
      EXPECT_EQ(BudgetLeft(10s), 0ms);
      {
        BudgetScope longer(After(10s));  // cannot extend the outer one
        EXPECT_TRUE(BudgetSpent());
      }
    }
    EXPECT_EQ(Budget(), kNoDeadline);
    EXPECT_FALSE(BudgetSpent());
    EXPECT_EQ(BudgetLeft(3s), 3s);
  };
  waits();  // off a coroutine
  OnLoop([&](boost::asio::io_context& ioc) {
    Spawn(ioc, waits);
    // A coroutine's budget is its own: the other one's short scope leaves this one unbounded.
    Spawn(ioc, [] {
      EXPECT_EQ(Budget(), kNoDeadline);
      SleepFor(20ms);
      EXPECT_EQ(Budget(), kNoDeadline);
    });
  });
}

TEST(Sleep, OnACoroutineSleepsOnlyItself) {
  std::vector<int> order;
  auto t0 = Clock::now();
  OnLoop([&](boost::asio::io_context& ioc) {
    Spawn(ioc, [&] {
      SleepFor(60ms);
      order.push_back(2);
    });
    Spawn(ioc, [&] {
      SleepUntil(After(20ms));
      order.push_back(1);
    });
  });
  // The two sleeps overlap: the loop took the longer one, not their sum.
  EXPECT_GE(Since(t0), 60ms);
  EXPECT_LT(Since(t0), 75ms + 40ms);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// Each coroutine gets back its own frame after every wait, whatever ran in between, and plain
// handler code of the loop never sees itself as on a coroutine.
TEST(Coroutines, ManyInterleaveEachWithItsOwnContext) {
  constexpr int kCoroutines = 200;
  constexpr int kRounds = 20;
  std::atomic<int> finished{0};
  std::atomic<int> wrong{0};
  OnLoop([&](boost::asio::io_context& ioc) {
    for (int i = 0; i < kCoroutines; ++i) {
      Spawn(ioc, [&, i] {
        volatile int mine = i;  // lives on this coroutine's stack
        Wakeup wk;
        for (int r = 0; r < kRounds; ++r) {
          switch ((i + r) % 3) {
            case 0:
              SleepFor(std::chrono::microseconds((i * 7 + r) % 500));
              break;
            case 1:
              // A plain handler wakes this coroutine; it must not think it is one.
              boost::asio::post(ioc, [&] {
                if (InCoroutine()) wrong.fetch_add(1);
                wk.Notify();
              });
              if (!wk.Wait(After(5s))) wrong.fetch_add(1);
              break;
            default:
              // A nested coroutine runs up to its first wait, then this one goes on.
              Spawn(ioc, [&wrong] {
                SleepFor(100us);
                if (!InCoroutine()) wrong.fetch_add(1);
              });
              break;
          }
          if (!InCoroutine() || mine != i || LoopIndex() != 0) wrong.fetch_add(1);
        }
        finished.fetch_add(1);
      });
      if (InCoroutine()) wrong.fetch_add(1);  // back in the handler that spawned it
    }
  });
  EXPECT_EQ(finished.load(), kCoroutines);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_FALSE(InCoroutine());
}

TEST(RunBlocking, OnACoroutineHopsAndOthersGoOn) {
  std::thread::id worker;
  int ticks = 0;
  OnLoop([&](boost::asio::io_context& ioc) {
    Spawn(ioc, [&] {
      RunBlocking([&] {
        worker = std::this_thread::get_id();
        std::this_thread::sleep_for(50ms);
      });
      EXPECT_TRUE(InCoroutine());
    });
    Spawn(ioc, [&] {
      for (int i = 0; i < 5; ++i) {
        SleepFor(2ms);
        ++ticks;
      }
    });
  });
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_EQ(ticks, 5);  // the loop kept running while the work blocked its helper thread
}

TEST(OffACoroutine, EveryWaitBlocksTheCallingThread) {
  ASSERT_FALSE(InCoroutine());
  EXPECT_EQ(LoopIndex(), -1);
  Pipe p;
  FdWaiter w(p.r());
  auto t0 = Clock::now();
  EXPECT_EQ(w.Wait(Io::kRead, After(20ms)), Ready::kTimedOut);
  EXPECT_GE(Since(t0), 20ms);
  p.Put();
  EXPECT_EQ(w.Wait(Io::kRead, After(5s)), Ready::kReady);

  Wakeup wk;
  wk.Notify();
  EXPECT_TRUE(wk.Wait(After(5s)));
  EXPECT_FALSE(wk.Wait(After(10ms)));
  std::thread other([&] {
    std::this_thread::sleep_for(10ms);
    wk.Notify();  // from another thread
  });
  EXPECT_TRUE(wk.Wait(After(5s)));
  other.join();

  t0 = Clock::now();
  SleepFor(15ms);
  EXPECT_GE(Since(t0), 15ms);

  std::thread::id ran;
  RunBlocking([&] { ran = std::this_thread::get_id(); });
  EXPECT_EQ(ran, std::this_thread::get_id());  // inline
  EXPECT_FALSE(Stopping());
}

// At a loop's stop every wait, suspended or new, returns at once; blocking work is still
// waited for, since it refers to the coroutine's stack.
TEST(StopWaits, CutsEveryWaitShort) {
  Pipe p;
  std::vector<Ready> fd_results;
  bool woke = true;
  bool blocking_done = false;
  Clock::duration slept{};
  auto t0 = Clock::now();
  OnLoop([&](boost::asio::io_context& ioc) {
    Spawn(ioc, [&] {
      FdWaiter w(p.r());
      fd_results.push_back(w.Wait(Io::kRead, kNoDeadline));
      fd_results.push_back(w.Wait(Io::kRead, kNoDeadline));
    });
    Spawn(ioc, [&] {
      Wakeup wk;
      woke = wk.Wait(kNoDeadline);
      auto s0 = Clock::now();
      SleepFor(1h);
      slept = Clock::now() - s0;
      EXPECT_TRUE(Stopping());
    });
    Spawn(ioc, [&] {
      RunBlocking([&] { std::this_thread::sleep_for(30ms); });
      blocking_done = true;
    });
    Spawn(ioc, [] {
      SleepFor(10ms);
      StopWaits();
    });
  });
  EXPECT_EQ(fd_results, (std::vector<Ready>{Ready::kTimedOut, Ready::kTimedOut}));
  EXPECT_FALSE(woke);
  EXPECT_LT(slept, 1s);
  EXPECT_TRUE(blocking_done);
  EXPECT_LT(Since(t0), 5s);
}

// A second loop on the same thread starts without the first one's stop.
TEST(StopWaits, EndsWithTheLoopScope) {
  OneCoroutine([] { StopWaits(); });
  OneCoroutine([] {
    EXPECT_FALSE(Stopping());
    auto t0 = Clock::now();
    SleepFor(10ms);
    EXPECT_GE(Since(t0), 10ms);
  });
}

TEST(Stacks, MeasureTheDeepestUse) {
  MeasureStacks(true);
  OneCoroutine([] {
    volatile char big[40 << 10];
    for (size_t i = 0; i < sizeof big; i += 512) big[i] = 1;
    big[0] = big[sizeof big - 1];
  });
  MeasureStacks(false);
  EXPECT_GE(StackHighWater(), 40u << 10);
  EXPECT_LT(StackHighWater(), StackSize());
}

}  // namespace
}  // namespace varnholt::async
