// Access log and recovery: what they write and what the client gets.
#include "platform/http/middleware.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <vector>

#include "platform/http/router.h"
#include "tests/support/test_request.h"

namespace varnholt::http {
namespace {

// A logger writing JSON lines into `lines`, at a fixed time; stack traces from error level up
// when `error_stacks`, as the production preset attaches them.
class Captured {
 public:
  // With `error_stacks` false the threshold is fatal, so error entries carry no stack whatever the
  // middleware does. A test that checks for a missing stack has to pass true.
  explicit Captured(bool error_stacks = false) {
    log::Options o;
    o.encoding = log::Options::Encoding::kJson;
    o.stacktrace_level = error_stacks ? log::Level::kError : log::Level::kFatal;
    // The trailing newline is stripped so that each element of `lines_` is one entry Entry can
    // parse. The lambda holds `this`, so a Captured must stay where it was built.
    o.sink = [this](std::string_view e) {
      while (!e.empty() && e.back() == '\n') e.remove_suffix(1);
      lines_.emplace_back(e);
    };
    logger_ = std::make_unique<log::Logger>(o);
  }
  log::Logger& logger() { return *logger_; }
  const std::vector<std::string>& lines() const { return lines_; }
  // An index past the last entry throws from at(), so a missing log line fails the test instead of
  // reading out of range.
  boost::json::object Entry(size_t i) const { return boost::json::parse(lines_.at(i)).as_object(); }

