// Access log and recovery: what they write and what the client gets.
#include "platform/http/middleware.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <vector>

#include "platform/http/router.h"
#include "platform/http/test_request.h"

namespace varnholt::http {
namespace {

// A logger writing JSON lines into `lines`, at a fixed time; stack traces from error level up
// when `error_stacks`, as the production preset attaches them.
class Captured {
 public:
  explicit Captured(bool error_stacks = false) {
    log::Options o;
    o.encoding = log::Options::Encoding::kJson;
    o.stacktrace_level = error_stacks ? log::Level::kError : log::Level::kFatal;
    o.sink = [this](std::string_view e) {
      while (!e.empty() && e.back() == '\n') e.remove_suffix(1);
      lines_.emplace_back(e);
    };
    logger_ = std::make_unique<log::Logger>(o);
  }
  log::Logger& logger() { return *logger_; }
  const std::vector<std::string>& lines() const { return lines_; }
  boost::json::object Entry(size_t i) const { return boost::json::parse(lines_.at(i)).as_object(); }

 private:
  std::vector<std::string> lines_;
  std::unique_ptr<log::Logger> logger_;
};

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
  for (const auto& kv : e) keys.emplace_back(kv.key());
  const std::vector<std::string> fields = {"status", "method",     "path", "query",
                                           "ip",     "user-agent", "time", "latency"};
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
  EXPECT_EQ(msg.find("c2VjcmV0"), std::string::npos);
  EXPECT_FALSE(e.contains("stacktrace"));
}

TEST(Recovery, BrokenConnectionSendsNothingAndGoesToTheErrorList) {
  Captured log;
  Router r;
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
