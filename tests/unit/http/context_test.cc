// Request accessors of the context that other parts lean on.
#include "platform/http/context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_request.h"

namespace varnholt::http {
namespace {

// ClientIP takes the first X-Forwarded-For entry with its blanks trimmed, then X-Real-IP, then the
// request's own address, here 192.0.2.1. The order the headers arrive in does not matter, and an
// empty X-Forwarded-For falls through to the next source.
TEST(Context, ClientIpPrefersForwardingHeaders) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "192.0.2.1"},
      {{{"X-Forwarded-For", " 203.0.113.7 , 10.0.0.1"}}, "203.0.113.7"},
      {{{"x-real-ip", "198.51.100.2"}}, "198.51.100.2"},
      {{{"X-Real-IP", "198.51.100.2"}, {"X-Forwarded-For", "203.0.113.7"}}, "203.0.113.7"},
      {{{"X-Forwarded-For", ""}, {"X-Real-IP", "198.51.100.2"}}, "198.51.100.2"},
  };
  for (const Case& tc : cases) {
    TestRequest req("GET", "/");
    for (const auto& [k, v] : tc.headers) req.Header(k, v);
    EXPECT_EQ(req.context().ClientIP(), tc.want);
  }
}

TEST(Context, RequestParts) {
  // The repeated x and the escaped y tell the accessors apart: RawQuery keeps %41 as sent, while
  // Query decodes it to A and returns the first x.
  TestRequest req("POST", "/a/b?x=1&y=%41&x=2");
  req.Header("Host", "example.test:9001")
      .Header("content-type", "application/json ;charset=utf-8")
      .Header("User-Agent", "ua/1");
  Context& c = req.context();
  EXPECT_EQ(c.Path(), "/a/b");
  EXPECT_EQ(c.RawQuery(), "x=1&y=%41&x=2");
  EXPECT_EQ(c.Host(), "example.test:9001");
  EXPECT_EQ(c.ContentType(), "application/json");
  EXPECT_EQ(c.Header("CONTENT-TYPE"), "application/json ;charset=utf-8");
  EXPECT_TRUE(c.HasHeader("user-agent"));
  EXPECT_FALSE(c.HasHeader("Cookie"));
  EXPECT_EQ(c.Query("x"), "1");
  EXPECT_EQ(c.Query("y"), "A");
  EXPECT_EQ(c.Query("z"), "");
}

// Masking replaces the whole value, scheme included. Headers keep the order they were added in,
// the last one has no line end, and the body is left out.
TEST(Context, RequestHeadDumpMasksCredentials) {
  TestRequest req("POST", "/p?q=1");
  req.Header("Host", "h").Header("Authorization", "Bearer s3cret").Header("token", "t0k");
  req.Body("body text");
  std::string dump = req.context().DumpRequestHead();
  EXPECT_EQ(dump, "POST /p?q=1 HTTP/1.1\r\nHost: h\r\nAuthorization: *\r\ntoken: *");
}

TEST(Context, KeysAndErrors) {
  TestRequest req("GET", "/");
  Context& c = req.context();
  EXPECT_EQ(c.Get("user"), nullptr);
  c.Set("user", std::string("a"));
  c.Set("user", std::string("b"));
  // Get returns a pointer that is null for an absent key, so this must hold before the dereference
  // below.
  ASSERT_NE(c.Get("user"), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*c.Get("user")), "b");
  c.AddError("broken pipe");
  EXPECT_EQ(c.Errors(), std::vector<std::string>{"broken pipe"});
}

TEST(Context, HeadIsFixedOnceWritten) {
  TestRequest req("GET", "/");
  Context& c = req.context();
  EXPECT_EQ(c.StatusCode(), 200);
  EXPECT_FALSE(c.Written());
  c.JSON(201, "{}");
  // JSON has already fixed the head at 201, so this later status has no effect.
  c.Status(500);
  EXPECT_EQ(c.StatusCode(), 201);
  EXPECT_TRUE(c.Written());
  EXPECT_EQ(req.content_type(), "application/json; charset=utf-8");
}

// Pieces split at & only. The blank one is skipped, those with a broken escape (%G1, %) or a
// semicolon are dropped whole, and c and =v survive with an empty value and an empty key.
TEST(ParseForm, PiecesAndEscapes) {
  EXPECT_EQ(ParseForm("a=1&&b=%20x+y&c&d=%G1&e=1;2&=v&f=%"),
            (FormValues{{"a", "1"}, {"b", " x y"}, {"c", ""}, {"", "v"}}));
}

}  // namespace
}  // namespace varnholt::http
