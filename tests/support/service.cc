/*
 * Runs one built program against a generated config.yaml in a private temporary directory and
 * sends it HTTP requests. The constructor writes the config, starts the process and waits until it
 * serves; the outcome is kept in ok_, which a test checks before using the other members. The
 * destructor stops the process while the directory still exists.
 */
#include "tests/support/service.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

namespace varnholt::testing {

using namespace std::chrono_literals;

RunningService::RunningService(const std::string& program, ServiceConfig config,
                               const StackSettings& stack) {
  // Takes the port as an argument because ServeOnFreePort supplies it, and rewrites config.yaml on
  // each call so that file and port agree.
  auto start = [&](int port) -> std::unique_ptr<Process> {
    config.port = port;
    if (!WriteServiceConfig(dir_.Path(), config, stack).ok()) return nullptr;
    auto p = Process::Start({.program = BuiltProgram(program),
                             .cwd = dir_.Path(),
                             .env = {{"VARNHOLT_HTTP_MODE", config.run_mode}},
                             .read_output = config.read_output,
                             .output_file = config.output_file});
    return p.ok() ? std::move(*p) : nullptr;
  };
  if (config.port) {
    port_ = *config.port;
    proc_ = start(port_);
    ok_ = proc_ && WaitForPort(port_, 20s, *proc_);
    return;
  }
  Served s = ServeOnFreePort(start, 20s);
  port_ = s.port;
  proc_ = std::move(s.proc);
  ok_ = s.serving;
}

RunningService::~RunningService() {
  if (proc_ && proc_->Running()) {
    (void)proc_->Signal(SIGTERM);
    proc_->Wait(20s);
  }
}

std::string RunningService::Output() const {
  return proc_ ? proc_->Stdout() + proc_->Stderr() : "";
}

std::string RunningService::Tail() const {
  if (!proc_) return "<not started>";
  std::string all = proc_->Stdout() + "\n--- stderr ---\n" + proc_->Stderr();
  // Keeps the last 4000 bytes: of 5000, the first 1000 go, so stdout is cut before stderr.
  return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
}

HttpReply RunningService::Post(const std::string& target, std::string_view body,
                               const std::string& type) {
  auto r = HttpPost(port_, target, body, {{"Content-Type", type}});
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
  // EXPECT does not end the test, so a failed exchange hands back a default-constructed reply.
  return r.ok() ? *r : HttpReply{};
}

HttpReply RunningService::Get(const std::string& target) {
  auto r = HttpGet(port_, target);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
  return r.ok() ? *r : HttpReply{};
}

}  // namespace varnholt::testing
