/*
 * Maps arbitrary text to a limited set of label values. Fixed values are matched first and uncut;
 * others are cut, then looked up or learned under mu_.
 */
#include "lib/metrics/reqmetrics/label_set.h"

namespace varnholt::reqmetrics {

std::string_view CutLabel(std::string_view value, size_t max_bytes) {
  if (value.size() <= max_bytes) return value;
  // With max_bytes 3 and bytes 61 61 C3 A9, index 3 holds a continuation byte, so the cut moves to
  // 2 and drops the whole character.
  size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
  return value.substr(0, cut);
}

BoundedLabel::BoundedLabel(std::vector<std::string> fixed, size_t learn, size_t max_bytes)
    : fixed_(fixed.begin(), fixed.end()), learn_(learn), max_bytes_(max_bytes) {
  if (learn_ == 0) full_ = true;
}

std::string_view BoundedLabel::Map(std::string_view value) {
  if (auto it = fixed_.find(value); it != fixed_.end()) return *it;
  const std::string_view cut = CutLabel(value, max_bytes_);
  {
    ReaderLock lock(mu_);
    if (auto it = learned_.find(cut); it != learned_.end()) return *it;
  }
  if (full_.load(std::memory_order_acquire)) return kOtherLabel;
  WriterLock lock(mu_);
  // Another thread may have learned this value between the two locks.
  if (auto it = learned_.find(cut); it != learned_.end()) return *it;
  if (learned_.size() >= learn_) {
    full_.store(true, std::memory_order_release);
    return kOtherLabel;
  }
  auto it = learned_.emplace(cut).first;
  if (learned_.size() >= learn_) full_.store(true, std::memory_order_release);
  return *it;
}

}  // namespace varnholt::reqmetrics
