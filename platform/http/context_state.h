// What a Context reads and writes: the request as the server parsed it, the routing result,
// the answer and the per-request extras. Internal to platform/http (server, router, tests).
//
// The request texts are views into storage owned by whoever fills the state (the server's
// message, or TestRequest); they stay valid until Reset. One state is reused for every request
// of a connection so that the vectors and strings keep their capacity.
#pragma once

#include <any>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/context.h"

namespace varnholt::http {

struct Route;

using HeaderViews = std::vector<std::pair<std::string_view, std::string_view>>;

struct ContextState {
  // --- request ---
  std::string_view method;
  std::string_view target;  // path and query as received
  std::string_view path;
  std::string_view raw_query;
  std::string_view authority;  // host[:port] of an absolute-form target, else empty
  HeaderViews headers;
  std::string body;
  std::string_view peer_ip;
  unsigned version = 11;  // 10 or 11

  // --- routing ---
  const Route* route = nullptr;
  const std::vector<Handler>* chain = nullptr;
  HeaderViews params;
  std::string redirect;  // Location of a trailing-slash redirect, empty otherwise
  size_t index = 0;
  bool started = false;
  bool aborted = false;

  // --- answer ---
  int status = 200;
  bool written = false;
  std::string content_type;
  std::string out_body;
  std::vector<std::pair<std::string, std::string>> out_headers;
  bool drop_connection = false;  // send nothing and close (the client is gone)

  // --- lazily parsed forms ---
  bool query_parsed = false;
  FormValues query;
  bool post_parsed = false;
  FormValues post_form;

  // --- per-request extras ---
  std::vector<std::pair<std::string, std::any>> keys;
  std::vector<std::string> errors;

  // Clears everything for the next request, keeping capacity.
  void Reset();
  // Splits `target` into path and raw_query.
  void SetTarget(std::string_view t);
};

}  // namespace varnholt::http
