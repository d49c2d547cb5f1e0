/*
 * Exercises the bounded output queue whose own thread hands entries to a write function, with a
 * fake reader standing in for the file descriptors. Two tests hold the reader shut so the queue
 * fills, then open it and compare what arrived with what Push accepted and Dropped counted. The
 * last lets four threads push at once and checks the result after the queue is destroyed. Reader
 * state is shared with the writing thread, so it is touched under a mutex.
 */
#include "platform/log/output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varnholt::log {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// A reader that stops reading until Open(): writes block, then land in `got` by stream.
class GatedReader {
 public:
  OutputQueue::WriteFn Fn() {
    return [this](int fd, std::string_view data) {
      std::unique_lock lk(mu_);
      // Counted before the wait, so a nonzero Calls() shows that a write has arrived even while it
      // is still blocked. The wait releases mu_, which lets Calls(), On() and Open() run
      // meanwhile.
      ++calls_;
      cv_.wait(lk, [&] { return open_; });
      got_.push_back({fd, std::string(data)});
    };
  }
  void Open() {
    std::lock_guard lk(mu_);
    // Stays true from here on, so later writes pass without blocking.
    open_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> On(int fd) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [f, d] : got_)
      if (f == fd) out.push_back(d);
    return out;
  }
  int Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int calls_ = 0;
  std::vector<std::pair<int, std::string>> got_;
};

std::string Line(int i) { return "entry " + std::to_string(i) + "\n"; }

TEST(OutputQueueTest, StalledReaderDropsPastTheBoundThenReportsOnceCaughtUp) {
  GatedReader reader;
  OutputQueue q(1000, reader.Fn());  // room for about a dozen entries of ~8 bytes + overhead
  ASSERT_TRUE(q.Push(1, Line(0)));
  while (reader.Calls() == 0) std::this_thread::sleep_for(1ms);  // the writer now blocks
  // Starts at 1 for Line(0), so that 200 - accepted is the number of refused pushes.
  int accepted = 1;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i < 200; ++i) accepted += q.Push(i % 2 == 0 ? 1 : 2, Line(i)) ? 1 : 0;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "Push waited for the reader";
  EXPECT_GT(accepted, 5);
  EXPECT_LT(accepted, 20);
  EXPECT_EQ(q.Dropped(), static_cast<uint64_t>(200 - accepted));
  // The blocked write keeps the queue from emptying, so Flush has to give up at its timeout.
  EXPECT_FALSE(q.Flush(50ms));

  reader.Open();
  ASSERT_TRUE(q.Flush(5s));
  // What was accepted comes out whole and in order on its stream, then one report per stream
  // with that stream's losses.
  uint64_t reported = 0;
  for (int fd : {1, 2}) {
    std::vector<std::string> got = reader.On(fd);
    ASSERT_GE(got.size(), 2u);
    int last = -1;
    // Stops before the last element, which is the loss report and not an entry.
    for (size_t i = 0; i + 1 < got.size(); ++i) {
      ASSERT_THAT(got[i], ::testing::MatchesRegex("entry [0-9]+\n"));
      int n = std::stoi(got[i].substr(6));
      // Gaps from dropped entries are fine, but numbers must rise: even ones on stream 1, odd ones
      // on stream 2.
      EXPECT_GT(n, last);
      EXPECT_EQ(n % 2 == 0 ? 1 : 2, fd);
      last = n;
    }
    EXPECT_THAT(got.back(), HasSubstr(" log output: "));
    EXPECT_THAT(got.back(), EndsWith(" lines dropped while the reader was not keeping up\n"));
    // Skips the 8 characters of "output: "; stoull then stops at the space after the count.
    reported += std::stoull(got.back().substr(got.back().find("output: ") + 8));
  }
  EXPECT_EQ(reported, q.Dropped());

  // Caught up: new entries pass again and the losses are not reported twice.
  EXPECT_TRUE(q.Push(1, "after\n"));
  ASSERT_TRUE(q.Flush(5s));
  EXPECT_EQ(reader.On(1).back(), "after\n");
}

TEST(OutputQueueTest, AlwaysPassesTheBound) {
  GatedReader reader;
  OutputQueue q(100, reader.Fn());
  EXPECT_TRUE(q.Push(2, std::string(20, 'a') + "\n"));
  // Two 21-byte entries would fit in 100 by text alone; the refusal shows that per-entry overhead
  // counts too.
  EXPECT_FALSE(q.Push(2, std::string(20, 'b') + "\n"));
  EXPECT_TRUE(q.Push(2, "fatal\n", /*always=*/true));
  reader.Open();
  ASSERT_TRUE(q.Flush(5s));
  std::vector<std::string> got = reader.On(2);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], "fatal\n");
  EXPECT_THAT(got[2],
              EndsWith(" log output: 1 lines dropped while the reader was not keeping up\n"));
}

TEST(OutputQueueTest, ConcurrentWritersKeepEachEntryWholeAndInOrder) {
  // Declared outside the block so that both outlive the queue, which still writes to them in its
  // destructor.
  std::mutex mu;
  std::vector<std::string> got;
  {
    // 16 MiB is far more than 2000 short entries need, so no push may be refused.
    OutputQueue q(size_t{1} << 24, [&](int, std::string_view d) {
      std::lock_guard lk(mu);
      got.emplace_back(d);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&q, t] {
        for (int i = 0; i < 500; ++i)
          ASSERT_TRUE(q.Push(1, "t" + std::to_string(t) + " " + std::to_string(i) + "\n"));
      });
    }
    for (auto& th : threads) th.join();
  }  // the destructor writes what is left
  ASSERT_EQ(got.size(), 2000u);
  // Next number expected from each thread. Threads may interleave, but "t2 17" must come directly
  // after "t2 16" among the entries of thread 2.
  int next[4] = {0, 0, 0, 0};
  for (const std::string& e : got) {
    int t = e[1] - '0';
    ASSERT_EQ(e, "t" + std::to_string(t) + " " + std::to_string(next[t]) + "\n");
    ++next[t];
  }
}

}  // namespace
}  // namespace varnholt::log
