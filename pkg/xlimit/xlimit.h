// Fixed-window request counts in Redis, shared by every instance of the service.
//
// A window is aligned to Redis's own clock (its start is a multiple of the window length since
// the epoch), so every instance counts into the same window whatever its own clock says. A
// counter is one key per window, "varnholt_rl:<name>:<window start ms>", expiring shortly after
// its window ends. Thread safe (a Client is).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/redis/redis.h"

namespace varnholt::xlimit {

// At most `count` requests per `window`; off when either is not positive.
struct Rule {
  int64_t count = 0;
  std::chrono::milliseconds window{0};
  bool on() const { return count > 0 && window.count() > 0; }
};

// One thing counted under a rule, e.g. {"login:<uuid>", rule}.
struct Counted {
  std::string name;
  Rule rule;
};

struct Verdict {
  bool allowed = true;
  // Until the window that refused ends (allowed: 0).
  std::chrono::milliseconds retry_after{0};
};

// Counts one request against each of `counted` (rules that are off are skipped) in one round
// trip; refused when any count went past its rule. Every request is counted, refused ones
// too, so a client that keeps trying stays refused until the window ends. The error of Redis
// when it fails (the caller chooses whether that refuses).
Result<Verdict> Hit(const redis::Client& rds, const std::vector<Counted>& counted);

}  // namespace varnholt::xlimit
