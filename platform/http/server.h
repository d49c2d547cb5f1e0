// HTTP/1.1 server: one io_context per I/O thread (SO_REUSEPORT), keep-alive, request bodies
// limited to 8 MiB (413), heads and trailer sections to 64 KiB (431), malformed requests 400
// and closed. Framing that could be read two ways (Transfer-Encoding not ending in chunked, or
// with Content-Length, or on HTTP/1.0; an HTTP/1.1 request without exactly one Host) and a Host
// that is no host[:port] are 400, a transfer coding besides chunked 501, all closed before the
// body is read. An absolute-form target is served as its path.
// Hostile clients are bounded: a deadline for the head, an idle time-out between requests, a
// body (and answer) deadline that restarts on progress at a minimum rate, a byte budget for
// requests still arriving, and a cap on client connections at which the one waiting longest
// for a request (a kept-alive one only once idle past the usual send interval) is closed.
// Each chain runs on a coroutine of the I/O thread that read its request (platform/async), so
// a chain that waits on a store or a peer holds only itself; non-blocking routes run inline.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/http/router.h"

namespace varnholt::http {

struct ServerOptions {
  int port = 0;        // 0: any free port (tests)
  std::string host;    // an IP address to listen on; empty: every local address
  int io_threads = 0;  // 0: one per CPU of the process's affinity mask
  size_t body_limit = 8u << 20;
  // 0 (or less) selects the default in brackets.
  std::chrono::milliseconds header_timeout{0};  // whole head, from its first byte; a new
                                                // connection's from its start [10 s]
  std::chrono::milliseconds idle_timeout{0};    // kept-alive, until the next head begins [75 s]
  std::chrono::milliseconds body_timeout{0};    // without progress writing an answer, and
                                                // reading a body without body_min_rate [10 s]
  // Bytes a second a body must average over each body_timeout; a slower one is closed [1 KiB].
  int64_t body_min_rate = 0;
  // Bytes all connections may hold for requests still arriving (heads and bodies); past it
  // the connection holding the most is refused 503 and closed [512 MiB].
  size_t pending_bytes = 0;
  // The budget of one request's chain, from the end of its head and body (async::Budget):
  // every wait of its stores and outbound calls ends by then [none].
  std::chrono::milliseconds request_timeout{0};
  // Open client connections [RLIMIT_NOFILE less max(256, a quarter); with 0, Serve first
  // raises the soft descriptor limit to the hard one].
  size_t max_clients = 0;
  // At the cap, a kept-alive connection idle this long may be closed to make room; one idle
  // for less is a client about to send its next request [2 s]. Near the cap (its last
  // sixteenth) answers carry Connection: close instead.
  std::chrono::milliseconds evict_idle_after{0};
  // A second server of the process numbers its loops from here, so the per-loop shares of the
  // stores never meet another server's loop; it leaves the process's loop count to the first.
  int loop_base = 0;
  std::function<void(int port)> on_listening;  // called once the listener is open
  // Called on the I/O thread for every 400, 413 or 431 the server itself answers (metrics).
  std::function<void(int code)> on_refused;
  // Called once serving has stopped, with the number of requests still running at the end of
  // the drain, when there were any.
  std::function<void(size_t cut)> on_cut;
};

class Server {
 public:
  // `router` must outlive the server and any handler still running after it.
  Server(const Router& router, ServerOptions options);
  // Shuts down without drain if still serving. Chains still running then have their waits cut
  // short and get up to 1 s to end; a loop whose chains outlast that is left in place, never
  // freed under them.
  ~Server();  // NOLINT(bugprone-exception-escape): only a failed allocation in asio::post
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener on "host:port" (no host: every local address) and serves until
  // Shutdown; returns the error when the listener cannot be opened.
  Status Serve();
  // Serves on for `unready` with every answer closing its connection (a balancer's checks see
  // the instance go meanwhile), then stops accepting and lets requests in flight finish for up
  // to `drain`. Requests still running then have their waits cut short, so each answers its
  // route's failure, or 503 after 1 s more; on_cut reports how many. Then stops serving.
  // Safe to call from any thread, also before Serve returns or when it never started.
  void Shutdown(std::chrono::milliseconds drain,
                std::chrono::milliseconds unready = std::chrono::milliseconds(0));
  int port() const;  // bound port once listening, else 0

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnholt::http
