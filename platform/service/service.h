// The service wrapper: runs a lifecycle object's Init and Start, waits for SIGINT or
// SIGTERM, then runs Stop.
#pragma once

#include <vector>

#include "platform/base/error.h"

namespace varnholt::service {

// What Init learns about how the process was started.
class Environment {
 public:
  bool IsWindowsService() const { return false; }
};

// A lifecycle object driven by Run.
class Interface {
 public:
  virtual ~Interface() = default;
  virtual Status Init(const Environment& env) = 0;
  // Must return promptly; long work belongs on a task of the object's own.
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
};

// Calls Init and Start (returning the first error), then subscribes to `signals` (empty:
// SIGINT and SIGTERM; only those two are supported), waits for the first, calls Stop and
// returns its result.
//
// Signals: Run blocks SIGINT and SIGTERM in the calling thread first, so every thread
// started afterwards inherits the block and a dedicated thread takes them with sigwait.
// Until the subscription (after Start returns) a signal still has its usual effect (the
// process is killed by it). After it, the first signal is handed to Run, one more is held
// and any further ones are discarded; none of them ends the process. Other signals keep
// their default effect throughout. Call Run before starting other threads.
Status Run(Interface& program, std::vector<int> signals = {});

}  // namespace varnholt::service
