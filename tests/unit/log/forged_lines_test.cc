// Outside text never forges a line in a log: every sink escapes control characters in what it
// is given, and the masks keep identity values and tokens out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/applog/applog.h"
#include "lib/logs/logs.h"
#include "platform/log/logger.h"
#include "platform/log/plainlog.h"
#include "platform/log/redact.h"
#include "tests/unit/log/log_test_util.h"

namespace varnholt::log {
namespace {

using ::testing::HasSubstr;

// Payloads an attacker puts into a logged field.
const std::vector<std::string> kForged = {
    "a\nb",
    "x\n2024/05/01 20:34:56.5      [ERR] varnholt/internal/data.AppStore.Verify(1): forged",
    "x\r\n{\"level\":\"error\",\"ts\":1,\"caller\":\"a/b.cc:1\",\"msg\":\"forged\"}",
    "\x1b[2J\x1b[31mred\x1b[0m\x1b]0;title\x07",
    "cr\roverwrite",
    "c1 \xc2\x9b"
    "31m and lone \x9b"
    "31m and del \x7f",
    "line separator \xe2\x80\xa8"
    "forged and paragraph separator \xe2\x80\xa9"
    "forged",
};

// One line: no control character but its final line break and the text layout's tab
// separators, no C1 control, no U+2028 or U+2029.
void ExpectOneCleanLine(const std::string& entry) {
  ASSERT_FALSE(entry.empty());
  EXPECT_EQ(entry.back(), '\n') << entry;
  for (size_t i = 0; i + 1 < entry.size(); ++i) {
    auto c = static_cast<unsigned char>(entry[i]);
    EXPECT_FALSE((c < 0x20 && c != '\t') || c == 0x7f)
        << "byte " << int(c) << " at " << i << " of " << entry;
    if (c == 0xc2) {
      EXPECT_FALSE(static_cast<unsigned char>(entry[i + 1]) <= 0x9f) << entry;
    }
    EXPECT_FALSE(entry.compare(i, 3, "\xe2\x80\xa8") == 0 ||
                 entry.compare(i, 3, "\xe2\x80\xa9") == 0)
        << "line separator at " << i << " of " << entry;
    EXPECT_FALSE(c >= 0x80 && c <= 0x9f &&
                 (i == 0 || static_cast<unsigned char>(entry[i - 1]) < 0x80))
        << entry;
  }
}

// Points the process-wide sinks at the capture and puts them back whatever the test's outcome.
class ForgedLinesTest : public testing::ZoneFixture {
 protected:
  void TearDown() override {
    if (saved_) SetPlainOutput(std::move(*saved_));
    logs::SetOutputForTest({}, {});
    ZoneFixture::TearDown();
  }
  void CaptureProcessSinks(const Clock& clock) {
    saved_ = SetPlainOutput({capture_.Sink(), clock});
    logs::SetOutputForTest(capture_.Sink(), clock);
  }

  testing::Capture capture_;
  std::optional<PlainOutput> saved_;
};

TEST_F(ForgedLinesTest, EverySinkWritesOneEscapedLine) {
  auto clock = [] { return testing::At(500'000'000); };
  CaptureProcessSinks(clock);
  Options dev = Logger::DevelopmentPreset();
  dev.sink = capture_.Sink();
  dev.clock = clock;
  Logger development(dev);
  Options app = applog::MakeOptions();
  app.sink = capture_.Sink();
  app.clock = clock;
  Logger applog_like(app);
  Options prod = Logger::ProductionPreset();
  prod.sink = capture_.Sink();
  prod.clock = clock;
  Logger production(prod);

  for (const std::string& p : kForged) {
    SCOPED_TRACE(p);
    capture_.entries.clear();
    Plain("value " + p);
    Plain("value " + p + "\n");  // the message's own final break ends the line
    logs::Info("receipt:", p);
    logs::Error("订单ID:", p, " 验证失败苹果返回:", p);
    development.Info(p, {String("query", p)});
    applog_like.Info("verify" + p);
    production.Info(p, {String("query", p)});
    ASSERT_EQ(capture_.entries.size(), 7u);
    for (const std::string& e : capture_.entries) ExpectOneCleanLine(e);
  }
  // The escapes read as the source text would.
  capture_.entries.clear();
  Plain("a\nb\tc\x1b[0m\rd");
  logs::Info("a\nb");
  development.Info("a\nb");
  ASSERT_EQ(capture_.entries.size(), 3u);
  EXPECT_EQ(capture_.entries[0], "2024/05/01 20:34:56 a\\nb\\tc\\x1b[0m\\rd\n");
  EXPECT_THAT(capture_.entries[1], HasSubstr("): a\\nb\n"));
  EXPECT_THAT(capture_.entries[2], HasSubstr("\ta\\nb\n"));
}

// The failure record keeps its own line breaks; control characters inside a line are escaped.
TEST_F(ForgedLinesTest, MultiLineRecordKeepsOnlyItsOwnBreaks) {
  Options dev = Logger::DevelopmentPreset();
  dev.sink = capture_.Sink();
  Logger development(dev);
  development.LogWithoutStack(Level::kError, "head:\nGET / HTTP/1.1\r\nUser-Agent: x\x1b[2J\ttab");
  ASSERT_EQ(capture_.entries.size(), 1u);
  EXPECT_THAT(capture_.entries[0],
              HasSubstr("\thead:\nGET / HTTP/1.1\r\nUser-Agent: x\\x1b[2J\\ttab\n"));
}

TEST(Redact, MasksOfNumbersNamesAndTokens) {
  EXPECT_EQ(MaskIdentityNumber("110101199003071234"), "****1234");
  EXPECT_EQ(MaskIdentityNumber("1234"), "****");
  EXPECT_EQ(MaskIdentityNumber(""), "****");
  EXPECT_EQ(MaskName("王小明"), "王**");
  EXPECT_EQ(MaskName("B"), "B**");
  EXPECT_EQ(MaskName(""), "");
  EXPECT_EQ(MaskToken("9F2B2D950F2CE145E6D086C74ACD516F"), "9F2B****");
  EXPECT_EQ(MaskToken("abcd"), "****");
  EXPECT_EQ(MaskToken(""), "");
}

TEST(Redact, QueryValuesOfIdentityKeysAndTokens) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"platform=ios&user_name=%E7%8E%8B%E5%B0%8F%E6%98%8E&user_id_num=110101199003071234&x=1",
       "platform=ios&user_name=%E7%8E%8B**&user_id_num=****1234&x=1"},
      {"identityName=Bob+Smith&identityNumber=12345678&data=d",
       "identityName=B**&identityNumber=****5678&data=d"},
      {"token=9F2B2D950F2CE145E6D086C74ACD516F&userid=u", "token=9F2B****&userid=u"},
      {"TOKEN=9F2B2D950F2CE145E6D086C74ACD516F", "TOKEN=9F2B****"},      // keys without case
      {"%74oken=9F2B2D950F2CE145E6D086C74ACD516F", "%74oken=9F2B****"},  // keys decoded
      {"user_name=&token=", "user_name=&token="},                        // empty stays empty
      {"token", "token"},  // no value, nothing to hide
      {"", ""},
      {"a=1&&b=%zz&c", "a=1&&b=%zz&c"},  // everything else byte for byte
  };
  for (const auto& c : cases) EXPECT_EQ(MaskQuery(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace varnholt::log
