/*
 * Checks an order id of 24 digits: local time down to the second (14), milliseconds (3), process
 * number (3) and a sequence number (4). Most tests pass time, process id and a Sequence of their
 * own to Generate, which pins each field. The short form takes the number from the system, or from
 * an instance id if one is set, and draws from a sequence shared by the whole process. That
 * sequence is not reset between tests, so the exact values expected from it hold for a single test
 * only.
 */
#include "pkg/orderid/orderid.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/restore.h"

namespace varnholt::orderid {
namespace {

using namespace std::chrono;

// Runs the test in a fixed zone and restores the process's zone afterwards.
class OrderIdTest : public ::testing::Test {
 protected:
  void SetUp() override { UseZone("UTC0"); }
  void TearDown() override { zone_.reset(); }
  void UseZone(const char* tz) {
    zone_.reset();
    zone_.emplace(tz);
  }

  std::optional<testing::ScopedZone> zone_;
};

// 2023-12-31 23:59:59 UTC.
const system_clock::time_point kEndOf2023 = system_clock::time_point(seconds(1704067199));

TEST_F(OrderIdTest, FieldsInOrder) {
  Sequence seq;
  std::string id = Generate(kEndOf2023 + milliseconds(7), 12345, seq);
  EXPECT_EQ(id,
            "20231231235959"
            "007"
            "345"
            "0001");
  EXPECT_EQ(id.size(), 24u);
}

TEST_F(OrderIdTest, PaddingOfMillisecondAndPid) {
  Sequence seq;
  EXPECT_EQ(Generate(kEndOf2023 + milliseconds(5), 7, seq).substr(14, 6), "005007");
  // Milliseconds are cut and not rounded: 999999 µs gives 999, which keeps the field at three
  // digits.
  EXPECT_EQ(Generate(kEndOf2023 + microseconds(999999), 45678, seq).substr(14, 6), "999678");
  EXPECT_EQ(Generate(kEndOf2023, 1000, seq).substr(14, 6), "000000");
}

TEST_F(OrderIdTest, LocalZone) {
  Sequence seq;
  // POSIX zone strings count westwards, so CST-8 is eight hours ahead of UTC and the id moves into
  // 2024; EST5 is five hours behind.
  UseZone("CST-8");
  EXPECT_EQ(Generate(kEndOf2023 + milliseconds(7), 1, seq).substr(0, 17), "20240101075959007");
  UseZone("EST5");
  EXPECT_EQ(Generate(kEndOf2023, 1, seq).substr(0, 14), "20231231185959");
}

TEST_F(OrderIdTest, SameMillisecondDiffersInSequenceOnly) {
  Sequence seq;
  auto t = kEndOf2023 + milliseconds(123);
  std::string a = Generate(t, 42, seq), b = Generate(t, 42, seq);
  EXPECT_EQ(a.substr(0, 20), b.substr(0, 20));
  EXPECT_EQ(a.substr(20), "0001");
  EXPECT_EQ(b.substr(20), "0002");
}

TEST(Sequence, CyclesThroughTenThousandValues) {
  Sequence seq;
  EXPECT_EQ(seq.Next(), 1);
  for (int64_t want = 2; want <= 9999; ++want) ASSERT_EQ(seq.Next(), want);
  // The sequence is taken modulo 10000 to fit four digits, so 0 comes last in a cycle and not
  // first.
  EXPECT_EQ(seq.Next(), 0);  // the 10000th draw
  EXPECT_EQ(seq.Next(), 1);
}

TEST(Sequence, ConcurrentDrawsNeverRepeatWithinACycle) {
  Sequence seq;
  // 8 * 1250 = 10000 draws are exactly one cycle, so each value from 0 to 9999 must turn up once.
  constexpr int kThreads = 8, kEach = 1250;
  std::vector<std::vector<int64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < drawn.size(); ++t) {
    threads.emplace_back([&, t] {
      // Each thread appends to its own inner vector, and the outer one is sized beforehand, so no
      // lock is needed.
      for (int i = 0; i < kEach; ++i) drawn[t].push_back(seq.Next());
    });
  }
  for (auto& th : threads) th.join();
  std::set<int64_t> all;
  for (const auto& d : drawn) all.insert(d.begin(), d.end());
  // The set drops duplicates; a full size means no value was drawn twice.
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
  EXPECT_EQ(*all.begin(), 0);
  EXPECT_EQ(*all.rbegin(), 9999);
}

TEST(ProcessWide, FirstDrawIsOneAndPidIsReadFromTheSystem) {
  // The only test in this binary that draws from the process-wide sequence.
  auto now = system_clock::now();
  std::string a = Generate(now), b = Generate(now);
  EXPECT_EQ(a.substr(20), "0001");
  EXPECT_EQ(b.substr(20), "0002");
  EXPECT_EQ(a.substr(17, 3), sup(getpid() % 1000, 3));

  // An instance id takes the place of the process id, keeping the number's length; cleared,
  // the process id is back.
  testing::PutBack instance_back([saved = InstanceId()] { SetInstanceId(saved); });
  SetInstanceId(7);
  std::string c = Generate(now);
  EXPECT_EQ(c.size(), 24u);
  EXPECT_EQ(c.substr(17, 3), "007");
  // The sequence runs on: changing the instance id does not restart it.
  EXPECT_EQ(c.substr(20), "0003");
  SetInstanceId(-1);
  EXPECT_EQ(Generate(now).substr(17, 3), sup(getpid() % 1000, 3));
}

TEST(Sup, PadsButNeverCuts) {
  EXPECT_EQ(sup(5, 3), "005");
  EXPECT_EQ(sup(0, 4), "0000");
  EXPECT_EQ(sup(42, 2), "42");
  // The width is a minimum, so a number that must fit its field has to be reduced before the call,
  // as with the process id modulo 1000 above.
  EXPECT_EQ(sup(12345, 3), "12345");
}

}  // namespace
}  // namespace varnholt::orderid
