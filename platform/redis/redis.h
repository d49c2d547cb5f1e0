// Redis access: a pooled client over hiredis.
//
// A Client is a cheap handle (copy it freely) over one shared pool. Connections are opened on
// demand (AUTH and SELECT on connect), kept for reuse up to the pool size, and dropped after
// an I/O error or when the server has closed them. Commands have no read time limit. A command
// waits up to `pool_timeout` for a free connection when the pool is exhausted. Thread safe.
//
// Errors: a reply error carries the server's text ("NOAUTH Authentication required."); a
// connection failure reads "connect <addr>: <reason>"; after Close: "redis: client is closed".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace varnholt::redis {

class Pool;

struct Options {
  std::string addr;      // host:port; empty: 127.0.0.1:6379
  std::string password;  // empty: no AUTH
  int64_t db = 0;        // SELECT when not 0
  int pool_size = 0;     // <= 0: DefaultPoolSize()
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds pool_timeout{5000};
};

// Ten connections per processor core.
int DefaultPoolSize();

// A reply, reduced to what the service looks at.
struct Reply {
  enum class Type { kString, kStatus, kInteger, kNil, kArray };
  Type type = Type::kNil;
  std::string str;  // kString, kStatus
  int64_t integer = 0;
  std::vector<Reply> elements;  // kArray
};

struct PoolStats {
  int open = 0;
  int idle = 0;
  uint64_t opened_total = 0;
};

class Client {
 public:
  // A handle that is not open: every command returns an error.
  Client() = default;
  // Makes the client; no connection is opened yet.
  explicit Client(Options options);

  bool is_open() const;
  int pool_size() const;
  const void* address() const { return pool_.get(); }
  PoolStats Stats() const;

  // Any command; a reply error comes back as an Error with the server's text.
  Result<Reply> Command(const std::vector<std::string>& args) const;

  Status Ping() const;
  // SET with an expiry in milliseconds; ttl <= 0 stores without expiry.
  Status Set(std::string_view key, std::string_view value, std::chrono::milliseconds ttl) const;
  // The value, or std::nullopt when the key does not exist.
  Result<std::optional<std::string>> Get(std::string_view key) const;
  // PTTL: remaining time; -1 ms for a key without expiry, -2 ms for a missing key.
  Result<std::chrono::milliseconds> Ttl(std::string_view key) const;
  // Restarts a key's expiry; false when the key does not exist.
  Result<bool> Expire(std::string_view key, std::chrono::milliseconds ttl) const;
  // Number of keys removed.
  Result<int64_t> Del(std::string_view key) const;

  // Closes idle connections now and borrowed ones when they come back. Idempotent.
  Status Close() const;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace varnholt::redis
