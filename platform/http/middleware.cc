/*
 * Wraps the rest of a handler chain in two ways: one middleware logs the request once it is done,
 * the other turns exceptions into a log entry and a 500 answer or a dropped connection. Both call
 * Context::Next to run what follows them and then work on the state it left behind. A failure that
 * unwinds through the access log skips its entry, so the order in which the two are installed
 * decides whether failed requests appear there. The helpers above them format times and mask the
 * request head.
 */
#include "platform/http/middleware.h"

#include <cstdio>
#include <ctime>
#include <string_view>

#include "platform/http/context_state.h"
#include "platform/log/redact.h"
#include "platform/text/escape.h"
#include "platform/text/timefmt.h"

namespace varnholt::http {
namespace {

// An empty std::function throws when called, so an unset clock falls back to the system clock.
std::chrono::system_clock::time_point Now(const WallClock& clock) {
  return clock ? clock() : std::chrono::system_clock::now();
}

std::string Rfc3339Utc(std::chrono::system_clock::time_point t) {
  return text::FormatTime(text::UtcCivil(std::chrono::system_clock::to_time_t(t)),
                          "%Y-%m-%dT%H:%M:%SZ");
}

// Local wall time the way failure records show it: 2006/01/02 - 15:04:05.
std::string RecordTime(std::chrono::system_clock::time_point t) {
  return text::FormatTime(text::LocalCivil(std::chrono::system_clock::to_time_t(t)),
                          "%Y/%m/%d - %H:%M:%S");
}

// The request head of a failure record: its lines kept, the query of the target masked,
// control characters inside each line escaped.
std::string SafeHead(std::string_view head) {
  std::string out;
  out.reserve(head.size());
  bool first = true;
  while (true) {
    size_t end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    if (first) {
      // For GET /a?k=v HTTP/1.1 the question mark is at 6 and the last blank at 10, so GET /a? is
      // kept, k=v is masked and the HTTP/1.1 part is kept with its blank.
      size_t q = line.find('?');
      size_t blank = line.rfind(' ');
      if (q != std::string_view::npos && blank != std::string_view::npos && blank > q) {
        text::AppendControlEscaped(out, line.substr(0, q + 1));
        text::AppendControlEscaped(out, log::MaskQuery(line.substr(q + 1, blank - q - 1)));
        text::AppendControlEscaped(out, line.substr(blank));
      } else {
        text::AppendControlEscaped(out, line);
      }
      first = false;
    } else {
      text::AppendControlEscaped(out, line);
    }
    // The last line has no CRLF after it; leaving here also keeps end + 2 from being computed on
    // npos.
    if (end == std::string_view::npos) break;
    out += "\r\n";
    head.remove_prefix(end + 2);
  }
  return out;
}

}  // namespace

Handler AccessLog(log::Logger& logger, WallClock clock) {
  return {
      "varnholt::http::AccessLog", [&logger, clock = std::move(clock)](Context& c) {
        // The steady clock is not moved by wall clock adjustments, so the latency cannot turn
        // negative.
        auto start = std::chrono::steady_clock::now();
        c.Next();
        auto latency = std::chrono::steady_clock::now() - start;
        if (!c.Errors().empty()) {
          for (const std::string& e : c.Errors()) logger.Error(e);
          return;
        }
        // One copy serves as both the message and the path field.
        std::string path(c.Path());
        logger.Info(
            path,
            {log::Int("status", c.StatusCode()), log::String("method", std::string(c.Method())),
             log::String("path", path), log::String("query", log::MaskQuery(c.RawQuery())),
             log::String("ip", c.ClientIP()), log::String("user-agent", std::string(c.UserAgent())),
             log::String("time", Rfc3339Utc(Now(clock))), log::Duration("latency", latency)});
      }};
}

Handler Recovery(log::Logger& logger, WallClock clock) {
  return {"varnholt::http::Recovery", [&logger, clock = std::move(clock)](Context& c) {
            std::string failure;
            bool broken = false;
            try {
              c.Next();
              // A request without a failure ends here; everything after the catch blocks is
              // failure handling.
              return;
            } catch (const BrokenConnection& e) {
              failure = e.what();
              broken = true;
            } catch (const std::exception& e) {
              failure = e.what();
            } catch (...) {
              failure = "unknown failure";
            }
            // The request head says where; a trace of the recovery frames says nothing more.
            logger.LogWithoutStack(log::Level::kError, "[Recovery] " + RecordTime(Now(clock)) +
                                                           " failure recovered:\n" +
                                                           text::EscapeControls(failure) + "\n" +
                                                           SafeHead(c.DumpRequestHead()));
            if (broken) {
              c.AddError(failure);
              // Returning from this branch leaves the answer fields as they are, since the
              // connection is dropped rather than answered.
              c.state().drop_connection = true;
              c.Abort();
              return;
            }
            ContextState& s = c.state();
            // The reset has to come before AbortWithStatus, so that the 500 carries neither
            // headers nor body from the failed handler.
            s.written = false;  // whatever the failed handler began is not sent
            s.content_type.clear();
            s.out_body.clear();
            s.out_headers.clear();
            c.AbortWithStatus(500);
          }};
}

}  // namespace varnholt::http
