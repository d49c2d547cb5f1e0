// Runs one request through a Router (or one handler) in-process, without a server.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/http/context_state.h"
#include "platform/http/router.h"

namespace varnholt::metrics_test {

// Copied out of the request state, so it stays valid after the state is gone.
struct Answer {
  int status = 0;
  std::string body;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// The state lives only for this call: it must be filled before run, which answers through the
// context, and read before it goes out of scope. Repeated header names stay separate entries.
template <typename Run>
Answer DriveWith(std::string method, std::string target, Headers headers, Run&& run) {
  http::ContextState s;
  s.method = method;
  s.SetTarget(target);
  for (const auto& [k, v] : headers) s.headers.emplace_back(k, v);
  http::Context c(s);
  run(c);
  return Answer{.status = s.status,
                .body = s.out_body,
                .content_type = s.content_type,
                .headers = s.out_headers};
}

// Goes through the router's matching; the default Host header applies only when the caller passes
// no headers.
inline Answer Drive(const http::Router& r, std::string method, std::string target,
                    Headers headers = {{"Host", "svc:9001"}}) {
  return DriveWith(std::move(method), std::move(target), std::move(headers),
                   [&r](http::Context& c) { r.Dispatch(c); });
}

// Skips routing, so the handler sees no route template or path parameters.
inline Answer Call(const http::Handler& h, Headers headers = {}) {
  return DriveWith("GET", "/metrics", std::move(headers), [&h](http::Context& c) { h.fn(c); });
}

}  // namespace varnholt::metrics_test
