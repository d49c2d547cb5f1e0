#include "platform/service/probe.h"

#include <condition_variable>
#include <mutex>
#include <thread>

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
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;
  uint64_t finished = 0;  // checks completed so far
  Status last;
};

Probe::Probe(std::function<Status()> check) : s_(std::make_shared<State>()) {
  s_->check = std::move(check);
}

uint64_t Probe::Begin() const {
  std::lock_guard lock(s_->mu);
  if (!s_->running) {
    s_->running = true;
    // Detached on purpose: a check stuck on a silent peer must not hold up its caller.
    std::thread([s = s_] {
      Status st = s->check();
      std::lock_guard done(s->mu);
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
  std::unique_lock lock(s_->mu);
  if (!s_->cv.wait_until(lock, deadline, [&] { return s_->finished >= ticket; })) {
    return Error(what + std::string(kNoAnswer) + Describe(limit));
  }
  return s_->last;
}

bool Probe::TimedOut(const Status& st) {
  return !st.ok() && st.error().text.find(kNoAnswer) != std::string::npos;
}

}  // namespace varnholt::service
