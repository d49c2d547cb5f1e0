// A MariaDB and a Redis of the test's own (scripts/devstack with a temporary data directory and
// free ports), so that a test can stop and restart them without touching the shared stack.
//
//   PrivateStack stack;
//   ASSERT_FALSE(stack.Up());           // a few seconds: MariaDB initialises its data directory
//   ... stack.Settings() for the service's config ...
//   ASSERT_FALSE(stack.StopMysql());    // SIGTERM to mariadbd, waits until it has gone
//   ASSERT_FALSE(stack.Up());           // starts what is not running, waits until it answers
//
// Destruction runs `scripts/devstack down` for this directory, whatever happened before.
#pragma once

#include <signal.h>

#include <chrono>
#include <string>

#include "platform/base/error.h"
#include "tests/support/stack.h"

namespace varnholt::testing {

class PrivateStack {
 public:
  PrivateStack();
  ~PrivateStack();
  PrivateStack(const PrivateStack&) = delete;
  PrivateStack& operator=(const PrivateStack&) = delete;

  Status Up();
  Status StopMysql() { return StopDaemon("mysql.pid"); }
  Status StopRedis() { return StopDaemon("redis.pid"); }
  // SIGSTOP / SIGCONT to mariadbd: a store that keeps its connections and answers nothing.
  Status FreezeMysql() { return SignalDaemon("mysql.pid", SIGSTOP); }
  Status ThawMysql() { return SignalDaemon("mysql.pid", SIGCONT); }

  // Store settings for ServiceConfig and direct connections: same user, password and database
  // as the shared stack, on this stack's ports.
  StackSettings Settings() const;

 private:
  Status Devstack(const std::string& command, std::chrono::seconds limit);
  Status StopDaemon(const std::string& pid_file);
  Status SignalDaemon(const std::string& pid_file, int sig);

  TempDir dir_;
  int mysql_port_ = 0;
  int redis_port_ = 0;
};

}  // namespace varnholt::testing
