// Route table: groups with prefixes and their own middlewares, path templates with ":name"
// segments, dispatch by method, trailing-slash redirects (301 GET, 307 otherwise) that run no
// middleware, and 404 with a short plain-text body after the global middlewares only.
// Built once before serving; read-only (and so thread safe) afterwards.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/context.h"

namespace varnholt::http {

struct RouteInfo {
  std::string method;
  std::string path;     // full path template as registered
  std::string handler;  // name of the final handler
};

class Router;

class RouterGroup {
 public:
  RouterGroup& Use(Handler middleware);
  // Registers a route; `non_blocking` marks a chain that never waits, which the server runs
  // inline on its I/O thread instead of on a coroutine.
  RouterGroup& Handle(std::string_view method, std::string_view relative, Handler handler,
                      bool non_blocking = false);
  RouterGroup& GET(std::string_view relative, Handler h, bool non_blocking = false) {
    return Handle("GET", relative, std::move(h), non_blocking);
  }
  RouterGroup& POST(std::string_view relative, Handler h, bool non_blocking = false) {
    return Handle("POST", relative, std::move(h), non_blocking);
  }
  // GET, POST, PUT, PATCH, HEAD, OPTIONS, DELETE, CONNECT, TRACE, in that order.
  RouterGroup& Any(std::string_view relative, const Handler& h);
  RouterGroup& Group(std::string_view relative_prefix);

 private:
  friend class Router;
  RouterGroup(Router* router, std::string prefix, std::vector<Handler> middlewares);
  Router* router_;
  std::string prefix_;
  std::vector<Handler> middlewares_;
  std::vector<std::unique_ptr<RouterGroup>> children_;
};

class Router {
 public:
  // `debug_notes`: write the HTTP layer's own notes (debug run mode) on standard output.
  explicit Router(bool debug_notes = false);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Global middlewares: they run for every routed request and for 404s.
  Router& Use(Handler middleware);
  // The root group (prefix "").
  RouterGroup& Root();
  RouterGroup& Group(std::string_view prefix) { return Root().Group(prefix); }
  RouterGroup& GET(std::string_view p, Handler h, bool non_blocking = false) {
    return Root().GET(p, std::move(h), non_blocking);
  }
  RouterGroup& POST(std::string_view p, Handler h, bool non_blocking = false) {
    return Root().POST(p, std::move(h), non_blocking);
  }

  // Every route in registration order.
  const std::vector<RouteInfo>& Routes() const;

  // Runs the request through the table: the matched chain, a redirect or a 404.
  void Dispatch(Context& c) const;
  // Whether the request would run a chain known not to block (non-blocking routes, 404s and
  // redirects), for the server's choice of thread.
  bool IsNonBlocking(std::string_view method, std::string_view path) const;
  // The two halves of Dispatch, for the server: Resolve finds the route, redirect or 404 for
  // the request in `s` (no handler runs) and returns whether its chain is known not to block;
  // Run then runs what Resolve found.
  bool Resolve(ContextState& s) const;
  void Run(Context& c) const;

  bool debug_notes() const;

  struct Impl;

 private:
  friend class RouterGroup;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<RouterGroup> root_;
};

}  // namespace varnholt::http
