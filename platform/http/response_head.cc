/*
 * Turns the answer held in a ContextState into the bytes of its head; BuildHead states the body's
 * length but leaves the body itself to the caller. PlainError takes no state and returns head and
 * body together, and ErrorResponse keeps such answers ready for reuse.
 */
#include "platform/http/response_head.h"

#include <boost/beast/http/status.hpp>

#include <charconv>
#include <ctime>

#include "platform/http/context_state.h"
#include "platform/text/timefmt.h"

namespace varnholt::http {
namespace {

namespace bhttp = boost::beast::http;

void AppendInt(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

// The view points into this thread's own string, which a later call rewrites once the second has
// changed, so copy it if it must last. Starting at -1 makes the first call format.
std::string_view DateValue() {
  thread_local std::time_t cached = -1;
  thread_local std::string value;
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    value.clear();
    text::AppendTime(value, text::UtcCivil(now), "%a, %d %b %Y %H:%M:%S GMT");
    cached = now;
  }
  return value;
}

bool BodyAllowed(int code) { return code >= 200 && code != 204 && code != 304; }

void AppendHeaderValue(std::string& out, std::string_view v) {
  if (v.find_first_of("\r\n") == std::string_view::npos) {
    out.append(v);
    return;
  }
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

void BuildHead(std::string& out, const ContextState& s, bool keep_alive) {
  out.clear();
  out.append(s.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  int code = s.status >= 100 && s.status <= 999 ? s.status : 500;
  AppendInt(out, static_cast<uint64_t>(code));
  out.push_back(' ');
  // A code without a known reason, such as 299, keeps the space already written and leaves the
  // reason empty, which the status line syntax permits.
  bhttp::status st = bhttp::int_to_status(static_cast<unsigned>(code));
  if (st != bhttp::status::unknown) {
    auto reason = bhttp::obsolete_reason(st);
    out.append(reason.data(), reason.size());
  }
  out.append("\r\n");
  for (const auto& [k, v] : s.out_headers) {
    // Names get the same filter as values, so neither can begin a line of its own.
    AppendHeaderValue(out, k);
    out.append(": ");
    AppendHeaderValue(out, v);
    out.append("\r\n");
  }
  bool body = BodyAllowed(code);
  if (body && !s.content_type.empty()) {
    out.append("Content-Type: ");
    AppendHeaderValue(out, s.content_type);
    out.append("\r\n");
  }
  out.append("Date: ").append(DateValue()).append("\r\n");
  // Sent even as 0 for an empty body, because on a kept connection the client needs it to find the
  // end of the answer.
  if (body) {
    out.append("Content-Length: ");
    AppendInt(out, s.out_body.size());
    out.append("\r\n");
  }
  // HTTP/1.1 connections persist by default, so only 1.0 has to be told that this one stays open.
  if (!keep_alive) {
    out.append("Connection: close\r\n");
  } else if (s.version == 10) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
}

std::string PlainError(int code, std::string_view text) {
  std::string body = std::to_string(code);
  body.append(" ").append(text);
  std::string out = "HTTP/1.1 ";
  out.append(body).append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n");
  // Counts the code as well: "400 Bad Request" gives 15.
  out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  out.append(body);
  return out;
}

const std::string& ErrorResponse(int code) {
  // All five are built on the first call, which the language makes thread-safe, and the returned
  // references stay valid until static destruction.
  static const std::string k400 = PlainError(400, "Bad Request");
  static const std::string k413 = PlainError(413, "Request Entity Too Large");
  static const std::string k431 = PlainError(431, "Request Header Fields Too Large");
  static const std::string k501 = PlainError(501, "Not Implemented");
  static const std::string k503 = PlainError(503, "Service Unavailable");
  switch (code) {
    case 413:
      return k413;
    case 431:
      return k431;
    case 501:
      return k501;
    case 503:
      return k503;
    default:
      return k400;
  }
}

}  // namespace varnholt::http
