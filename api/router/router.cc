#include "api/router/router.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "api/router/limits.h"
#include "internal/services/bean.h"
#include "internal/services/cancel.h"
#include "internal/services/demo.h"
#include "internal/services/is_verify.h"
#include "internal/services/login.h"
#include "internal/services/notifications.h"
#include "internal/services/order.h"
#include "internal/services/payback.h"
#include "internal/services/ready.h"
#include "internal/services/verify.h"
#include "lib/metrics/handler.h"
#include "lib/metrics/operations.h"
#include "lib/metrics/registry.h"
#include "lib/metrics/reqmetrics/reqmetrics.h"
#include "pkg/xlog/xlog.h"
#include "platform/async/loop.h"
#include "platform/base/stop_gate.h"
#include "platform/http/middleware.h"
#include "platform/http/run_mode.h"
#include "platform/http/server.h"
#include "platform/service/drain.h"

namespace varnholt::router {
namespace {

constexpr std::chrono::seconds kDrain{10};
// How long /readyz answers 503 before the listener closes (http_unready_delay's default).
constexpr std::chrono::milliseconds kUnready{2000};

// A configured duration for the server: below a millisecond (or none) selects its default.
std::chrono::milliseconds Millis(std::chrono::nanoseconds d) {
  // The cast truncates toward zero: 1.9 ms becomes 1 ms and 0.9 ms becomes 0.
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// One budget for a request's stores and outside calls together. Past a silent App Store's
// attempt (outbound.timeout, 10 s) there is room for the statements, and a client that gives
// up after 20-30 s still gets the failure answer.
constexpr std::chrono::seconds kDefaultRequestTimeout{15};

std::chrono::milliseconds RequestTimeout(const xconf::Settings& s) {
  const std::chrono::milliseconds d = Millis(s.http_request_timeout);
  return d.count() > 0 ? d : kDefaultRequestTimeout;
}

// A run mode that failed to parse counts as not debug; main refuses to start on one before Run is
// reached.
bool DebugRunMode() {
  const Result<http::RunMode>& mode = http::CurrentRunMode();
  return mode.ok() && *mode == http::RunMode::kDebug;
}

http::Handler H(const char* name, http::HandlerFunc fn) { return {name, std::move(fn)}; }

// The listener of metrics_addr: /metrics alone, on one I/O thread of its own.
struct MetricsListener {
  http::Router router{false};
  std::unique_ptr<http::Server> server;
  std::thread thread;
  ~MetricsListener() {
    if (server) server->Shutdown(std::chrono::milliseconds(0));
    if (thread.joinable()) thread.join();
  }
};

// "host:port" (host an IP address, in brackets for IPv6; none: every local address).
Result<std::pair<std::string, int>> SplitHostPort(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos)
    return Error("metrics_addr " + std::string(addr) + ": no port");
  std::string_view host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int port = 0;
  std::string_view digits = addr.substr(colon + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || port < 0 ||
      port > 65535) {
    return Error("metrics_addr " + std::string(addr) + ": bad port");
  }
  return std::make_pair(std::string(host), port);
}

// Opens the metrics listener and serves it on its thread; the error when it cannot listen.
Status StartMetricsListener(MetricsListener& m, std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp.ok()) return hp.status();
  m.router.GET("/metrics", metrics::PromMetricsHandler(), /*non_blocking=*/true);
  http::ServerOptions o;
  o.host = hp->first;
  o.port = hp->second;
  o.io_threads = 1;
  // Numbered apart (past the admin listener's 256), so this loop neither shares a public loop's
  // store shares nor resets the process's loop count they are sized by.
  o.loop_base = 257;
  auto listening = std::make_shared<std::promise<Status>>();
  o.on_listening = [listening](int) { listening->set_value(Ok()); };
  m.server = std::make_unique<http::Server>(m.router, std::move(o));
  m.thread = std::thread([&m, listening] {
    Status st = m.server->Serve();
    if (!st.ok()) listening->set_value(st);
  });
  return listening->get_future().get();
}

// The router and its server live together: the server reads the router while serving.
struct Running {
  explicit Running(bool debug_notes) : router(debug_notes) {}
  http::Router router;
  std::unique_ptr<http::Server> server;
  std::chrono::milliseconds unready{0};
  std::unique_ptr<MetricsListener> metrics;  // with metrics_addr only
};

// The one running server, so a signal handler's Shutdown can reach it.
StopGate<Running> g_gate;

// Binds the stores into a handler of the table.
template <void (*Fn)(http::Context&, const conf::Stores&)>
http::Handler Bound(const char* name, const conf::Stores& stores) {
  // The lambda holds its own copy of the stores, so the handler may outlive the reference passed
  // in. Fn is a template argument and needs no capture.
  return {name, [stores](http::Context& c) { Fn(c, stores); }};
}

}  // namespace

void Build(http::Router& r) { Build(r, conf::GetStores()); }

