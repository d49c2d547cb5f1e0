/*
 * Turns the admin part of the configuration into checked settings and serves the console and the
 * player API from them. ReadSettings goes through ParseAddr and ReadSecret and refuses risky or
 * clashing combinations before anything listens. Run then builds the routes with those settings
 * and stays in Serve until the server ends. Run and Shutdown share only g_gate, through which a
 * stop from another thread reaches the running server.
 */
#include "api/admin/admin.h"

#include <cctype>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>

#include "internal/admin/admin.h"
#include "pkg/xconf/settings.h"
#include "pkg/xlog/xlog.h"
#include "platform/base/stop_gate.h"
#include "platform/http/middleware.h"
#include "platform/http/server.h"

namespace varnholt::adminapi {
namespace {

constexpr std::chrono::seconds kDrain{5};
// Counted in bytes after trimming: 16 pass, 15 are refused.
constexpr size_t kMinSecret = 16;
// Far above any CPU count, so the admin loop never shares a store's per-loop share with one of
// the public server's loops.
constexpr int kLoopBase = 256;

// A comparison of text, so "0:0:0:0:0:0:0:1" does not count as loopback and needs a credential.
// ParseAddr calls this only after IsIpLiteral, so a name such as "127.example" never gets here.
bool IsLoopback(const std::string& host) {
  if (host.rfind("127.", 0) == 0) return true;
  return host == "::1";
}

bool IsIpLiteral(const std::string& host) {
  if (host.empty()) return false;
  bool v6 = host.find(':') != std::string::npos;
  for (char ch : host) {
    const bool ok = v6 ? (std::isxdigit(static_cast<unsigned char>(ch)) || ch == ':' || ch == '.')
                       : (std::isdigit(static_cast<unsigned char>(ch)) || ch == '.');
    if (!ok) return false;
  }
  return true;
}

Result<Settings> ParseAddr(const std::string& addr) {
  Settings s;
  // The last colon splits, so "[::1]:9100" gives "[::1]" and "9100" despite the colons inside the
  // host.
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Error("config: admin.addr \"" + addr + "\" has no port");
  std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") host = "127.0.0.1";
  // ":9100" means every IPv4 address; that is not loopback, so ReadSettings will demand a
  // credential.
  if (host.empty()) host = "0.0.0.0";
  if (!IsIpLiteral(host)) {
    return Error("config: admin.addr \"" + addr + "\" must be an IP address and a port");
  }
  int p = 0;
  for (char ch : port) {
    // Testing p before it grows keeps it at 655359 or less, so a long digit string cannot overflow
    // int. "70000" leaves the loop as 70000 and is caught by the range test below.
    if (!std::isdigit(static_cast<unsigned char>(ch)) || p > 65535) {
      p = -1;
      break;
    }
    p = p * 10 + (ch - '0');
  }
  // An empty port leaves p at 0, which is in range, hence its own test.
  if (port.empty() || p < 0 || p > 65535) {
    return Error("config: admin.addr \"" + addr + "\" has no valid port");
  }
  s.host = host;
  s.port = p;
  s.loopback = IsLoopback(host);
  return s;
}

Result<std::string> ReadSecret(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("config: admin.token_file " + path + " cannot be read");
  std::ostringstream out;
  out << in.rdbuf();
  std::string text = out.str();
  const auto blank = [](unsigned char ch) { return std::isspace(ch) != 0; };
  while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) text.pop_back();
  size_t first = 0;
  while (first < text.size() && blank(static_cast<unsigned char>(text[first]))) ++first;
  text.erase(0, first);
  // Measured after trimming, so padding cannot make up the length and a blank file fails here too.
  if (text.size() < kMinSecret) {
    return Error("config: the secret in admin.token_file " + path + " is shorter than " +
                 std::to_string(kMinSecret) + " characters");
  }
  return text;
}

// The listener and its router live together: the server reads the router while serving.
struct Running {
  http::Router router;
  std::unique_ptr<http::Server> server;
};

StopGate<Running> g_gate;

template <void (*Fn)(http::Context&, const conf::Stores&)>
http::Handler Bound(const char* name, const conf::Stores& stores) {
  // The lambda holds its own copy of the stores, since the handler outlives this call's reference.
  return {name, [stores](http::Context& c) { Fn(c, stores); }};
}

}  // namespace

Result<std::optional<Settings>> ReadSettings(const xconf::Settings& c) {
  const std::string& addr = c.admin.addr;
  if (addr.empty()) return std::optional<Settings>();
  auto s = ParseAddr(addr);
  if (!s.ok()) return s.error();
  const std::string& file = c.admin.token_file;
  if (!file.empty()) {
    auto secret = ReadSecret(file);
    if (!secret.ok()) return secret.error();
    s->credential = std::move(*secret);
  }
  const int64_t public_port = c.port == 0 ? 9001 : c.port;
  if (s->port == public_port) {
    return Error("config: admin.addr " + addr + " uses the public port");
  }
  if (!s->loopback && s->credential.empty()) {
    return Error("config: admin.addr " + addr +
                 " is not a loopback address and admin.token_file gives no credential");
  }
  return std::optional<Settings>(std::move(*s));
}

// The console page and script sit on `r` itself, outside Guard; only the "/admin/v1" group asks
// for the credential.
void Build(http::Router& r, const conf::Stores& stores, const Settings& s) {
  r.Use(http::Recovery(xlog::logger.Raw()));
  r.GET("/", {"admin.ConsolePage", admin::ConsolePage}, /*non_blocking=*/true);
  r.GET("/console.js", {"admin.ConsoleScript", admin::ConsoleScript}, /*non_blocking=*/true);
  http::RouterGroup& api = r.Group("/admin/v1");
  api.Use(admin::Guard(stores, s.credential));
  api.GET("/player", Bound<admin::LookupPlayer>("admin.LookupPlayer", stores));
  api.POST("/player/revoke-tokens",
           Bound<admin::RevokePlayerTokens>("admin.RevokePlayerTokens", stores));
  api.POST("/player/adjust", Bound<admin::AdjustBalance>("admin.AdjustBalance", stores));
  api.GET("/ledger.csv", Bound<admin::LedgerCsv>("admin.LedgerCsv", stores));
}

Status Run(const Settings& s, std::function<void(int port)> on_listening) {
  // Shared ownership: a Shutdown that took its pointer from the gate keeps router and server alive
  // even if Run returns meanwhile.
  auto running = std::make_shared<Running>();
  Build(running->router, conf::GetStores(), s);
  http::ServerOptions options;
  options.host = s.host;
  options.port = s.port;
  options.io_threads = 1;
  options.loop_base = kLoopBase;
  options.max_clients = 64;
  options.on_listening = std::move(on_listening);
  running->server = std::make_unique<http::Server>(running->router, std::move(options));
  // False when a stop came first: Run then ends without error and never listens.
  if (!g_gate.Enter(running)) return Ok();
  Status st = running->server->Serve();
  g_gate.Leave(running);
  return st;
}

void Shutdown() {
  // With nothing running the pointer is null and no server is touched.
  if (std::shared_ptr<Running> running = g_gate.ForStop()) running->server->Shutdown(kDrain);
}

}  // namespace varnholt::adminapi
