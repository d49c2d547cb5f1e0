/*
 * Pins the exact bytes of response heads built from a ContextState. The head tests fill in the
 * state, build the head through a shared helper that removes the Date line, and compare all the
 * remaining text, so header order counts too. The other tests check the date format, the cleaning
 * of header values and the ready-made error responses, which hold head and body together.
 */
#include "platform/http/response_head.h"

#include <gtest/gtest.h>

#include "platform/http/context_state.h"

namespace varnholt::http {
namespace {

// The head with its Date line cut out, which changes every second.
std::string HeadWithoutDate(const ContextState& s, bool keep_alive) {
  std::string out;
  BuildHead(out, s, keep_alive);
  size_t date = out.find("Date: ");
  EXPECT_NE(date, std::string::npos);
  // The + 2 takes the line's own CRLF along; left behind, it would read as the blank line that
  // ends the head.
  out.erase(date, out.find("\r\n", date) + 2 - date);
  return out;
}

TEST(ResponseHead, StatusLineHeadersAndFraming) {
  ContextState s;
  s.status = 200;
  s.content_type = "application/json";
  s.out_body = "{}";
  s.out_headers.emplace_back("X-A", "1");
  EXPECT_EQ(HeadWithoutDate(s, true),
            "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Type: application/json\r\n"
            "Content-Length: 2\r\n\r\n");
}

TEST(ResponseHead, Http10AndClosing) {
  ContextState s;
  s.version = 10;
  s.status = 404;
  // HTTP/1.0 closes by default and so must announce keep-alive, while 1.1 only announces close.
  EXPECT_EQ(HeadWithoutDate(s, true),
            "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n");
  s.version = 11;
  EXPECT_EQ(HeadWithoutDate(s, false),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(ResponseHead, NoBodyStatusesAndOutOfRangeCodes) {
  ContextState s;
  s.status = 204;
  s.content_type = "text/plain";
  EXPECT_EQ(HeadWithoutDate(s, true), "HTTP/1.1 204 No Content\r\n\r\n");
  // The content type is still set from above: 204 suppressed it, the fallback to 500 shows it
  // again.
  s.status = 42;
  EXPECT_EQ(HeadWithoutDate(s, true),
            "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\n"
            "Content-Length: 0\r\n\r\n");
  EXPECT_FALSE(BodyAllowed(101));
  EXPECT_FALSE(BodyAllowed(304));
  EXPECT_TRUE(BodyAllowed(200));
}

TEST(ResponseHead, LineBreaksInHeadersBecomeSpaces) {
  std::string out;
  AppendHeaderValue(out, "a\r\nSet-Cookie: x");
  // CR and LF become one space each, hence two.
  EXPECT_EQ(out, "a  Set-Cookie: x");
}

TEST(ResponseHead, DateIsImfFixdate) {
  std::string_view d = DateValue();
  ASSERT_EQ(d.size(), 29u);
  EXPECT_EQ(d.substr(d.size() - 4), " GMT");
  EXPECT_EQ(d[3], ',');
}

TEST(ResponseHead, PlainErrors) {
  EXPECT_EQ(ErrorResponse(413),
            "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\nContent-Length: 28\r\n\r\n413 Request Entity Too Large");
  EXPECT_EQ(ErrorResponse(999), PlainError(400, "Bad Request"));
}

}  // namespace
}  // namespace varnholt::http
