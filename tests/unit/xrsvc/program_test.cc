/*
 * Checks the order in which a Program starts, runs its routines and stops. Log lines and the
 * routines' own events go into one locked list, which each test compares as a whole with the
 * expected sequence. Start returns while the exec routine may still be running on another thread,
 * so the tests wait for recorded events, not for time to pass, before they take the next step.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/xrsvc/xrsvc.h"
#include "platform/log/plainlog.h"

namespace varnholt::xrsvc {
namespace {

// Records plain-log lines (without their time prefix) and the routines' own events in one
// sequence.
class Events {
 public:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  // The predicate searches the whole history, so an event recorded before the call returns at
  // once. There is no timeout: an event that never comes blocks the test.
  void WaitFor(const std::string& e) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return std::find(events_.begin(), events_.end(), e) != events_.end(); });
  }
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<std::string> Get() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = log::SetPlainOutput({[this](std::string_view line) {
                                    // "YYYY/MM/DD HH:MM:SS " is 20 characters.
                                    events_.Add("log:" + std::string(line.substr(20)));
                                  },
                                  {}});
  }
  void TearDown() override { log::SetPlainOutput(saved_); }
  Events events_;
  log::PlainOutput saved_;
};

TEST_F(ProgramTest, LifecycleLinesInOrder) {
  Program p;
  p.AddExec([this] { events_.Add("exec"); });
  p.AddRecover([this] { events_.Add("recover"); });
  EXPECT_TRUE(p.Init(service::Environment()).ok());
  EXPECT_TRUE(p.Start().ok());
  // Without this wait, Stop could begin before the exec routine has recorded its event, and the
  // order would vary.
  events_.WaitFor("exec");
  EXPECT_TRUE(p.Stop().ok());
  const std::vector<std::string> want = {
      "log:is win service? false\n",   "log:Starting...\n", "exec",           "log:Stopping...\n",
      "log:Quit signal received...\n", "recover",           "log:Stopped.\n",
  };
  EXPECT_EQ(events_.Get(), want);
}

TEST_F(ProgramTest, StopDuringStartWaitsForStartToFinish) {
  std::promise<void> release;
  auto released = release.get_future().share();
  Program p;
  p.AddExec([&] {
    events_.Add("exec begins");
    released.wait();
    events_.Add("exec ends");
  });
  p.AddRecover([this] { events_.Add("recover"); });
  ASSERT_TRUE(p.Start().ok());
  events_.WaitFor("exec begins");
  // Stop blocks until the exec routine returns, and that routine waits for release. Called on this
  // thread, Stop would never let set_value be reached.
  std::thread stopper([&] { EXPECT_TRUE(p.Stop().ok()); });
  // Releasing only after Stop has begun is what fixes "exec ends" behind "Stopping..." in the
  // list.
  events_.WaitFor("log:Stopping...\n");
  release.set_value();
  stopper.join();
  const std::vector<std::string> want = {
      "log:Starting...\n",
      "exec begins",
      "log:Stopping...\n",
      "exec ends",
      "log:Quit signal received...\n",
      "recover",
      "log:Stopped.\n",
  };
  EXPECT_EQ(events_.Get(), want);
}

// With a routine for it, a stop during start-up runs that routine at once instead of waiting
// for the start routine (the entry point ends the process there).
TEST_F(ProgramTest, StopDuringStartRunsItsRoutineFirst) {
  std::promise<void> release;
  auto released = release.get_future().share();
  Program p;
  p.AddExec([&] {
    events_.Add("exec begins");
    released.wait();
  });
  p.AddRecover([this] { events_.Add("recover"); });
  p.AddStopDuringStart([&] {
    events_.Add("stop during start");
    // Here the stop routine itself releases exec, so Stop can run on the test thread; were it to
    // wait for exec first, the test would hang. A promise can be set just once, so a second run of
    // this routine would throw.
    release.set_value();
  });
  ASSERT_TRUE(p.Start().ok());
  events_.WaitFor("exec begins");
  EXPECT_TRUE(p.Stop().ok());
  const std::vector<std::string> want = {
      "log:Starting...\n",
      "exec begins",
      "log:Stopping...\n",
      "stop during start",
      "log:Quit signal received...\n",
      "recover",
      "log:Stopped.\n",
  };
  EXPECT_EQ(events_.Get(), want);
}

}  // namespace
}  // namespace varnholt::xrsvc
