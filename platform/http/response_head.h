// The bytes of a response head: status line, the handler's headers, Content-Type, Date,
// Content-Length and Connection. Kept apart from the connection code so it is testable
// without sockets; no Beast here.
#pragma once

#include <string>
#include <string_view>

namespace varnholt::http {

struct ContextState;

// The Date header value (RFC 7231 IMF-fixdate), formatted once per second per thread.
std::string_view DateValue();

// False for the statuses that carry no body (1xx, 204, 304).
bool BodyAllowed(int code);

// Appends v with CR and LF turned into spaces: header values never carry line breaks onto the
// wire.
void AppendHeaderValue(std::string& out, std::string_view v);

// Replaces out with the head of the answer in s; a status outside 100-999 is sent as 500.
void BuildHead(std::string& out, const ContextState& s, bool keep_alive);

// A whole close-delimited plain-text answer "<code> <text>".
std::string PlainError(int code, std::string_view text);

// The prebuilt answer for a request refused while reading it: 413, 431, 501, 503, else 400.
const std::string& ErrorResponse(int code);

}  // namespace varnholt::http
