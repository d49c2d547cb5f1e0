/*
 * Registers routes and picks the one that answers a request. Groups join their prefix and
 * middlewares to each handler and pass the finished Route to Impl, which files it by method. For a
 * request, Resolve writes the outcome into the ContextState (a route, a redirect or the global
 * middlewares alone) and Run acts on it, so Resolve must come first. Its result tells the caller
 * whether that work is non-blocking. Matched requests keep pointers into the routes, so the router
 * must outlive them.
 */
#include "platform/http/router.h"

#include <unistd.h>

#include <cstdio>

#include "platform/http/context_state.h"
#include "platform/log/output.h"

namespace varnholt::http {

struct Route {
  std::string method;
  std::string path;
  std::vector<std::string> segments;  // path split at '/', the leading "" included
  bool has_params = false;
  bool non_blocking = false;
  std::vector<Handler> chain;
};

namespace {

constexpr std::string_view kNotFoundBody = "404 page not found";

// Empty pieces are kept: "/users/:id" gives "", "users", ":id", and "/a/" gives "", "a", "".
// MatchParams relies on this to tell the two slash forms apart.
std::vector<std::string> SplitSegments(std::string_view path) {
  std::vector<std::string> out;
  while (true) {
    size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// A lone ":" has no name and is matched as literal text.
bool IsParam(const std::string& segment) { return segment.size() > 1 && segment[0] == ':'; }

// Matches `path` against a template with ":name" segments; fills `params` on success.
bool MatchParams(const Route& r, std::string_view path, HeaderViews* params) {
  // Remembers where this attempt starts, so that a template failing halfway takes back only its
  // own entries. Callers that need just a yes or no pass null.
  size_t first_param = params ? params->size() : 0;
  for (size_t i = 0; i < r.segments.size(); ++i) {
    size_t slash = path.find('/');
    bool last = i + 1 == r.segments.size();
    // Template and path must end at the same segment: "/a/:x" against "/a/b/c" stops at :x because
    // a slash still follows b.
    if (last != (slash == std::string_view::npos)) break;
    std::string_view seg = path.substr(0, slash);
    const std::string& want = r.segments[i];
    if (IsParam(want)) {
      // A parameter never matches empty text, so "/users/" does not reach "/users/:id".
      if (seg.empty()) break;
      // Both halves are views: the name into the route's segment, the value into the request path.
      if (params) params->emplace_back(std::string_view(want).substr(1), seg);
    } else if (seg != want) {
      break;
    }
    if (last) return true;
    path.remove_prefix(slash + 1);
  }
  if (params) params->resize(first_param);
  return false;
}

}  // namespace

struct Router::Impl {
  struct MethodTable {
    std::string method;
    std::vector<const Route*> statics;
    std::vector<const Route*> templates;
  };

  bool debug_notes = false;
  // Owns the routes. The tables hold plain pointers to them, which survive growth of this vector
  // because each Route is allocated separately.
  std::vector<std::unique_ptr<Route>> routes;
  std::vector<RouteInfo> infos;
  std::vector<MethodTable> tables;

  const MethodTable* Table(std::string_view method) const {
    for (const auto& t : tables) {
      if (t.method == method) return &t;
    }
    return nullptr;
  }

  // Literal paths win whatever the order of registration, so "/users/me" goes before "/users/:id".
  // Among templates the first registered wins.
  const Route* Match(const MethodTable& t, std::string_view path, HeaderViews* params) const {
    for (const Route* r : t.statics) {
      if (r->path == path) return r;
    }
    for (const Route* r : t.templates) {
      if (MatchParams(*r, path, params)) return r;
    }
    return nullptr;
  }

  // Duplicates are judged by the path text alone: "/u/:id" and "/u/:name" are both accepted, and
  // the earlier one answers.
  void Add(std::unique_ptr<Route> r) {
    MethodTable* table = nullptr;
    for (auto& t : tables) {
      if (t.method == r->method) table = &t;
    }
    if (table == nullptr) {
      tables.push_back(MethodTable{r->method, {}, {}});
      table = &tables.back();
    }
    for (const Route* other : table->statics) {
      if (other->path == r->path) {
        log::Emit(STDERR_FILENO, "[HTTP-debug] [ERROR] route " + r->method + " " + r->path +
                                     " registered twice; kept the first\n");
        return;
      }
    }
    for (const Route* other : table->templates) {
      if (other->path == r->path) {
        log::Emit(STDERR_FILENO, "[HTTP-debug] [ERROR] route " + r->method + " " + r->path +
                                     " registered twice; kept the first\n");
        return;
      }
    }
    if (debug_notes) {
      char line[512];
      std::snprintf(line, sizeof line, "[HTTP-debug] %-7s %-25s --> %s (%zu handlers)\n",
                    r->method.c_str(), r->path.c_str(), r->chain.back().name.c_str(),
                    r->chain.size());
      log::Emit(STDOUT_FILENO, line);
    }
    // The tables and infos must be filled before the move below, which leaves r null.
    infos.push_back(RouteInfo{r->method, r->path, r->chain.back().name});
    (r->has_params ? table->templates : table->statics).push_back(r.get());
    routes.push_back(std::move(r));
  }
};

RouterGroup::RouterGroup(Router* router, std::string prefix, std::vector<Handler> middlewares)
    : router_(router), prefix_(std::move(prefix)), middlewares_(std::move(middlewares)) {}

// Handle and Group copy the list, so a middleware added here reaches only routes and subgroups
// created afterwards. The root's list also serves unmatched requests, and there later additions do
// count.
RouterGroup& RouterGroup::Use(Handler middleware) {
  middlewares_.push_back(std::move(middleware));
  return *this;
}

RouterGroup& RouterGroup::Handle(std::string_view method, std::string_view relative,
                                 Handler handler, bool non_blocking) {
  auto r = std::make_unique<Route>();
  r->method.assign(method);
  r->path = prefix_;
  r->path.append(relative);
  r->segments = SplitSegments(r->path);
  for (const auto& s : r->segments) r->has_params = r->has_params || IsParam(s);
  r->non_blocking = non_blocking;
  // Middlewares come first in the order they were added and the handler last, which is why Add can
  // name the route by chain.back().
  r->chain = middlewares_;
  r->chain.push_back(std::move(handler));
  router_->impl_->Add(std::move(r));
  return *this;
}

RouterGroup& RouterGroup::Any(std::string_view relative, const Handler& h) {
  for (std::string_view m :
       {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"}) {
    Handle(m, relative, h);
  }
  return *this;
}

RouterGroup& RouterGroup::Group(std::string_view relative_prefix) {
  std::string prefix = prefix_;
  prefix.append(relative_prefix);
  // The private constructor keeps groups owned by their parent.
  children_.push_back(
      std::unique_ptr<RouterGroup>(new RouterGroup(router_, std::move(prefix), middlewares_)));
  // The reference stays good when more groups are added, since only the owning pointers move.
  return *children_.back();
}

Router::Router(bool debug_notes) : impl_(std::make_unique<Impl>()) {
  impl_->debug_notes = debug_notes;
  root_.reset(new RouterGroup(this, "", {}));
  if (debug_notes) {
    log::Emit(STDOUT_FILENO,
              "[HTTP-debug] [WARNING] Running in \"debug\" mode. Switch to \"release\" mode in "
              "production (VARNHOLT_HTTP_MODE=release).\n");
  }
}

// Defaulted here because Impl is complete only in this file.
Router::~Router() = default;

Router& Router::Use(Handler middleware) {
  root_->Use(std::move(middleware));
  return *this;
}

RouterGroup& Router::Root() { return *root_; }

const std::vector<RouteInfo>& Router::Routes() const { return impl_->infos; }

bool Router::debug_notes() const { return impl_->debug_notes; }

// Returns the matched route's non_blocking flag, and true for a redirect or an unmatched request.
// The routing fields are cleared first because the state may still hold the previous request's
// result.
bool Router::Resolve(ContextState& s) const {
  s.route = nullptr;
  s.chain = nullptr;
  s.params.clear();
  s.redirect.clear();
  s.index = 0;
  s.started = false;
  s.aborted = false;

  const Impl::MethodTable* table = impl_->Table(s.method);
  if (table != nullptr) {
    if (const Route* r = impl_->Match(*table, s.path, &s.params)) {
      s.route = r;
      s.chain = &r->chain;
      return r->non_blocking;
    }
    // The same path but for a trailing slash: send the client there without any middleware.
    std::string_view p = s.path;
    // "/" is left out because removing its slash would leave an empty path.
    if (p.size() > 1 && s.method != "CONNECT") {
      std::string other;
      if (p.back() == '/') {
        other.assign(p.substr(0, p.size() - 1));
      } else {
        other.assign(p);
        other.push_back('/');
      }
      // Null params, since only the existence of the other form matters; the redirect uses the
      // requested path, not the template. "/a/?x=1" becomes "/a?x=1" when "/a" is registered.
      if (impl_->Match(*table, other, nullptr) != nullptr) {
        s.redirect = std::move(other);
        if (!s.raw_query.empty()) s.redirect.append("?").append(s.raw_query);
        return true;
      }
    }
  }
  s.chain = &root_->middlewares_;
  return true;
}

void Router::Run(Context& c) const {
  ContextState& s = c.state();
  if (!s.redirect.empty()) {
    // 307 obliges the client to repeat the method and body, whereas clients may turn a POST into a
    // GET after a 301.
    s.status = s.method == "GET" ? 301 : 307;
    s.written = true;
    s.out_headers.emplace_back("Location", s.redirect);
    return;
  }
  if (s.route != nullptr) {
    c.Next();
    return;
  }
  // No route: the global middlewares see the 404 before it is written.
  s.status = 404;
  c.Next();
  // A middleware that answered by itself keeps its answer. One that only changed the status gets
  // it sent without the 404 text.
  if (s.written) return;
  if (s.status == 404) {
    c.Data(404, "text/plain", std::string(kNotFoundBody));
  } else {
    s.written = true;
  }
}

void Router::Dispatch(Context& c) const {
  Resolve(c.state());
  Run(c);
}

// Gives the same answer as Resolve without needing a state: no match means a redirect or the
// global middlewares, which count as non-blocking.
bool Router::IsNonBlocking(std::string_view method, std::string_view path) const {
  const Impl::MethodTable* table = impl_->Table(method);
  if (table == nullptr) return true;
  const Route* r = impl_->Match(*table, path, nullptr);
  return r == nullptr || r->non_blocking;
}

// Yields the template, such as "/users/:id", rather than the requested path, and an empty view
// when no route matched.
std::string_view Context::FullPath() const {
  return s_.route != nullptr ? std::string_view(s_.route->path) : std::string_view();
}

}  // namespace varnholt::http