void Build(http::Router& r, const conf::Stores& stores) {
  if (DebugRunMode()) r.Use(http::AccessLog(xlog::logger.Raw()));
  r.Use(http::Recovery(xlog::logger.Raw()));
  // The record maps handler names to path templates from `r`, filled on first use once every
  // route below is registered.
  r.Use(reqmetrics::DefaultNew(r, stores.settings->http_max_conn, stores.settings->metrics_hosts)
            ->Instrument());

  r.GET("/test", H("services.Demo", services::Demo), /*non_blocking=*/true);
  // With a listener of its own (metrics_addr) the exposition leaves the public port.
  if (stores.settings->metrics_addr.empty()) {
    r.GET("/metrics", metrics::PromMetricsHandler(), /*non_blocking=*/true);
  }
  r.GET("/readyz", H("services.Ready", services::Ready));

  // Checked at start (CheckLimits); a table built without that check runs without limits.
  auto read = ReadLimitSettings(*stores.settings);
  const LimitSettings limits = read.ok() ? *read : LimitSettings{};
  auto limited = [&](http::RouterGroup& g, std::string_view route) -> http::RouterGroup& {
    http::RouterGroup& same = g.Group("");
    return LimitsOn(route, limits) ? same.Use(RateLimit(route, limits, stores)) : same;
  };

  http::RouterGroup& v1 = r.Group("/varnholt/v1");
  limited(v1, "login").POST("/login", Bound<services::Login>("services.Login", stores));
  http::RouterGroup& verify = limited(v1, "verify");
  verify.POST("/verify", Bound<services::Verify>("services.Verify", stores));
  v1.POST("/is_verify", Bound<services::IsVerify>("services.IsVerify", stores));
  verify.GET("/verify", Bound<services::Verify>("services.Verify", stores));
  v1.GET("/is_verify", Bound<services::IsVerify>("services.IsVerify", stores));
  v1.Any("/is_verify2", Bound<services::IsVerify2>("services.IsVerify2", stores));
  http::RouterGroup& cancel = limited(v1, "cancel");
  cancel.POST("/wapi/cancel/user", Bound<services::Cancel>("services.Cancel", stores));
  cancel.GET("/wapi/cancel/user", Bound<services::Cancel>("services.Cancel", stores));
  // Apple's server, not a player: outside /auth, no player row is found or made.
  v1.POST("/appstore/notifications",
          Bound<services::AppStoreNotifications>("services.AppStoreNotifications", stores));

  http::RouterGroup& auth = v1.Group("/auth");
  auth.Use(AuthUser(stores));
  http::RouterGroup& wallet = limited(auth, "auth");
  wallet.POST("/bean/:app_id/:channel_id/:version/:region",
              Bound<services::BeanOp>("services.BeanOp", stores));
  wallet.POST("/order/:app_id/:channel_id/:version/:region",
              Bound<services::Order>("services.Order", stores));
  limited(auth, "payback")
      .POST("/payback/appstore/:app_id/:channel_id/:version/:region",
            Bound<services::PayBack>("services.PayBack", stores));
}

Status Run(int port, std::function<void(int port)> on_listening) {
  // The first registration stays: a second Run in one process publishes nothing new.
  (void)metrics::Default().RegisterGaugeFunc(
      "varnholt_coroutines_live", "Request coroutines started and not yet finished",
      [] { return static_cast<double>(async::LiveCoroutinesTotal()); });
  auto running = std::make_shared<Running>(DebugRunMode());
  Build(running->router);
  http::ServerOptions options;
  options.port = port;
  const xconf::Settings& s = *conf::GetStores().settings;
  options.io_threads = static_cast<int>(s.http_threads);
  options.header_timeout = Millis(s.http_header_timeout);
  options.idle_timeout = Millis(s.http_idle_timeout);
  options.body_timeout = Millis(s.http_body_timeout);
  options.request_timeout = RequestTimeout(s);
  options.max_clients = static_cast<size_t>(std::max<int64_t>(0, s.http_max_clients));
  options.evict_idle_after = Millis(s.http_evict_idle_after);
  options.body_min_rate = s.http_body_min_rate;
  options.pending_bytes = static_cast<size_t>(std::max<int64_t>(0, s.http_pending_bytes));
  options.on_listening = [debug = DebugRunMode(), next = std::move(on_listening)](int bound) {
    // Debug mode has the server's own line on standard output; the other modes say it once in
    // the program log, so that every mode tells where it listens.
    if (!debug) xlog::logger.Info("Listening and serving HTTP on :%v", bound);
    if (next) next(bound);
  };
  options.on_refused = metrics::RecordHttpRefused;
  options.on_cut = [](size_t cut) {
    xlog::logger.Info(
        "drain: %d requests still running at its end were answered with their failure",
        static_cast<int64_t>(cut));
  };
  const std::chrono::milliseconds unready = Millis(s.http_unready_delay);
  running->unready = unready.count() > 0 ? unready : kUnready;
  running->server = std::make_unique<http::Server>(running->router, std::move(options));
  if (const std::string& addr = s.metrics_addr; !addr.empty()) {
    running->metrics = std::make_unique<MetricsListener>();
    if (Status st = StartMetricsListener(*running->metrics, addr); !st.ok()) return st;
  }
  if (!g_gate.Enter(running)) return Ok();
  Status st = running->server->Serve();
  g_gate.Leave(running);
  return st;
}

Status CheckLimits(const xconf::Settings& s) {
  auto read = ReadLimitSettings(s);
  return read.ok() ? Ok() : Status(read.error());
}

void Shutdown() {
  service::SetDraining(true);
  // A stop that comes before the server exists must still stop it: the gate keeps it.
  if (std::shared_ptr<Running> running = g_gate.ForStop()) {
    running->server->Shutdown(kDrain, running->unready);
  }
}

}  // namespace varnholt::router
