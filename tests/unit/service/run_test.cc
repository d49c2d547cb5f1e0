#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/service/service.h"

namespace varnholt::service {
namespace {

// Counts the calls Run makes; optional hooks run inside Start and Stop.
class FakeProgram : public Interface {
 public:
  Status Init(const Environment& env) override {
    ++inits;
    windows = env.IsWindowsService();
    return init_error;
  }
  Status Start() override {
    ++starts;
    if (on_start) on_start();
    return start_error;
  }
  Status Stop() override {
    ++stops;
    return Error("stop result");
  }
  std::atomic<int> inits{0}, starts{0}, stops{0};
  bool windows = true;
  Status init_error, start_error;
  std::function<void()> on_start;
};

// True once `sig` is caught instead of taking its default effect, i.e. Run subscribed.
bool Subscribed(int sig) {
  struct sigaction sa {};
  sigaction(sig, nullptr, &sa);
  return sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN;
}

void SendWhenSubscribed(int sig) {
  for (int i = 0; i < 10'000 && !Subscribed(sig); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(getpid(), sig);
}

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(RunTest, InitAndStartErrorsReturnBeforeWaiting) {
  FakeProgram a;
  a.init_error = Error("init failed");
  Status st = service::Run(a);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "init failed");
  EXPECT_EQ(a.starts, 0);

  FakeProgram b;
  b.start_error = Error("start failed");
  st = service::Run(b);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "start failed");
  EXPECT_EQ(b.stops, 0);

  FakeProgram c;
  st = service::Run(c, {SIGHUP});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(c.inits, 0);
}

TEST_F(RunTest, FirstSignalStopsAndReturnsStopsResult) {
  // The signals are sent from a thread started after Run blocked them, as the service's
  // own threads are.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    std::thread sender;
    FakeProgram p;
    p.on_start = [&] { sender = std::thread(SendWhenSubscribed, sig); };
    Status st = service::Run(p);
    sender.join();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text, "stop result");
    EXPECT_FALSE(p.windows);
    EXPECT_EQ(p.inits, 1);
    EXPECT_EQ(p.stops, 1);
  }
}

TEST_F(RunTest, SignalBeforeSubscriptionHasItsDefaultEffect) {
  EXPECT_EXIT(
      {
        FakeProgram p;
        p.on_start = [] {
          kill(getpid(), SIGTERM);
          pause();  // the signal ends the process before Start returns
        };
        (void)service::Run(p);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

TEST_F(RunTest, OtherSignalsKeepTheirDefaultEffect) {
  EXPECT_EXIT(
      {
        std::thread sender;
        FakeProgram p;
        p.on_start = [&] {
          sender = std::thread([] {
            SendWhenSubscribed(SIGTERM);  // absorbed by the subscription...
            kill(getpid(), SIGHUP);       // ...while SIGHUP still ends the process
            pause();
          });
        };
        (void)service::Run(p);
        pause();
      },
      ::testing::KilledBySignal(SIGHUP), "");
}

}  // namespace
}  // namespace varnholt::service
