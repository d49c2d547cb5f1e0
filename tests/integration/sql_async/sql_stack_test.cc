// The SQL layer against a MariaDB of the test's own: a server frozen with SIGSTOP answers
// every caller with an error within the time-outs, and a burst of coroutines on two I/O
// threads never opens more connections than the cap.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/sql/sql.h"
#include "tests/e2e/faults/private_stack.h"
#include "tests/integration/sql_async/on_loop.h"
#include "tests/support/stack.h"

namespace varnholt {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SqlPrivateStack : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A second try on fresh ports, in case another program took one of the free ports first.
    for (int attempt = 0; attempt < 2; ++attempt) {
      stack_.reset();  // the old stack is down before the new one picks its ports
      stack_ = std::make_unique<testing::PrivateStack>();
      Status st = stack_->Up();
      up_error_ = st.ok() ? "" : st.error().text;
      if (st.ok()) break;
    }
  }
  static void TearDownTestSuite() { stack_.reset(); }
  void SetUp() override {
    VH_REQUIRE_STACK();  // the tools and settings of the shared stack are there
    ASSERT_EQ(up_error_, "");
  }

  static Result<sql::Db> Open(const sql::Options& o) {
    return sql::Db::Open(testing::MysqlDsn(stack_->Settings()), o);
  }

  static inline std::unique_ptr<testing::PrivateStack> stack_;
  static inline std::string up_error_;
};

pid_t ServerPid(const sql::Db& db) {
  auto r = db.Query("SELECT @@pid_file");
  if (!r.ok() || r->empty()) return 0;
  std::ifstream f(*r->rows[0][0]);
  pid_t pid = 0;
  f >> pid;
  return pid;
}

// The process state letter from /proc (R, S, T, Z, ...).
char ProcessState(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = all.rfind(')');  // the command name may hold blanks
  return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
}

// Stops the server for the guard's scope, and lets it go on whatever happens in between.
class Frozen {
 public:
  explicit Frozen(pid_t pid) : pid_(pid) {
    ::kill(pid_, SIGSTOP);
    // The signal takes effect a little later; until then the server may still answer.
    for (int i = 0; i < 500 && ProcessState(pid_) != 'T'; ++i) std::this_thread::sleep_for(2ms);
  }
  bool stopped() const { return ProcessState(pid_) == 'T'; }
  ~Frozen() { Thaw(); }
  void Thaw() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = 0;
  }

 private:
  pid_t pid_;
};

TEST_F(SqlPrivateStack, AFrozenServerAnswersWithinTheTimeOutsAndServesAgainOnceThawed) {
  sql::Options o;
  o.read_timeout = 1s;
  o.write_timeout = 1s;
  o.connect_timeout = 1s;
  auto db = Open(o);
  ASSERT_TRUE(db.ok()) << db.error().text;
  const pid_t pid = ServerPid(*db);
  ASSERT_GT(pid, 0);

  constexpr int kCalls = 4;
  // Four connections idle in the loop's pool, as a busy service would have.
  std::vector<std::function<void()>> warm;
  for (int i = 0; i < kCalls; ++i) warm.push_back([&] { (void)db->Query("SELECT SLEEP(0.1)"); });
  testing::RunOnLoop(std::move(warm));
  ASSERT_EQ(db->Stats().idle, kCalls);

  struct Outcome {
    Status error;
    Clock::duration elapsed{};
  };
  std::vector<Outcome> on_loop(kCalls);
  Outcome off_loop;
  {
    Frozen frozen(pid);
    ASSERT_TRUE(frozen.stopped());
    std::vector<std::function<void()>> calls;
    for (int i = 0; i < kCalls; ++i) {
      calls.push_back([&, i] {
        const auto start = Clock::now();
        Outcome& out = on_loop[static_cast<size_t>(i)];
        out.error = db->Query("SELECT ?", {i}).status();
        out.elapsed = Clock::now() - start;
      });
    }
    // Off the loop at the same time: a new connection, whose handshake never comes.
    std::thread off([&] {
      const auto start = Clock::now();
      off_loop.error = db->Query("SELECT 1").status();
      off_loop.elapsed = Clock::now() - start;
    });
    testing::RunOnLoop(std::move(calls));
    off.join();
  }
  for (const Outcome& out : on_loop) {
    ASSERT_FALSE(out.error.ok());
    EXPECT_THAT(out.error.error().text, HasSubstr("sql: no answer from the server within 1s"));
    EXPECT_GE(out.elapsed, 1s);
    EXPECT_LT(out.elapsed, 3s);
  }
  ASSERT_FALSE(off_loop.error.ok());
  EXPECT_LT(off_loop.elapsed, 3s);
  EXPECT_EQ(db->Stats().open, 0);  // every connection that was cut short is gone

  std::vector<std::function<void()>> again;
  int ok = 0;
  for (int i = 0; i < kCalls; ++i) {
    again.push_back([&, i] {
      auto r = db->Query("SELECT ?", {i});
      if (r.ok() && *r->rows[0][0] == std::to_string(i)) ++ok;
    });
  }
  testing::RunOnLoop(std::move(again));
  EXPECT_EQ(ok, kCalls);
  EXPECT_TRUE(db->Query("SELECT 1").ok());
}

TEST_F(SqlPrivateStack, ABurstOnTwoThreadsStaysWithinTheCapAndTheRestTimeOut) {
  auto watcher_db = Open({});
  ASSERT_TRUE(watcher_db.ok()) << watcher_db.error().text;
  auto connected = [&] {
    auto r = watcher_db->Query("SHOW STATUS LIKE 'Threads_connected'");
    return r.ok() && !r->empty() ? std::stoi(*r->rows[0][1]) : -1;
  };
  // Connections of earlier tests may take the server a moment to let go.
  for (int i = 0; i < 500 && connected() != 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(connected(), 1);  // the watcher's own
  sql::Options o;
  o.max_open_conns = 4;  // two per I/O thread
  o.pool_timeout = 300ms;
  auto db = Open(o);
  ASSERT_TRUE(db.ok()) << db.error().text;

  std::atomic<bool> done{false};
  std::atomic<int> peak{0};
  std::thread watcher([&] {
    while (!done) {
      peak = std::max(peak.load(), connected());
      std::this_thread::sleep_for(5ms);
    }
  });

  constexpr int kPerThread = 12;
  std::atomic<int> served{0};
  std::vector<std::string> errors[2];
  std::vector<std::thread> loops;
  for (int t = 0; t < 2; ++t) {
    loops.emplace_back([&, t] {
      std::vector<std::function<void()>> bodies;
      for (int i = 0; i < kPerThread; ++i) {
        bodies.push_back([&, t] {
          auto r = db->Query("SELECT SLEEP(0.5)");
          if (r.ok()) {
            ++served;
          } else {
            errors[t].push_back(r.error().text);
          }
        });
      }
      testing::RunOnLoop(std::move(bodies), t, 2);
    });
  }
  for (auto& l : loops) l.join();
  done = true;
  watcher.join();

  EXPECT_EQ(served, 4);
  for (const auto& errs : errors) {
    EXPECT_EQ(errs.size(), static_cast<size_t>(kPerThread - 2));
    for (const auto& e : errs) {
      EXPECT_EQ(e, "sql: no free connection within 300ms (2 of 2 in use on this I/O thread)");
    }
  }
  // The cap's four and the watcher's own.
  EXPECT_EQ(peak, 4 + 1);
  EXPECT_EQ(db->Stats().open, 4);
}

}  // namespace
}  // namespace varnholt
