// The connection pool behind Db. Internal to platform/sql. Thread safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/sql/connection.h"
#include "platform/sql/dsn.h"
#include "platform/sql/sql.h"

namespace varnholt::sql {

class Pool;

// One borrowed connection; goes back to the pool (or is closed) when destroyed.
class Lease {
 public:
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Connection& conn() { return *conn_; }

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Opens the first connection, asks the server's version and pings.
  static Result<std::shared_ptr<Pool>> Open(Dsn dsn, Options options);
  Pool(Dsn dsn, Options options) : dsn_(std::move(dsn)), opt_(std::move(options)) {}

  // An idle connection that is still fresh and alive, else a new one.
  Result<std::unique_ptr<Lease>> Acquire();
  void Release(std::unique_ptr<Connection> conn);

  void SetMaxIdleTime(std::chrono::nanoseconds d);
  void SetMaxLifetime(std::chrono::nanoseconds d);
  PoolStats Stats();
  Status Close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  const Options& options() const { return opt_; }

 private:
  std::chrono::steady_clock::time_point Now() const;
  bool Expired(const Connection& c, std::chrono::steady_clock::time_point now) const;
  Result<std::unique_ptr<Connection>> Connect();

  const Dsn dsn_;
  const Options opt_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::deque<std::unique_ptr<Connection>> idle_;  // most recently returned at the back
  int open_ = 0;
  uint64_t opened_total_ = 0;
  std::chrono::nanoseconds max_idle_time_{0};
  std::chrono::nanoseconds max_lifetime_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace varnholt::sql
