// A sharded map from a label-value key to the series prometheus-cpp made for it, so the hot
// path skips building a label map and prometheus-cpp's own hashing and locking.
//
// Thread safety: Get may be called from any thread at once. Series are never removed from
// their family, so the references handed out stay valid as long as the family.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/base/mutex.h"

namespace varnholt::reqmetrics {

// Builds a collision-free key from label values (each is length-prefixed).
class SeriesKey {
 public:
  SeriesKey& Add(std::string_view value) {
    auto n = static_cast<uint32_t>(value.size());
    key_.append(reinterpret_cast<const char*>(&n), sizeof n);
    key_.append(value);
    return *this;
  }
  void Clear() { key_.clear(); }
  std::string_view View() const { return key_; }

 private:
  std::string key_;
};

template <typename Series>
class SeriesCache {
 public:
  // The series of `key`; `make` (returning Series&) runs once per key, on a miss.
  template <typename Make>
  Series& Get(std::string_view key, Make&& make) {
    size_t h = std::hash<std::string_view>{}(key);
    Shard& s = shards_[h % kShards];
    {
      ReaderLock lock(s.mu);
      if (auto it = s.map.find(key); it != s.map.end()) return *it->second;
    }
    WriterLock lock(s.mu);
    if (auto it = s.map.find(key); it != s.map.end()) return *it->second;
    Series& series = make();
    s.map.emplace(std::string(key), &series);
    return series;
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Shard {
    SharedMutex mu;
    std::unordered_map<std::string, Series*, Hash, std::equal_to<>> map GUARDED_BY(mu);
  };
  static constexpr size_t kShards = 16;
  std::array<Shard, kShards> shards_;
};

}  // namespace varnholt::reqmetrics
