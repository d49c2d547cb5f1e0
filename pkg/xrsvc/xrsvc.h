// Program: the service lifecycle object. Start launches the start task, which writes
// "Starting...", runs the start routine, waits for the quit request, writes
// "Quit signal received..." and runs the stop routine. Stop requests the quit and waits for
// the start task to finish. Lifecycle lines go to the plain line log.
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/mutex.h"
#include "platform/service/service.h"

namespace varnholt::xrsvc {

// Counts running tasks; Wait blocks until the count is back at zero.
class WaitGroup {
 public:
  void Add(int n);
  void Done() { Add(-1); }
  void Wait();

 private:
  Mutex mu_;
  CondVar cv_;
  int count_ GUARDED_BY(mu_) = 0;
};

// A channel that is only ever closed: Close wakes every Wait, now and later.
class QuitChannel {
 public:
  void Close();
  void Wait();
  bool closed();

 private:
  Mutex mu_;
  CondVar cv_;
  bool closed_ GUARDED_BY(mu_) = false;
};

class Program : public service::Interface {
 public:
  Program() = default;
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  // Waits for a running start task (requesting the quit first) so it never outlives us.
  ~Program() override;

  void AddExec(std::function<void()> exec);
  void AddRecover(std::function<void()> recover);
  // What Stop does, after "Stopping...", when the start routine has not returned yet: without
  // it Stop waits for start-up to finish. The entry point ends the process there, since a
  // start-up stuck on a silent store would otherwise hold the stop for its whole deadline.
  void AddStopDuringStart(std::function<void()> abort);

  // Writes "is win service? false".
  Status Init(const service::Environment& env) override;
  // Creates the quit channel and launches the start task; returns at once.
  Status Start() override;
  // "Stopping...", closes the quit channel, waits for the start task, "Stopped.". While the
  // start routine still runs, the routine of AddStopDuringStart runs before the wait.
  Status Stop() override;

 private:
  void StartTask();

  WaitGroup wg_;
  std::shared_ptr<QuitChannel> quit_;
  std::function<void()> exec_;
  std::function<void()> recover_;
  std::function<void()> stop_during_start_;
  Mutex state_mu_;
  bool starting_ GUARDED_BY(state_mu_) = false;  // the start routine runs
  std::thread task_;
};

// The service wrapper, as used by the entry point.
inline Status Run(Program& program, std::vector<int> signals = {}) {
  return service::Run(program, std::move(signals));
}

}  // namespace varnholt::xrsvc
