// Outbound HTTP(S): one POST (or GET) per call on a fresh libcurl easy handle, whole-body read.
//
// Behaviour every caller relies on:
//   - every call has a total deadline (Options::timeout, redirects included, and no later than
//     the request's budget, async::Budget), an answer size cap (Options::max_body), a cap on
//     calls in flight to the same service (scheme, host and port; Options::max_inflight) and one
//     on the answer bytes all calls in flight hold (Options::max_inflight_bytes). Each of them
//     ends the call as a transport failure;
//   - redirects are followed (at most 10) the way a default client does: 301/302/303 turn the
//     POST into a GET without a body, 307/308 repeat the POST with its body;
//   - only http and https are spoken (also after a redirect);
//   - the HTTP status of the answer is never judged: a 500 with a body is a success here.
//
// On a request coroutine the transfer runs on the multi handle of the calling I/O loop and only
// the coroutine waits; the loop's idle connections are reused by later calls on it. Anywhere
// else the call blocks the calling thread (and aborts in debug builds on an I/O loop).
//
// Thread safety: Post may be called from any number of threads and coroutines at once; calls
// share the per-service counts, each loop's multi handle and libcurl's process-wide
// initialisation, done once on first use.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace varnholt::httpclient {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// Where a call stopped. Callers that retry do so on kTransport only.
enum class Failure {
  kNone,       // an answer was received and its body read whole
  kBuild,      // the request could not be made (malformed URL: empty, no scheme, bad syntax)
  kTransport,  // no answer: name lookup, connect, TLS, send, connection lost or closed before
               // the status line and headers were complete, an empty reply, too many redirects;
               // also the deadline passing, an answer over the size cap, the service's cap
               // on calls in flight and the cap on answer bytes in flight
  kRead,       // the answer's headers arrived, then the body was cut short or failed
};

// Text of a Failure for logs and tests: "none", "build", "transport", "read".
std::string_view FailureName(Failure f);

struct Response {
  int status = 0;   // of the final answer after redirects; 0 when none was received
  Headers headers;  // of the final answer, in the order received
  std::string body;

  // First header of that name, compared without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
};

struct Outcome {
  Failure failure = Failure::kNone;
  // Readable text when failure != kNone, e.g.
  //   Post "http://127.0.0.1:1/x": Failed to connect to 127.0.0.1 port 1 ...: Couldn't connect
  std::optional<Error> error;
  // On kNone the whole answer; on kRead the status, headers and whatever body arrived.
  Response response;

  bool ok() const { return failure == Failure::kNone; }
};

// Bounds of every call. Read when a call starts.
struct Options {
  // Whole exchange, connect and redirects included.
  std::chrono::milliseconds timeout{10'000};
  // Bytes of the answer body, whether announced by Content-Length or counted as it arrives.
  std::size_t max_body = std::size_t{1} << 20;
  // Calls in flight at once to one service (scheme, host and port of the address called),
  // over every thread and loop of the process; the next one fails at once.
  int max_inflight = 256;
  // Bytes of answer bodies held by calls in flight, over every call of the process: the call
  // whose answer would pass it fails, so a burst of large answers cannot take all memory.
  std::size_t max_inflight_bytes = std::size_t{64} << 20;
};

// `o` with each field of zero or less replaced by its default.
Options Normalized(Options o);

// POSTs body to url with the given request headers (sent in order; a header given with an empty
// value is sent empty), within the bounds of `options` (Normalized). Returns once the answer is
// read whole or the exchange fails.
Outcome Post(const Options& options, const std::string& url, std::string_view body,
             const Headers& headers = {});
// The same within the default bounds.
Outcome Post(const std::string& url, std::string_view body, const Headers& headers = {});

// GETs url with the given request headers, under `options` and the rules of Post (error texts
// start "Get \"<url>\": ").
Outcome Get(const Options& options, const std::string& url, const Headers& headers = {});

// Checks url the way Post does before sending; nullopt when it is well formed.
Status CheckUrl(const std::string& url);

}  // namespace varnholt::httpclient