 private:
  // Declared before `logger_` so that it is destroyed after it: the logger's sink appends here.
  std::vector<std::string> lines_;
  std::unique_ptr<log::Logger> logger_;
};

// Handed to AccessLog as its clock, which makes the time field a constant the tests can compare.
std::chrono::system_clock::time_point Fixed() {
  return std::chrono::system_clock::from_time_t(1704164645);  // 2024-01-02T03:04:05Z
}

TEST(AccessLog, OneInfoEntryWithTheFieldsInOrder) {
  Captured log;
  Router r;
  r.Use(AccessLog(log.logger(), Fixed));
  r.GET("/a/b", {"H", [](Context& c) { c.Data(201, "text/plain", "x"); }});
  TestRequest req("GET", "/a/b?q=1&z");
  req.Header("User-Agent", "ua/2").Header("X-Forwarded-For", "203.0.113.9").Dispatch(r);

  ASSERT_EQ(log.lines().size(), 1u);
  boost::json::object e = log.Entry(0);
  EXPECT_EQ(e.at("level"), "INFO");
  EXPECT_EQ(e.at("msg"), "/a/b");
  std::vector<std::string> keys;
  // A Boost.JSON object iterates in insertion order, so these keys come out as they stand in the
  // log line.
  for (const auto& kv : e) keys.emplace_back(kv.key());
  const std::vector<std::string> fields = {"status", "method",     "path", "query",
                                           "ip",     "user-agent", "time", "latency"};
  // Guards the iterator arithmetic below, which steps back eight keys from the end. Only that tail
  // is compared, because the logger puts keys of its own, such as level and msg, before the
  // fields.
  ASSERT_GE(keys.size(), fields.size());
  EXPECT_EQ(std::vector<std::string>(keys.end() - static_cast<long>(fields.size()), keys.end()),
            fields);
  EXPECT_EQ(e.at("status"), 201);
  EXPECT_EQ(e.at("method"), "GET");
  EXPECT_EQ(e.at("path"), "/a/b");
  EXPECT_EQ(e.at("query"), "q=1&z");
  EXPECT_EQ(e.at("ip"), "203.0.113.9");
  EXPECT_EQ(e.at("user-agent"), "ua/2");
  EXPECT_EQ(e.at("time"), "2024-01-02T03:04:05Z");
}

// Two requests give three entries: one info entry for the miss, then one error entry for each
// AddError in the order added. The request to /e gets no info entry of its own.
TEST(AccessLog, MissesAreLoggedWith404AndErrorsReplaceTheEntry) {
  Captured log;
  Router r;
  r.Use(AccessLog(log.logger(), Fixed));
  r.GET("/e", {"E", [](Context& c) {
                 c.AddError("write: broken pipe");
                 c.AddError("second");
               }});
  TestRequest miss("GET", "/missing");
  miss.Dispatch(r);
  TestRequest err("GET", "/e");
  err.Dispatch(r);
  ASSERT_EQ(log.lines().size(), 3u);
  EXPECT_EQ(log.Entry(0).at("status"), 404);
  EXPECT_EQ(log.Entry(1).at("level"), "ERROR");
  EXPECT_EQ(log.Entry(1).at("msg"), "write: broken pipe");
  EXPECT_EQ(log.Entry(2).at("msg"), "second");
}

// The handler has already written a 200 with half a body when it throws. A plain Status call would
// change nothing by then, so Recovery has to discard that answer, content type included, and put
// an empty 500 in its place.
TEST(Recovery, FailureGives500EmptyAndOneErrorEntryWithoutStack) {
  Captured log(/*error_stacks=*/true);
  Router r;
  r.Use(Recovery(log.logger()));
  r.GET("/f", {"F", [](Context& c) {
                 c.JSON(200, "{\"half\":1}");
                 throw std::runtime_error("kaput");
               }});
  TestRequest req("GET", "/f");
  req.Header("Authorization", "Basic c2VjcmV0").Header("Host", "h").Dispatch(r);
  EXPECT_EQ(req.status(), 500);
  EXPECT_EQ(req.body(), "");
  EXPECT_EQ(req.content_type(), "");
  EXPECT_TRUE(req.context().IsAborted());

  ASSERT_EQ(log.lines().size(), 1u);
  boost::json::object e = log.Entry(0);
  EXPECT_EQ(e.at("level"), "ERROR");
  std::string msg(e.at("msg").as_string());
  EXPECT_NE(msg.find("kaput"), std::string::npos);
  EXPECT_NE(msg.find("GET /f HTTP/1.1"), std::string::npos);
  EXPECT_NE(msg.find("Authorization: *"), std::string::npos);
  // Looks for the credential itself, since a masked header line does not rule out a second copy
  // elsewhere in the message.
  EXPECT_EQ(msg.find("c2VjcmV0"), std::string::npos);
  // This logger attaches stacks from error level up, so the missing field shows that Recovery
  // keeps the stack out of its own entry.
  EXPECT_FALSE(e.contains("stacktrace"));
}

// The text layout of the debug mode: the record keeps its own lines, the target's query is
// masked and a value never starts a line of its own.
TEST(Recovery, TextRecordMasksTheQueryAndEscapesValues) {
  std::vector<std::string> entries;
  log::Options o = log::Logger::DevelopmentPreset();
  o.sink = [&](std::string_view e) { entries.emplace_back(e); };
  log::Logger logger(o);
  Router r;
  // Recovery is outside AccessLog here, so the exception unwinds through AccessLog before it is
  // caught. AccessLog writes nothing in that case, which is why a single entry is expected.
  r.Use(Recovery(logger));
  r.Use(AccessLog(logger, Fixed));
  r.GET("/f", {"F", [](Context&) { throw std::runtime_error("kaput\n[ERR] forged"); }});
  TestRequest req("GET",
                  "/f?token=9F2B2D950F2CE145E6D086C74ACD516F&user_id_num=110101199003071234");
  req.Header("User-Agent", "ua\x1b[2J").Dispatch(r);
  EXPECT_EQ(req.status(), 500);
  ASSERT_EQ(entries.size(), 1u);
  const std::string& e = entries[0];
  EXPECT_NE(e.find("\tERROR\t"), std::string::npos) << e;
  // The newline inside the exception text appears as a backslash and an n, so the forged part
  // stays on the kaput line, while the record's own line breaks remain real. The token keeps its
  // first four characters and the identity number its last four.
  EXPECT_NE(e.find(" failure recovered:\nkaput\\n[ERR] forged\n"
                   "GET /f?token=9F2B****&user_id_num=****1234 HTTP/1.1\r\n"),
            std::string::npos)
      << e;
  EXPECT_NE(e.find("User-Agent: ua\\x1b[2J"), std::string::npos) << e;
  EXPECT_EQ(e.find('\x1b'), std::string::npos) << e;
  EXPECT_EQ(e.find("9F2B2D95"), std::string::npos) << e;
}

// Each masked name has its own rule. A user_name keeps its first character, which is three escaped
// bytes here, so the cut falls between characters and not inside one. Masks have a fixed length,
// and x, which is not on the list, passes unchanged.
TEST(AccessLog, QueryValuesOfTokensAndIdentitiesAreMasked) {
  Captured log;
  Router r;
  r.Use(AccessLog(log.logger(), Fixed));
  r.GET("/v", {"V", [](Context& c) { c.JSON(200, "{}"); }});
  TestRequest("GET",
              "/v?user_name=%E7%8E%8B%E5%B0%8F&user_id_num=110101199003071234&token=ABCDEFGH&x=1")
      .Dispatch(r);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.Entry(0).at("query"),
            "user_name=%E7%8E%8B**&user_id_num=****1234&token=ABCD****&x=1");
}

TEST(Recovery, BrokenConnectionSendsNothingAndGoesToTheErrorList) {
  Captured log;
  Router r;
  // AccessLog must be outside Recovery here: Recovery swallows the exception and adds its text to
  // the error list, and AccessLog reads that list once control returns to it.
  r.Use(AccessLog(log.logger(), Fixed));
  r.Use(Recovery(log.logger()));
  r.GET("/b", {"B", [](Context&) -> void { throw BrokenConnection("write: connection reset"); }});
  TestRequest req("GET", "/b");
  req.Dispatch(r);
  EXPECT_EQ(req.status(), 200);  // no status was set
  EXPECT_EQ(req.context().Errors(), std::vector<std::string>{"write: connection reset"});
  // The recovery record, then the access log's error entry instead of its info entry.
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.Entry(1).at("msg"), "write: connection reset");
  EXPECT_EQ(log.Entry(1).at("level"), "ERROR");
}

}  // namespace
}  // namespace varnholt::http
