// Outbound HTTP(S): one POST per call on a fresh libcurl easy handle, whole-body read.
//
// Behaviour every caller relies on:
//   - no time limit of our own: no total time limit is set (only libcurl's built-in 300 s for
//     opening a connection applies), so a peer that accepts and never answers holds the call
//     for as long as the connection stays open;
//   - redirects are followed (at most 10) the way a default client does: 301/302/303 turn the
//     POST into a GET without a body, 307/308 repeat the POST with its body;
//   - only http and https are spoken (also after a redirect);
//   - the HTTP status of the answer is never judged: a 500 with a body is a success here.
//
// Thread safety: Post may be called from any number of threads at once; nothing is shared
// between calls except libcurl's process-wide initialisation, done once on first use.
#pragma once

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
               // the status line and headers were complete, an empty reply, too many redirects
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

// POSTs body to url with the given request headers (sent in order; a header given with an empty
// value is sent empty). Blocks until the answer is read whole or the exchange fails.
Outcome Post(const std::string& url, std::string_view body, const Headers& headers = {});

// Checks url the way Post does before sending; nullopt when it is well formed.
Status CheckUrl(const std::string& url);

}  // namespace varnholt::httpclient
