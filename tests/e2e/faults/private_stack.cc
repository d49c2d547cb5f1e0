/*
 * Runs a separate MySQL and Redis for fault tests by calling the scripts/devstack script with its
 * own directory and two ports. The constructor only picks the ports; Up starts the daemons, and
 * the destructor runs the script's down command. Settings points clients at the same ports, while
 * SignalDaemon and StopDaemon find a daemon through its pid file in that directory.
 */
#include "tests/e2e/faults/private_stack.h"

#include <signal.h>
#include <sys/types.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/process.h"

namespace varnholt::testing {
namespace {

using namespace std::chrono_literals;

// True while pid runs and is not a zombie: an exited daemon's parent is init, which may take
// a moment to reap it.
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // An unreadable or missing stat entry reads as empty, which counts as gone.
  if (all.empty()) return false;
  size_t close = all.rfind(')');  // the command name may hold blanks
  // The state letter sits two past the last parenthesis: in "42 (my prog) S 1" that is index 11,
  // so the state is at 13.
  if (close == std::string::npos || close + 2 >= all.size()) return false;
  return all[close + 2] != 'Z' && all[close + 2] != 'X';
}

}  // namespace

PrivateStack::PrivateStack() {
  mysql_port_ = FreePort();
  // Redraws until the ports differ, as separate FreePort calls might return the same number.
  do {
    redis_port_ = FreePort();
  } while (redis_port_ == mysql_port_);
}

// Runs even if Up failed or was never called; a destructor has no way to return the status.
PrivateStack::~PrivateStack() { (void)Devstack("down", 60s); }

StackSettings PrivateStack::Settings() const {
  StackSettings s = StackFromEnv();
  s.mysql_addr = "127.0.0.1:" + std::to_string(mysql_port_);
  s.redis_addr = "127.0.0.1:" + std::to_string(redis_port_);
  return s;
}

Status PrivateStack::Up() { return Devstack("up", 90s); }

Status PrivateStack::Devstack(const std::string& command, std::chrono::seconds limit) {
  auto p = Process::Start({.program = std::string(VH_SOURCE_DIR) + "/scripts/devstack",
                           .args = {command},
                           .env = {{"VARNHOLT_DEVSTACK_DIR", dir_.Path()},
                                   {"VARNHOLT_MYSQL_PORT", std::to_string(mysql_port_)},
                                   {"VARNHOLT_REDIS_PORT", std::to_string(redis_port_)}}});
  if (!p.ok()) return p.error();
  ExitInfo e = (*p)->Wait(limit);
  if (!e.Exited(0)) {
    return Error("devstack " + command + ": " + e.Describe() + "\n" + (*p)->Stderr());
  }
  return Ok();
}

Status PrivateStack::SignalDaemon(const std::string& pid_file, int sig) {
  std::ifstream f(dir_.File(pid_file));
  pid_t pid = 0;
  // Zero or a negative pid would make kill signal a whole process group.
  if (!(f >> pid) || pid <= 0) return Error("no pid in " + dir_.File(pid_file));
  if (::kill(pid, sig) != 0) return Error("kill " + std::to_string(pid) + " failed");
  return Ok();
}

Status PrivateStack::StopDaemon(const std::string& pid_file) {
  std::ifstream f(dir_.File(pid_file));
  pid_t pid = 0;
  if (!(f >> pid) || pid <= 0) return Error("no pid in " + dir_.File(pid_file));
  if (::kill(pid, SIGTERM) != 0) return Error("kill " + std::to_string(pid) + " failed");
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (Alive(pid)) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      // On timeout the pid file stays, since the removal below is skipped.
      return Error(pid_file + ": daemon did not stop within 30 s");
    }
    std::this_thread::sleep_for(20ms);
  }
  // Its pid may soon belong to another process: nothing may signal it through this file.
  std::remove(dir_.File(pid_file).c_str());
  return Ok();
}

}  // namespace varnholt::testing
