// A blocking check (a store's ping) given a deadline it cannot keep by itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/error.h"

namespace varnholt::service {

// Runs `check` on a thread of its own and waits for its result up to a deadline. A check that
// overruns keeps running; a call that comes while it still runs waits for that same check
// instead of starting another, so a peer that never answers holds one thread, not one per
// call. Thread safe; the running check keeps what it needs alive, also past the Probe.
class Probe {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Probe(std::function<Status()> check);

  // Starts the check unless one runs already; the ticket names the result to wait for.
  uint64_t Begin() const;
  // The result of the check `ticket` waits for, or "<what>: no answer within <limit>" when
  // none finished by `deadline` (`limit` is only for the text).
  Status Await(uint64_t ticket, Clock::time_point deadline, std::chrono::milliseconds limit,
               const std::string& what) const;
  // Begin and Await with a deadline `limit` from now.
  Status Run(std::chrono::milliseconds limit, const std::string& what) const {
    return Await(Begin(), Clock::now() + limit, limit, what);
  }

  // True when `st` is the error of a missed deadline (kind kTimeout, code kMissedDeadline).
  static bool TimedOut(const Status& st);
  static constexpr int kMissedDeadline = 1;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace varnholt::service
