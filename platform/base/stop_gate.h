// The one running instance of a listener, as its stop request sees it. A stop may arrive (from a
// signal's routine) before the instance serves: it is then kept, and the instance that comes
// next does not start. Thread safe.
#pragma once

#include <memory>
#include <utility>

#include "platform/base/mutex.h"

namespace varnholt {

template <typename T>
class StopGate {
 public:
  // Makes `running` the current instance; false, using the stop up, when a stop came first.
  bool Enter(std::shared_ptr<T> running) {
    MutexLock lock(mu_);
    if (stop_pending_) {
      stop_pending_ = false;
      return false;
    }
    current_ = std::move(running);
    return true;
  }
  // After `running` has served: it is no longer the one a stop reaches.
  void Leave(const std::shared_ptr<T>& running) {
    MutexLock lock(mu_);
    if (current_ == running) current_.reset();
  }
  // The instance to stop; none when nothing serves yet, and the stop is then kept for Enter.
  std::shared_ptr<T> ForStop() {
    MutexLock lock(mu_);
    if (!current_) stop_pending_ = true;
    return current_;
  }

 private:
  Mutex mu_;
  std::shared_ptr<T> current_ GUARDED_BY(mu_);
  bool stop_pending_ GUARDED_BY(mu_) = false;
};

}  // namespace varnholt
