// A tiny blocking HTTP/1.1 client for tests against 127.0.0.1: one request per connection
// ("Connection: close"), reads until the server closes, decodes Content-Length and chunked
// bodies. Independent of the service's own outbound client.
//
//   auto r = HttpPost(port, "/varnholt/v1/login", R"({"uuid":"u"})",
//                     {{"Content-Type", "application/json"}});
//   ASSERT_TRUE(r.ok()) << r.error().text;  EXPECT_EQ(r->status, 200);
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "tests/support/mock_http.h"

namespace varnholt::testing {

struct HttpReply {
  int status = 0;
  HeaderList headers;
  std::string body;
  std::string raw;  // everything the server sent

  // First header of that name, compared without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

inline constexpr std::chrono::milliseconds kHttpTimeout{15000};

// method and target are sent as given; Host, Connection: close and, when body is not empty or
// the method is POST/PUT, Content-Length are added unless headers name them. With the header
// "Connection: keep-alive" the calling thread keeps the connection to that port for its next
// such request (until an answer says "Connection: close" or an exchange fails; a failed one is
// never sent again).
Result<HttpReply> HttpRequest(int port, std::string_view method, std::string_view target,
                              std::string_view body = {}, const HeaderList& headers = {},
                              std::chrono::milliseconds timeout = kHttpTimeout);

inline Result<HttpReply> HttpGet(int port, std::string_view target, const HeaderList& headers = {},
                                 std::chrono::milliseconds timeout = kHttpTimeout) {
  return HttpRequest(port, "GET", target, {}, headers, timeout);
}
inline Result<HttpReply> HttpPost(int port, std::string_view target, std::string_view body,
                                  const HeaderList& headers = {},
                                  std::chrono::milliseconds timeout = kHttpTimeout) {
  return HttpRequest(port, "POST", target, body, headers, timeout);
}

// Sends bytes exactly as given and returns the parsed answer (for malformed requests).
Result<HttpReply> HttpRaw(int port, std::string_view bytes,
                          std::chrono::milliseconds timeout = kHttpTimeout);

// x-www-form-urlencoded escaping of one key or value (space as '+').
std::string FormEscape(std::string_view s);

}  // namespace varnholt::testing
