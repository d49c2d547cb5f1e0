// Log sampling: a burst of one message is cut down so a flood cannot drown the rest.
// Thread safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/base/mutex.h"
#include "platform/log/logger.h"

namespace varnholt::log {

class Sampler {
 public:
  // True when the entry (level, msg) at `now` is written.
  bool Admit(Level level, std::string_view msg, std::chrono::system_clock::time_point now);

 private:
  struct Counter {
    std::chrono::system_clock::time_point reset_at;
    uint64_t count = 0;
  };
  Mutex mu_;
  std::unordered_map<std::string, Counter> counters_ GUARDED_BY(mu_);
};

}  // namespace varnholt::log
