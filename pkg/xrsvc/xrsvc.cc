/*
 * Runs the service's start and stop routines on one background task, with a latch and a counter
 * tying it to the controlling thread. Start launches the task, which runs exec_, blocks on the
 * latch, runs recover_ and then counts down; Stop closes the latch, waits for that count and
 * joins. The task reads its routines without a lock, so they must be set before Start.
 */
#include "pkg/xrsvc/xrsvc.h"

#include "platform/log/plainlog.h"

namespace varnholt::xrsvc {

void WaitGroup::Add(int n) {
  MutexLock lock(mu_);
  count_ += n;
  if (count_ <= 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  MutexLock lock(mu_);
  cv_.wait(mu_, [this]() REQUIRES(mu_) { return count_ <= 0; });
}

void QuitChannel::Close() {
  MutexLock lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void QuitChannel::Wait() {
  MutexLock lock(mu_);
  cv_.wait(mu_, [this]() REQUIRES(mu_) { return closed_; });
}

bool QuitChannel::closed() {
  MutexLock lock(mu_);
  return closed_;
}

Program::~Program() {
  if (task_.joinable()) {
    if (quit_) quit_->Close();
    task_.join();
  }
}

void Program::AddExec(std::function<void()> exec) { exec_ = std::move(exec); }

void Program::AddRecover(std::function<void()> recover) { recover_ = std::move(recover); }

void Program::AddStopDuringStart(std::function<void()> abort) {
  stop_during_start_ = std::move(abort);
}

Status Program::Init(const service::Environment& env) {
  log::Plainf("is win service? %v\n", env.IsWindowsService());
  return Ok();
}

Status Program::Start() {
  quit_ = std::make_shared<QuitChannel>();
  {
    // Set before the task exists, so a stop right after Start already sees start-up.
    MutexLock lock(state_mu_);
    starting_ = true;
  }
  // Counted before the thread exists, so a quick Stop cannot find zero in Wait.
  wg_.Add(1);
  task_ = std::thread([this] { StartTask(); });
  return Ok();
}

Status Program::Stop() {
  log::Plain("Stopping...");
  if (quit_) quit_->Close();
  bool starting;
  {
    MutexLock lock(state_mu_);
    starting = starting_;
  }
  // Runs without state_mu_ held, because StartTask needs it to clear starting_.
  if (starting && stop_during_start_) stop_during_start_();
  wg_.Wait();
  if (task_.joinable()) task_.join();
  log::Plain("Stopped.");
  return Ok();
}

void Program::StartTask() {
  log::Plain("Starting...");
  if (exec_) exec_();
  {
    MutexLock lock(state_mu_);
    starting_ = false;
  }
  // Returns at once when Stop came during start-up, because the latch stays closed.
  quit_->Wait();
  log::Plain("Quit signal received...");
  if (recover_) recover_();
  wg_.Done();
}

}  // namespace varnholt::xrsvc
