/*
 * Checks the program logger's two output forms, its message templates and its fatal exit. InitLog
 * picks the form from the mode and at once writes a line naming that mode, so each captured log
 * starts with one entry the test did not ask for. Output goes to a capturing sink under a fixed
 * clock, except in the death tests, which read the standard error of a child process.
 */
#include "pkg/xlog/xlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/unit/log/log_test_util.h"

namespace varnholt::xlog {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

class XlogTest : public log::testing::ZoneFixture {
 protected:
  log::testing::Capture capture_;
};

TEST_F(XlogTest, OnlyExactlyDebugSelectsTheDevelopmentPreset) {
  {
    Xlog x;
    ASSERT_TRUE(x.InitLog("debug", capture_.Sink(), [] { return log::testing::At(); }).ok());
    EXPECT_EQ(x.GetMode(), "debug");
    ASSERT_EQ(capture_.entries.size(), 1u);
    // The caller is inside the program logger, not the code that asked for it.
    EXPECT_THAT(capture_.entries[0],
                MatchesRegex("2024-05-01T20:34:56\\.000\\+0800\tINFO\txlog/xlog\\.cc:[0-9]+\t"
                             "info 运行类型 debug\n"));
  }
  for (const char* mode : {"release", "", "Debug"}) {
    SCOPED_TRACE(mode);
    // All modes write to the same capture, so the previous mode's entry has to go before the count
    // is checked.
    capture_.entries.clear();
    Xlog x;
    ASSERT_TRUE(x.InitLog(mode, capture_.Sink(), [] { return log::testing::At(); }).ok());
    ASSERT_EQ(capture_.entries.size(), 1u);
    // The timestamp 1714566896 is the same instant as 20:34:56 at +0800 above, written as Unix
    // seconds.
    EXPECT_THAT(capture_.entries[0],
                MatchesRegex("\\{\"level\":\"info\",\"ts\":1714566896,\"caller\":\"xlog/"
                             "xlog\\.cc:[0-9]+\",\"msg\":\"info 运行类型 " +
                             std::string(mode) + "\"\\}\n"));
  }
}

TEST_F(XlogTest, InfoFillsTheTemplate) {
  Xlog x;
  ASSERT_TRUE(x.InitLog("release", capture_.Sink(), [] { return log::testing::At(); }).ok());
  x.Info("关闭 %v mysql数据库", "mysql");
  x.Info("配置： %+v", text::Record({{"port", 0}, {"brand", 1}}));
  // One entry from InitLog plus the two Info calls.
  ASSERT_EQ(capture_.entries.size(), 3u);
  EXPECT_THAT(capture_.entries[1], HasSubstr("\"msg\":\"关闭 mysql mysql数据库\"}"));
  EXPECT_THAT(capture_.entries[2], HasSubstr("\"msg\":\"配置： {port:0 brand:1}\"}"));
  EXPECT_THAT(capture_.entries[2], HasSubstr("\"caller\":\"xlog/xlog.cc:"));
}

TEST(XlogDeathTest, FatalWithoutArgumentsKeepsPercentSigns) {
  // With no arguments the text is not treated as a template, so "100% %v" must come out unchanged.
  EXPECT_EXIT(
      {
        Xlog x;
        (void)x.InitLog("debug");
        x.Fatal("wrapper failed: 100% %v");
      },
      ::testing::ExitedWithCode(1), "\tFATAL\txlog/xlog.cc:[0-9]+\twrapper failed: 100% %v");
}

TEST(XlogDeathTest, FatalBeforeInitLogStillWritesAndExits) {
  // Without InitLog the entry still has the JSON form, and the template is filled.
  EXPECT_EXIT({ Xlog().Fatal("early %d", 7); }, ::testing::ExitedWithCode(1),
              "\"level\":\"fatal\".*\"msg\":\"early 7\"");
}

}  // namespace
}  // namespace varnholt::xlog
