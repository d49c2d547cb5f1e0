#include "platform/service/probe.h"

#include <thread>

#include "platform/base/mutex.h"

namespace varnholt::service {
namespace {

constexpr std::string_view kNoAnswer = ": no answer within ";

std::string Describe(std::chrono::milliseconds d) {
  const auto ms = d.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

}  // namespace

struct Probe::State {
  std::function<Status()> check;
  Mutex mu;
  CondVar cv;
  bool running GUARDED_BY(mu) = false;
  uint64_t finished GUARDED_BY(mu) = 0;  // checks completed so far
  Status last GUARDED_BY(mu);
};

Probe::Probe(std::function<Status()> check) : s_(std::make_shared<State>()) {
  s_->check = std::move(check);
}

uint64_t Probe::Begin() const {
  MutexLock lock(s_->mu);
  if (!s_->running) {
    s_->running = true;
    // Detached on purpose: a check stuck on a silent peer must not hold up its caller.
    std::thread([s = s_] {
      Status st = s->check();
      MutexLock done(s->mu);
      s->last = std::move(st);
      s->running = false;
      ++s->finished;
      s->cv.notify_all();
    }).detach();
  }
  // The check now running is the next to finish.
  return s_->finished + 1;
}

Status Probe::Await(uint64_t ticket, Clock::time_point deadline, std::chrono::milliseconds limit,
                    const std::string& what) const {
  MutexLock lock(s_->mu);
  if (!s_->cv.wait_until(s_->mu, deadline,
                         [&]() REQUIRES(s_->mu) { return s_->finished >= ticket; })) {
    return Error(ErrorKind::kTimeout, what + std::string(kNoAnswer) + Describe(limit),
                 kMissedDeadline);
  }
  return s_->last;
}

bool Probe::TimedOut(const Status& st) {
  // A check that failed on a time-out of its own is an error of the store, not a missed deadline.
  return st.Is(ErrorKind::kTimeout) && st.error().code == kMissedDeadline;
}

}  // namespace varnholt::service
