// A bounded set of label values for labels a client chooses (the Host header, the method), so
// that no client can grow the number of series.
//
//   BoundedLabel hosts({}, 16);          // the first 16 distinct hosts (cut to 64 bytes)
//   hosts.Map("svc:9001")                // "svc:9001"; the 17th distinct host on: "other"
//   BoundedLabel only({"a", "b"}, 0);    // "a", "b", everything else "other"
//
// Thread safety: Map may be called from any thread at once. After the learned set is full,
// and for every fixed value, Map takes no exclusive lock and never allocates.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/base/mutex.h"

namespace varnholt::reqmetrics {

inline constexpr std::string_view kOtherLabel = "other";
inline constexpr size_t kLearnedLabels = 16;
inline constexpr size_t kLabelBytes = 64;

class BoundedLabel {
 public:
  // `fixed`: values always kept as they are. `learn`: how many other distinct values are kept,
  // first come first kept, each cut to `max_bytes` (never inside a UTF-8 character).
  BoundedLabel(std::vector<std::string> fixed, size_t learn, size_t max_bytes = kLabelBytes);
  BoundedLabel(const BoundedLabel&) = delete;
  BoundedLabel& operator=(const BoundedLabel&) = delete;

  // The label value for `value`: itself when fixed, its cut form when learned (now or
  // before), "other" otherwise. The view stays valid as long as this set.
  std::string_view Map(std::string_view value);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Set = std::unordered_set<std::string, Hash, std::equal_to<>>;

  const Set fixed_;
  const size_t learn_;
  const size_t max_bytes_;
  SharedMutex mu_;
  Set learned_ GUARDED_BY(mu_);  // element references stay valid across rehashing
  std::atomic<bool> full_{false};
};

// The prefix of `value` of at most `max_bytes`, cut before a UTF-8 continuation byte.
std::string_view CutLabel(std::string_view value, size_t max_bytes);

}  // namespace varnholt::reqmetrics
