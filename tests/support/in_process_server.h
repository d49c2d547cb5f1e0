// A server for `router` on a free port and a thread of its own, for integration tests that
// drive handlers over HTTP without starting the program. Stopped (2 s drain) and joined at
// destruction; the router must outlive it. Header only: its users link vh_http themselves.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "platform/http/router.h"
#include "platform/http/server.h"

namespace varnholt::testing {

class InProcessServer {
 public:
  explicit InProcessServer(const http::Router& router) {
    auto listening = std::make_shared<std::promise<int>>();
    http::ServerOptions options;
    options.io_threads = 2;
    options.on_listening = [listening](int port) { listening->set_value(port); };
    server_ = std::make_unique<http::Server>(router, options);
    serving_ = std::thread([this] { (void)server_->Serve(); });
    auto ready = listening->get_future();
    if (ready.wait_for(std::chrono::seconds(10)) == std::future_status::ready) port_ = ready.get();
  }
  ~InProcessServer() {
    server_->Shutdown(std::chrono::milliseconds(2000));
    serving_.join();
  }
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  // The port it listens on; 0 when it did not start listening within 10 s.
  int port() const { return port_; }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
  int port_ = 0;
};

}  // namespace varnholt::testing
