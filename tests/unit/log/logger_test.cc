/*
 * Checks what Logger writes by giving it a capturing sink and a fixed clock. The fixture's Make
 * sets both on whichever preset a test picks, so each entry arrives as one string in
 * capture_.entries and can be compared with literal text. The clock adds offset_ on every call,
 * which lets a test step into the next second without waiting. Expected local times are in the
 * UTC+8 zone that ZoneFixture sets, unless a test switches zones before it logs. Duration text,
 * the caller annotation and the fatal exit need no fixture.
 */
#include "platform/log/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <algorithm>

#include "tests/unit/log/log_test_util.h"

namespace varnholt::log {
namespace {

using testing::At;
using testing::Capture;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class LoggerTest : public testing::ZoneFixture {
 protected:
  // Both lambdas point into the fixture, so a logger made here must not outlive the test. nanos is
  // fixed per logger, but offset_ is read at each call, so changing it also moves the clock of
  // loggers already made.
  std::unique_ptr<Logger> Make(Options o, int64_t nanos = 123'000'000) {
    o.sink = capture_.Sink();
    o.clock = [this, nanos] { return At(nanos) + offset_; };
    return std::make_unique<Logger>(std::move(o));
  }
  Capture capture_;
  std::chrono::nanoseconds offset_{0};
};

// Holds this source's last directory and file name as literal text, so moving or renaming the file
// means changing it here.
std::string Caller(const SourceLocation& where) {
  return "log/logger_test.cc:" + std::to_string(where.line());
}

TEST_F(LoggerTest, EntryLayoutOfBothPresets) {
  const std::vector<LogField> fields = {String("k", "v\"q"), Int("n", -3),
                                        Duration("d", std::chrono::milliseconds(1500))};
  struct Case {
    const char* name;
    Options options;
    Level level;
    std::vector<LogField> fields;
    // "@" stands for the caller annotation; ts is the nearest double of the epoch seconds.
    std::string first_line;
  };
  // Near 1714566896 neighbouring doubles are about 2.4e-7 apart, so .123 has no exact form and
  // prints as .1230001. The same 1500 ms duration is the text "1.5s" in development and the number
  // 1.5, in seconds, in production.
  const Case cases[] = {
      {.name = "dev info",
       .options = Logger::DevelopmentPreset(),
       .level = Level::kInfo,
       .fields = {},
       .first_line = "2024-05-01T20:34:56.123+0800\tINFO\t@\thello"},
      {.name = "dev debug with fields",
       .options = Logger::DevelopmentPreset(),
       .level = Level::kDebug,
       .fields = fields,
       .first_line =
           "2024-05-01T20:34:56.123+0800\tDEBUG\t@\thello\t{\"k\": \"v\\\"q\", \"n\": -3, \"d\": "
           "\"1.5s\"}"},
      {.name = "prod info",
       .options = Logger::ProductionPreset(),
       .level = Level::kInfo,
       .fields = {},
       .first_line =
           "{\"level\":\"info\",\"ts\":1714566896.1230001,\"caller\":\"@\",\"msg\":\"hello\"}"},
      {.name = "prod warn with fields",
       .options = Logger::ProductionPreset(),
       .level = Level::kWarn,
       .fields = fields,
       .first_line =
           "{\"level\":\"warn\",\"ts\":1714566896.1230001,\"caller\":\"@\",\"msg\":\"hello\","
           "\"k\":\"v\\\"q\",\"n\":-3,\"d\":1.5}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.entries.clear();
    auto logger = Make(c.options);
    // Taken once and passed in explicitly, so the logged line number and the expected one come
    // from the same object.
    auto where = SourceLocation::current();
    logger->Log(c.level, "hello", c.fields, where);
    ASSERT_EQ(capture_.entries.size(), 1u);
    std::string want = c.first_line;
    // Only the first "@" is replaced, which works because the caller stands before the message and
    // the fields in both layouts.
    want.replace(want.find('@'), 1, Caller(where));
    EXPECT_EQ(capture_.entries[0], want + "\n");
  }
}

// A zero offset prints as Z, not +0000, and 5 ms is padded to .005.
TEST_F(LoggerTest, UtcOffsetIsWrittenAsZ) {
  SetZone("UTC0");
  auto logger = Make(Logger::DevelopmentPreset(), 5'000'000);
  logger->Info("x");
  ASSERT_EQ(capture_.entries.size(), 1u);
  EXPECT_THAT(capture_.entries[0], StartsWith("2024-05-01T12:34:56.005Z\tINFO\t"));
}

TEST_F(LoggerTest, LowestLevelAndStackTraces) {
  // Development: debug written, stack trace on the lines after the entry from warn up.
  auto dev = Make(Logger::DevelopmentPreset());
  dev->Debug("d");
  dev->Info("i");
  dev->Warn("w");
  ASSERT_EQ(capture_.entries.size(), 3u);
  EXPECT_EQ(std::count(capture_.entries[1].begin(), capture_.entries[1].end(), '\n'), 1);
  // The trace belongs to the same entry as the message, so it shows up as extra line breaks and
  // not as a fourth entry.
  EXPECT_GT(std::count(capture_.entries[2].begin(), capture_.entries[2].end(), '\n'), 1);
  EXPECT_THAT(capture_.entries[2], HasSubstr("\tw\n"));

  // Production: debug dropped, stack trace key only from error up.
  capture_.entries.clear();
  auto prod = Make(Logger::ProductionPreset());
  prod->Debug("d");
  prod->Warn("w");
  prod->Error("e");
  ASSERT_EQ(capture_.entries.size(), 2u);
  EXPECT_THAT(capture_.entries[0], Not(HasSubstr("stacktrace")));
  EXPECT_THAT(capture_.entries[1], HasSubstr("\"msg\":\"e\",\"stacktrace\":\""));
  // The trace's own line breaks are escaped inside the JSON string, which leaves just the one that
  // ends the entry.
  EXPECT_EQ(std::count(capture_.entries[1].begin(), capture_.entries[1].end(), '\n'), 1);
}

TEST_F(LoggerTest, JsonEscapesMessages) {
  auto prod = Make(Logger::ProductionPreset());
  prod->Info(std::string("a\"b\\c\nd\te\x01 中 \xff"));
  ASSERT_EQ(capture_.entries.size(), 1u);
  EXPECT_THAT(capture_.entries[0], HasSubstr("\"msg\":\"a\\\"b\\\\c\\nd\\te\\u0001 中 \\ufffd\"}"));
}

TEST_F(LoggerTest, ProductionSamplesPerSecondLevelAndMessage) {
  auto prod = Make(Logger::ProductionPreset());
  for (int i = 0; i < 250; ++i) prod->Info("same");
  EXPECT_EQ(capture_.entries.size(), 101u);  // the first 100 and the 200th

  // Another message and another level count on their own.
  capture_.entries.clear();
  for (int i = 0; i < 150; ++i) prod->Info("other");
  for (int i = 0; i < 150; ++i) prod->Warn("same");
  // 100 of each: a counter shared by both would have let through fewer.
  EXPECT_EQ(capture_.entries.size(), 200u);

  // A new second starts over.
  capture_.entries.clear();
  // Moves the clock of the existing logger. Had the count of 250 carried over, these calls would
  // be numbers 251 to 350 and only the 300th would be written.
  offset_ = std::chrono::seconds(1);
  for (int i = 0; i < 100; ++i) prod->Info("same");
  EXPECT_EQ(capture_.entries.size(), 100u);

  // Development never samples.
  capture_.entries.clear();
  auto dev = Make(Logger::DevelopmentPreset());
  for (int i = 0; i < 250; ++i) dev->Info("same");
  EXPECT_EQ(capture_.entries.size(), 250u);
}

TEST(DurationTextTest, GoesLikeDurationsArePrintedElsewhere) {
  using namespace std::chrono;
  // Below a second a single unit with a fraction is used; from a minute up the smaller units stay
  // even when zero, as in 2h0m0s. The sign goes in front of the whole text.
  const std::pair<nanoseconds, std::string> cases[] = {
      {nanoseconds(0), "0s"},       {nanoseconds(5), "5ns"},       {nanoseconds(1500), "1.5µs"},
      {milliseconds(250), "250ms"}, {microseconds(1500), "1.5ms"}, {milliseconds(1500), "1.5s"},
      {seconds(90), "1m30s"},       {hours(2), "2h0m0s"},          {milliseconds(-1500), "-1.5s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(DurationText(d), want) << d.count();
}

TEST(CallerAnnotationTest, LastDirectoryFileAndLine) {
  // 19 is the length of "log/logger_test.cc:", so the comparison stops before the line number.
  EXPECT_EQ(CallerAnnotation(SourceLocation::current()).substr(0, 19), "log/logger_test.cc:");
}

// The statement runs in a child process whose stderr is matched against the pattern, so the logger
// keeps its preset sink: entries captured in the child's memory would never reach this process.
TEST(LoggerDeathTest, FatalWritesThenExitsWithOne) {
  EXPECT_EXIT(
      {
        Logger logger(Logger::ProductionPreset());
        logger.Fatal("100% down");
      },
      ::testing::ExitedWithCode(1), "\"level\":\"fatal\".*\"msg\":\"100% down\"");
}

}  // namespace
}  // namespace varnholt::log
