/*
 * Tests the logs library from its parts up to the whole line: time text, level names, the
 * qualified function name, then the layout that joins them. The small functions in varnholt::data
 * return their own source location, which gives the name tests known callers. Instances of mylog
 * get their sink and clock directly, while the last test has to redirect the process-wide logger
 * and reset it.
 */
#include "lib/logs/logs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/unit/log/log_test_util.h"

namespace varnholt::data {
// Stand-ins for callers in a package.
SourceLocation AuchCodeParser(std::string_view, int) { return SourceLocation::current(); }
struct AppStore {
  SourceLocation Verify() const { return SourceLocation::current(); }
};
inline SourceLocation GenTokenWhere() {
  // current() is evaluated inside the lambda, so the location names the lambda, which
  // QualifiedFunction reports as func1 of the enclosing function.
  return [] { return SourceLocation::current(); }();
}
}  // namespace varnholt::data

namespace varnholt::logs {
namespace {

using ::testing::MatchesRegex;

// 26 is the length of a time with all six fraction digits, such as 2024/05/01 20:34:56.123456, so
// shorter times are padded and the level column stays aligned.
std::string Pad26(std::string s) {
  s.resize(26, ' ');
  return s;
}

class LogsTest : public log::testing::ZoneFixture {
 protected:
  log::testing::Capture capture_;
};

// Digits past the microsecond are cut, not rounded: 123456789 ns gives .123456. Trailing zeros go
// too, and the point goes with them when nothing is left.
TEST_F(LogsTest, TimeTextTrimsTheFraction) {
  const std::pair<int64_t, std::string> cases[] = {
      {0, "2024/05/01 20:34:56"},
      {500'000'000, "2024/05/01 20:34:56.5"},
      {120'000'000, "2024/05/01 20:34:56.12"},
      {123'456'789, "2024/05/01 20:34:56.123456"},
      {999, "2024/05/01 20:34:56"},  // below a microsecond
  };
  for (const auto& [nanos, want] : cases) {
    EXPECT_EQ(TimeText(log::testing::At(nanos)), want) << nanos;
  }
}

TEST(LevelStringTest, NamesAndUnknown) {
  const std::pair<int, std::string> cases[] = {
      {0, "ERR"}, {1, "WRN"}, {2, "INF"}, {3, "DBG"}, {4, "TRC"}, {5, "unknown"}, {-1, "unknown"}};
  for (const auto& [level, want] : cases) EXPECT_EQ(getLevelString(level), want);
}

// The path part comes from the directory of the source file, not from the namespace, so
// varnholt::data does not appear in it.
TEST(QualifiedFunctionTest, PackagePathAndName) {
  EXPECT_EQ(QualifiedFunction(data::AuchCodeParser("", 0)),
            "varnholt/tests/unit/logs.AuchCodeParser");
  EXPECT_EQ(QualifiedFunction(data::AppStore().Verify()),
            "varnholt/tests/unit/logs.AppStore.Verify");
  EXPECT_EQ(QualifiedFunction(data::GenTokenWhere()),
            "varnholt/tests/unit/logs.GenTokenWhere.func1");
}

TEST_F(LogsTest, LineLayout) {
  struct Case {
    int64_t nanos;
    std::string prefix;
    int level;
    std::string time_field;
    std::string level_field;
  };
  const Case cases[] = {
      {.nanos = 500'000'000,
       .prefix = "",
       .level = 2,
       .time_field = "2024/05/01 20:34:56.5",
       .level_field = "[INF]"},
      {.nanos = 0,
       .prefix = "",
       .level = 0,
       .time_field = "2024/05/01 20:34:56",
       .level_field = "[ERR]"},
      {.nanos = 123'456'000,
       .prefix = "pre|",
       .level = 1,
       .time_field = "2024/05/01 20:34:56.123456",
       .level_field = "[WRN]"},
  };
  for (const Case& c : cases) {
    capture_.entries.clear();
    mylog m(2, c.prefix, false, capture_.Sink(), [&] { return log::testing::At(c.nanos); });
    // The location lies inside AuchCodeParser, so the expected line number is that function's and
    // not this one's.
    auto where = data::AuchCodeParser("", 0);
    m.write(c.level, "参数 ok", where);
    ASSERT_EQ(capture_.entries.size(), 1u);
    EXPECT_EQ(capture_.entries[0], c.prefix + Pad26(c.time_field) + " " + c.level_field +
                                       " varnholt/tests/unit/logs.AuchCodeParser(" +
                                       std::to_string(where.line()) + "): 参数 ok\n");
  }
  // Above the logger's level nothing is written.
  mylog m(2, "", false, capture_.Sink(), {});
  capture_.entries.clear();
  m.write(3, "x", data::AuchCodeParser("", 0));
  EXPECT_TRUE(capture_.entries.empty());
}

TEST_F(LogsTest, ProcessWideLoggerWritesErrorAndInfoButNeverDebug) {
  SetOutputForTest(capture_.Sink(), [] { return log::testing::At(); });
  // A space goes between neighbours only when neither is text: 1 and 2 are separated, while "k"
  // and 1 are joined, as are "err" and the error below.
  Info("parsed ", "k", 1, 2);
  // Must stay directly under the Info call, since the expected line number is derived from this
  // position.
  const int info_line = __LINE__ - 1;
  Debug("never");
  Error("err", varnholt::Error("boom"));
  // Comes before the assertions because a failing ASSERT returns at once, and the fixture's
  // TearDown does not reset this output.
  SetOutputForTest({}, {});
  ASSERT_EQ(capture_.entries.size(), 2u);
  EXPECT_EQ(
      capture_.entries[0],
      Pad26("2024/05/01 20:34:56") +
          " [INF] "
          "varnholt/tests/unit/logs.LogsTest_ProcessWideLoggerWritesErrorAndInfoButNeverDebug_"
          "Test.TestBody(" +
          std::to_string(info_line) + "): parsed k1 2\n");
  EXPECT_THAT(capture_.entries[1], MatchesRegex(".*\\[ERR\\] .*\\([0-9]+\\): errboom\n"));
}

}  // namespace
}  // namespace varnholt::logs
