// The connection pools behind Db. Internal to platform/sql.
//
// One Pool per handle, holding one Shard per I/O thread (made on that thread's first use and
// only ever touched by it, so without a lock) and one locked Shard for callers off the I/O
// threads (start-up, the stop routine, tests). The handle's connection cap is split across the
// I/O threads' shards; the locked shard may use all of it, and the I/O threads adopt its idle
// connections before opening their own, so the one opened at start-up is not left over.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/async.h"
#include "platform/base/mutex.h"
#include "platform/sql/connection.h"
#include "platform/sql/dsn.h"
#include "platform/sql/sql.h"

namespace varnholt::sql {

class Pool;

// A borrower queued at a shard's cap. The releasing side either hands it a connection or
// passes it the slot of one it closed (the borrower then opens its own).
struct PoolWaiter {
  async::Wakeup wake;
  std::unique_ptr<Connection> conn;
  bool slot = false;
};

struct Shard {
  Shard(int loop, int max_open) : index(loop), cap(max_open) {}
  ~Shard();

  const int index;                               // I/O thread, -1 for the locked shard
  const int cap;                                 // connections open at once, 0: no limit
  std::mutex mu;                                 // locked shard only
  std::deque<std::unique_ptr<Connection>> idle;  // most recently returned at the back
  std::deque<PoolWaiter*> waiters;               // first come first served
  // Written by the owning side only; atomic so that Stats may read them from anywhere.
  std::atomic<int> open{0};
  std::atomic<int> idle_count{0};
};

// One borrowed connection; goes back to its shard (or is closed) when destroyed, which must
// happen on the thread that borrowed it.
class Lease {
 public:
  Lease(std::shared_ptr<Pool> pool, Shard* shard, std::unique_ptr<Connection> conn)
      : pool_(std::move(pool)), shard_(shard), conn_(std::move(conn)) {}
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Connection& conn() { return *conn_; }

 private:
  std::shared_ptr<Pool> pool_;
  Shard* shard_;
  std::unique_ptr<Connection> conn_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // I/O threads beyond this many get an error instead of a pool.
  static constexpr int kMaxLoops = 512;

  // Opens the first connection, asks the server's version and pings.
  static Result<std::shared_ptr<Pool>> Open(Dsn dsn, Options options);
  Pool(Dsn dsn, Options options);
  ~Pool();

  // An idle connection that is still fresh and alive, else a new one while under the cap,
  // else the next one given back, waiting at most the pool time-out.
  Result<std::unique_ptr<Lease>> Acquire();
  void Release(Shard* shard, std::unique_ptr<Connection> conn);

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
  // The calling thread's shard; null for an I/O thread index beyond kMaxLoops.
  Shard* Local();
  int LoopCap(int index) const;
  // A connection was opened to address `index` of the list: a change of address is counted.
  void NoteAddress(int index, const std::string& text);
  // An idle connection of the locked shard, moved to `to` (counted there).
  std::unique_ptr<Connection> Adopt(Shard& to);
  // Closes the shard's idle connections and wakes its waiters (they then see closed()).
  void Drain(Shard& s, std::vector<std::unique_ptr<Connection>>& drop);

  // The node check: finds the node to use, then rechecks every interval until Close.
  void CheckNodes(bool first);
  void CheckLoop();
  bool OnNode(const Connection& c) const {
    const int n = node_.load(std::memory_order_relaxed);
    return n < 0 || c.node == n;
  }
  // `index` of the list as a DSN of its own.
  Dsn At(size_t index) const;

  const Dsn dsn_;
  const Options opt_;
  const Timeouts timeouts_;
  Shard shared_;
  std::array<std::atomic<Shard*>, kMaxLoops> loops_{};
  std::atomic<uint64_t> opened_total_{0};
  // Counted by each connection as it is destroyed; the pool outlives its connections.
  std::atomic<uint64_t> closed_total_{0};
  std::atomic<int> waiting_{0};
  std::atomic<int64_t> max_idle_time_ns_{0};
  std::atomic<int64_t> max_lifetime_ns_{0};
  std::atomic<bool> closed_{false};
  Mutex addr_mu_;
  int current_ GUARDED_BY(addr_mu_) = -1;  // address of the latest connection opened
  std::string current_text_ GUARDED_BY(addr_mu_);
  std::atomic<uint64_t> failovers_{0};
  // The node in use when the check runs; -1 without it (or before its first answer).
  std::atomic<int> node_{-1};
  // The check's own state, touched by its thread only (the first round by Open).
  std::vector<std::unique_ptr<Connection>> check_conns_;
  std::vector<int> streak_;  // > 0: healthy answers in a row, < 0: failures in a row
  std::vector<bool> healthy_;
  std::mutex check_mu_;
  std::condition_variable check_cv_;
  bool check_stop_ = false;  // under check_mu_
  std::thread checker_;
};

}  // namespace varnholt::sql
