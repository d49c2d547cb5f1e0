// Opening the "Data" envelope: transport substitution, the form rules of the payload, and the
// two refusals that leave the caller's map untouched.
#include "internal/data/authcode_parser.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "lib/logs/logs.h"
#include "lib/utils/codec.h"
#include "lib/utils/utils.h"

namespace varnholt::data {
namespace {

constexpr std::string_view kAppkey = "0aB1cD2eF3aB4cD5eF6aB7cD8eF9aB0c";
constexpr int64_t kEncodedAt = 1700000000;  // fixed, so the envelopes are the same every run

// The app id stands on both sides of the app key, and 1001 has to match the app_id entry in the
// maps passed to the parser.
std::string Key() { return "1001" + std::string(kAppkey) + "1001"; }

std::string Envelope(std::string_view payload, std::string_view key = Key()) {
  return utils::AuthcodeAt(kEncodedAt, payload, true, key);
}

// What a client sends in the header: "/" as "-" and "+" as ",".
std::string Transported(std::string s) {
  // Standard base64 uses neither "-" nor ",", so the swap can be undone without ambiguity.
  for (char& c : s) {
    if (c == '/') c = '-';
    if (c == '+') c = ',';
  }
  return s;
}

class AuchCodeParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs::SetOutputForTest(
        [this](std::string_view line) {
          std::lock_guard<std::mutex> lock(mu_);
          lines_.emplace_back(line);
        },
        {});
  }
  // The sink captures this fixture, so it is taken out before mu_ and lines_ are destroyed.
  void TearDown() override { logs::SetOutputForTest({}, {}); }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(AuchCodeParserTest, PayloadTable) {
  struct Case {
    std::string payload;
    std::string error;  // "" for success
    ParamMap want;      // the map afterwards
  };
  const ParamMap start{{"app_id", "1001"}, {"orderid", "from-header"}};
  // A payload key replaces an entry already in the map, but the first of two equal payload keys
  // wins: orderid=1&orderid=2 gives "1". Empty pairs are dropped, a key without "=" gets an empty
  // value, and a lone pair such as orderid=123 is refused.
  const std::vector<Case> cases = {
      {"orderid=123&receipt=abc", "", {{"app_id", "1001"}, {"orderid", "123"}, {"receipt", "abc"}}},
      {"orderid=123", "参数解析失败!", start},
      {"orderid=1&orderid=2&x=", "", {{"app_id", "1001"}, {"orderid", "1"}, {"x", ""}}},
      {"&&receipt=a+b%2Bc&flag",
       "",
       {{"app_id", "1001"}, {"orderid", "from-header"}, {"receipt", "a b+c"}, {"flag", ""}}},
      {"app_id=7&k%3D=v%26w", "", {{"app_id", "7"}, {"orderid", "from-header"}, {"k=", "v&w"}}},
      {"a=1;b=2&c=3", "参数解析转换失败!", start},
      {"a=%zz&b=1", "参数解析转换失败!", start},
      {"a=1&b=%4", "参数解析转换失败!", start},
      {"%zz=1&b=1", "参数解析转换失败!", start},
  };
  for (const auto& c : cases) {
    ParamMap m = start;
    Status err = AuchCodeParser(Envelope(c.payload), m, kAppkey);
    if (c.error.empty()) {
      EXPECT_TRUE(err.ok()) << c.payload << ": " << err.error().text;
    } else {
      ASSERT_FALSE(err.ok()) << c.payload;
      EXPECT_EQ(err.error().text, c.error) << c.payload;
    }
    EXPECT_EQ(m, c.want) << c.payload;
  }
}

TEST_F(AuchCodeParserTest, TransportSubstitutionDecodesLikeTheStandardAlphabet) {
  // Long enough that its base64 body carries both "/" and "+".
  std::string receipt(300, 'r');
  for (size_t i = 0; i < receipt.size(); ++i) receipt[i] = static_cast<char>('a' + i * 7 % 26);
  std::string payload = "orderid=9&receipt=" + receipt;
  std::string standard = Envelope(payload);
  // Starting at offset 10 passes over the ten-character prefix, so a match comes from the base64
  // body. Without both characters the substitution would go untested.
  ASSERT_NE(standard.find('/', 10), std::string::npos);
  ASSERT_NE(standard.find('+', 10), std::string::npos);

  for (const std::string& header : {standard, Transported(standard)}) {
    ParamMap m{{"app_id", "1001"}};
    ASSERT_TRUE(AuchCodeParser(header, m, kAppkey).ok());
    EXPECT_EQ(m["orderid"], "9");
    EXPECT_EQ(m["receipt"], receipt);
  }
}

TEST_F(AuchCodeParserTest, UndecodableEnvelopesAreRefusedAndChangeNothing) {
  const ParamMap start{{"app_id", "1001"}};
  // The four headers are one sealed under another key, one shorter than the prefix, one of exactly
  // ten characters with no body after it, and one cut off at 30.
  for (const std::string& header :
       {Envelope("orderid=1&receipt=r", "other-key"), std::string("short"),
        std::string("0123456789"), Envelope("orderid=1&receipt=r").substr(0, 30)}) {
    ParamMap m = start;
    Status err = AuchCodeParser(header, m, kAppkey);
    ASSERT_FALSE(err.ok()) << header;
    EXPECT_EQ(err.error().text, "参数解析失败!");
    EXPECT_EQ(m, start);
  }
  ParamMap m = start;
  // An empty header counts as success with nothing to add, unlike a short one.
  EXPECT_TRUE(AuchCodeParser("", m, kAppkey).ok());
  EXPECT_EQ(m, start);
}

// Debug lines are never written at the logger's fixed level; info and error lines are.
TEST_F(AuchCodeParserTest, WritesInfoAndErrorLines) {
  ParamMap m{{"app_id", "1001"}};
  ASSERT_TRUE(AuchCodeParser(Envelope("orderid=5&receipt=z"), m, kAppkey).ok());
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[INF] "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("AuchCodeParser("), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(": 解密后:orderid=5&receipt=z\n"), std::string::npos) << lines[0];

  lines_.clear();
  ASSERT_FALSE(AuchCodeParser(Envelope("a=1;b=2&c=3"), m, kAppkey).ok());
  lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(": 解密后:a=1;b=2&c=3\n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("[ERR] "), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(": 参数解析转换失败\n"), std::string::npos) << lines[1];

  lines_.clear();
  // A lone pair is refused before the decoded text is logged, so the error is the only line. The
  // bad semicolon above fails later, after the info line.
  ASSERT_FALSE(AuchCodeParser(Envelope("orderid=1"), m, kAppkey).ok());
  lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[ERR] "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(": 参数解析失败!\n"), std::string::npos) << lines[0];
}

TEST(PayloadForLog, ShowsTheReceiptOnlyInDebugMode) {
  const std::string md5 = utils::Md5Sum("MIIT+x/y");
  struct Case {
    std::string payload;
    http::RunMode mode;
    std::string want;
  } cases[] = {
      {"orderid=5&receipt=MIIT%2Bx%2Fy", http::RunMode::kDebug, "orderid=5&receipt=MIIT%2Bx%2Fy"},
      {"orderid=5&receipt=MIIT%2Bx%2Fy", http::RunMode::kRelease,
       "orderid=5&receipt=len-8-md5-" + md5},
      {"Receipt=MIIT%2Bx%2Fy&orderid=5", http::RunMode::kTest,
       "Receipt=len-8-md5-" + md5 + "&orderid=5"},
      {"orderid=5&receipt=", http::RunMode::kRelease,
       "orderid=5&receipt=len-0-md5-" + utils::Md5Sum("")},
      {"orderid=5&receipts=x&token=ABCDEFGH", http::RunMode::kRelease,
       "orderid=5&receipts=x&token=ABCD****"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(PayloadForLog(c.payload, c.mode), c.want);
  }
}

}  // namespace
}  // namespace varnholt::data
