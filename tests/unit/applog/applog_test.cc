/*
 * Checks the complete lines that the applog calls write, including the caller's file and line. The
 * fixture captures the output and fixes the clock, so entries can be compared as plain text.
 */
#include "lib/applog/applog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/unit/log/log_test_util.h"

namespace varnholt::applog {
namespace {

using ::testing::HasSubstr;

class ApplogTest : public log::testing::ZoneFixture {
 protected:
  void SetUp() override {
    ZoneFixture::SetUp();
    // The 7'000'000 of the fixed time shows up as the .007 in Line.
    Logger().SetOutputForTest(capture_.Sink(), [] { return log::testing::At(7'000'000); });
  }
  void TearDown() override {
    Logger().SetOutputForTest({}, {});
    ZoneFixture::TearDown();
  }
  std::string Line(const char* level, int line, const std::string& msg) {
    return "2024-05-01 20:34:56.007\t" + std::string(level) +
           "\tapplog/applog_test.cc:" + std::to_string(line) + "\t" + msg + "\n";
  }
  log::testing::Capture capture_;
};

TEST_F(ApplogTest, OperationsAndTheirMessages) {
  // Each __LINE__ - 1 below means the call directly above it, so nothing may be put between the
  // two.
  Info("openid ", "ABC", " uid ", 7, 8);
  const int info_line = __LINE__ - 1;
  Warn("err", Error("connection refused"));
  const int warn_line = __LINE__ - 1;
  Infof("order %v paid %d beans", "2024X", 15);
  const int infof_line = __LINE__ - 1;
  Debugf("100% %d literal");
  const int debugf_line = __LINE__ - 1;
  const std::vector<std::string> want = {
      Line("INFO", info_line, "openid ABC uid 7 8"),
      Line("WARN", warn_line, "errconnection refused"),
      Line("INFO", infof_line, "order 2024X paid 15 beans"),
      Line("DEBUG", debugf_line, "100% %d literal"),
  };
  EXPECT_EQ(capture_.entries, want);
}

// One newline ends the message line itself; more than one means that a stack trace follows it.
TEST_F(ApplogTest, StackTraceOnlyFromErrorUp) {
  Logger().Error("bad");
  ASSERT_EQ(capture_.entries.size(), 1u);
  EXPECT_THAT(capture_.entries[0], HasSubstr("\tERROR\t"));
  EXPECT_GT(std::count(capture_.entries[0].begin(), capture_.entries[0].end(), '\n'), 1);
}

}  // namespace
}  // namespace varnholt::applog
