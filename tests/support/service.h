// One run of a built program for e2e tests: its own directory and config.yaml, the run mode
// of config.run_mode (release unless set), waited on until it serves; stopped with SIGTERM when it
// goes away.
//
//   ServiceConfig c;  c.cancel_user = peer.Url();
//   RunningService svc("varnholt", c);
//   ASSERT_TRUE(svc.ok()) << svc.Tail();
//   EXPECT_EQ(svc.Get("/test").body, "\"kk\"");
#pragma once

#include <memory>
#include <string>

#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/stack.h"

namespace varnholt::testing {

class RunningService {
 public:
  // Unset `config.port`: a port from FreePort, and a fresh one when that was taken first.
  RunningService(const std::string& program, ServiceConfig config,
                 const StackSettings& stack = StackFromEnv());
  ~RunningService();
  RunningService(const RunningService&) = delete;
  RunningService& operator=(const RunningService&) = delete;

  bool ok() const { return ok_; }  // started and serving
  int port() const { return port_; }
  Process& proc() { return *proc_; }
  bool Running() { return proc_ && proc_->Running(); }
  std::string Output() const;  // stdout then stderr
  std::string Tail() const;    // the end of both streams, for failure messages

  // Requests that record a test failure when the exchange itself fails.
  HttpReply Post(const std::string& target, std::string_view body,
                 const std::string& type = "application/x-www-form-urlencoded");
  HttpReply Get(const std::string& target);

 private:
  TempDir dir_;
  int port_ = 0;
  bool ok_ = false;
  std::unique_ptr<Process> proc_;
};

}  // namespace varnholt::testing
