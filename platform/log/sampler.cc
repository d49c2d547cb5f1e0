#include "platform/log/sampler.h"

namespace varnholt::log {
namespace {

constexpr int kSampleFirst = 100;
constexpr int kSampleThereafter = 100;
constexpr std::chrono::seconds kSampleTick{1};
// Past this many distinct (level, message) keys, expired counters are dropped so varying
// messages cannot grow the table without bound.
constexpr size_t kSamplePruneAt = 4096;

}  // namespace

// First 100 per tick and (level, message), then every 100th.
bool Sampler::Admit(Level level, std::string_view msg, std::chrono::system_clock::time_point now) {
  MutexLock lock(mu_);
  std::string key;
  key.reserve(msg.size() + 1);
  key.push_back(static_cast<char>('0' + static_cast<int>(level)));
  key.append(msg);
  if (counters_.size() >= kSamplePruneAt && counters_.find(key) == counters_.end()) {
    std::erase_if(counters_, [&](const auto& kv) { return now >= kv.second.reset_at; });
  }
  Counter& c = counters_[key];
  if (c.count == 0 || now >= c.reset_at) {
    c.reset_at = now + kSampleTick;
    c.count = 0;
  }
  uint64_t n = ++c.count;
  if (n <= kSampleFirst) return true;
  return (n - kSampleFirst) % kSampleThereafter == 0;
}

}  // namespace varnholt::log
