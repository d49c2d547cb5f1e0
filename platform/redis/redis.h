// Redis access over hiredis, on two paths behind one Client.
//
// On a request coroutine (async::InCoroutine() on an I/O loop) a command goes over the one
// pipelined connection that the client keeps per I/O loop: the coroutine is suspended until
// its reply arrives and the loop serves other requests meanwhile. Anywhere else (start-up,
// tests, the stop routine) a command borrows a blocking connection from a pool: connections
// are opened on demand, kept for reuse up to the pool size, and dropped after an I/O error or
// when the server has closed them; a command waits up to `pool_timeout` for a free one.
// Every connection sends AUTH and SELECT as it opens. A Client is a cheap handle (copy it
// freely) over one shared state. Thread safe.
//
// Deadlines (both paths): opening a connection is bounded by `connect_timeout`, a reply by
// `read_timeout` and sending by `write_timeout`. A command that misses one fails with a
// time-out error; the pipelined connection is then out of step with its replies, so it is
// dropped (commands still waiting on it fail) and opened again by the next command.
//
// Pipelined connection life: the first command on a loop opens it and waits for it (AUTH and
// SELECT included) within its deadline; commands arriving meanwhile wait too. After a loss the
// next command tries again at once; after a failed attempt the next one waits 50 ms, doubling
// to 2 s, and a command issued before then fails at once with the last connection error
// rather than waiting, unless a connection of the same client (another loop, the pool) has
// opened since that failure: then it tries at once. Commands in flight when the connection dies
// fail with its error. A loop that holds a connection has a read pending on it, so its io_context's
// run() does not return on its own until Close.
//
// The pipelined connection is shared by every request of its loop, so commands that change
// its state or take it over (SELECT, AUTH, MULTI/EXEC/WATCH, SUBSCRIBE, MONITOR, QUIT, RESET,
// HELLO) are refused there, and a blocking command (BLPOP, WAIT) holds up the replies behind it
// (SetAcked shares its WAITs for that reason).
//
// Errors: a reply error carries the server's text ("NOAUTH Authentication required."); a
// connection failure reads "connect <addr>: <reason>"; a lost pipelined connection
// "redis: connection lost: <reason>"; a missed reply "redis: no reply within <n> ms"; a
// blocking-path time-out "redis: i/o time-out"; after Close: "redis: client is closed".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace varnholt::redis {

class Pool;

// Where a connection goes: a host name or address, and a port.
struct Endpoint {
  std::string host;
  int port = 0;
};

struct Options {
  std::string addr;      // host:port; empty: 127.0.0.1:6379
  std::string password;  // empty: no AUTH
  int64_t db = 0;        // SELECT when not 0
  int pool_size = 0;     // blocking connections; <= 0: DefaultPoolSize()
  // Each <= 0 takes the default shown.
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds read_timeout{5000};
  std::chrono::milliseconds write_timeout{5000};
  std::chrono::milliseconds pool_timeout{5000};
  // Asked for the address before every connection is opened (on a coroutine it may wait only
  // through platform/async). Empty: `addr`. An error comes back as the connection's error.
  std::function<Result<Endpoint>()> locate;
  // Told when a connection failed in a way that says the primary may have moved (refused or
  // lost, READONLY, MASTERDOWN), so that the next `locate` asks again. May be empty.
  std::function<void()> moved;
  // SetAcked: replicas that must confirm the write (WAIT); <= 0: a plain SET. WAIT waits at
  // most ack_timeout, capped at half of read_timeout.
  int min_replicas_ack = 0;
  std::chrono::milliseconds ack_timeout{1000};
  // Called when a connection, pooled or pipelined, has opened (AUTH and SELECT done) to another
  // address than the previous one: `addr` as `addr` reads, or the located "host:port";
  // `failover` false for the very first. Runs on the opening thread under a lock that keeps the
  // calls in order, so it must not use the client.
  std::function<void(const std::string& addr, bool failover)> on_address;
};

// The `locate` and `moved` hooks of one address look-up.
struct Locator {
  std::function<Result<Endpoint>()> locate;
  std::function<void()> moved;
  std::function<uint64_t()> asks;  // look-ups made so far
  void Use(Options& o) const;
};

// Hooks that ask each Sentinel ("host:port") in turn for the current primary of `master_name`
// (SENTINEL get-master-addr-by-name) over a short blocking exchange, 1 s to connect and 1 s
// for the reply; on a coroutine it runs through async::RunBlocking. The first Sentinel that
// names a primary wins; when none does the error names the last failure. The answer is shared
// by every connection of the process that uses the same Sentinels and name: it is asked again
// only after `moved`, at most once per back-off step (50 ms, doubling to 500 ms while the
// answer stays the same), and connections opening during a look-up wait for its answer, so the
// number of connections opening does not multiply the look-ups.
Locator SentinelLocator(const std::vector<std::string>& sentinels, const std::string& master_name);

// A reply error that means the connection reached a server that is no longer the writable
// primary (READONLY, MASTERDOWN): the connection is dropped so the next one locates again.
bool IsNotPrimary(std::string_view error_text);

// Ten connections per processor core.
int DefaultPoolSize();

// Most commands in flight on one pipelined connection; beyond it a command fails at once.
inline constexpr int kMaxInFlight = 10000;

// A reply, reduced to what the service looks at.
struct Reply {
  enum class Type { kString, kStatus, kInteger, kNil, kArray };
  Type type = Type::kNil;
  std::string str;  // kString, kStatus
  int64_t integer = 0;
  std::vector<Reply> elements;  // kArray
};

struct PoolStats {
  int open = 0;  // blocking connections
  int idle = 0;
  uint64_t opened_total = 0;
  int pipelined = 0;  // pipelined connections open, one per loop at most
  uint64_t pipelined_opened_total = 0;
  std::string addr;        // where the last connection opened; empty before the first
  uint64_t failovers = 0;  // changes of that address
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
  // The options in effect, defaults filled in.
  const Options& options() const;

  // Any command; a reply error comes back as an Error with the server's text.
  Result<Reply> Command(const std::vector<std::string>& args) const;

  Status Ping() const;
  // SET with an expiry in milliseconds; ttl <= 0 stores without expiry.
  Status Set(std::string_view key, std::string_view value, std::chrono::milliseconds ttl) const;
  // Set, then (when options().min_replicas_ack > 0) WAIT on the same connection; an error when
  // fewer replicas confirmed the write in time, and the key is then deleted again (best
  // effort), so it is meant for keys that did not exist. After a failed command (a lost
  // connection) the SET may or may not have landed. On the pipelined path the acked writes of
  // one loop share a WAIT (one per loop turn, and one for all those sent while a WAIT is out),
  // so the replies behind it are held up once per batch rather than once per write; each
  // caller still returns only when the WAIT that covers its own write has answered.
  Status SetAcked(std::string_view key, std::string_view value,
                  std::chrono::milliseconds ttl) const;
  // Runs the commands back to back on one connection; the last one's reply, or the first error.
  Result<Reply> Sequence(const std::vector<std::vector<std::string>>& cmds) const;
  // The value, or std::nullopt when the key does not exist.
  Result<std::optional<std::string>> Get(std::string_view key) const;
  // PTTL: remaining time; -1 ms for a key without expiry, -2 ms for a missing key.
  Result<std::chrono::milliseconds> Ttl(std::string_view key) const;
  // Restarts a key's expiry; false when the key does not exist.
  Result<bool> Expire(std::string_view key, std::chrono::milliseconds ttl) const;
  // Number of keys removed.
  Result<int64_t> Del(std::string_view key) const;

  // Closes idle blocking connections now and borrowed ones when they come back; pipelined
  // connections close on their own loop (at once when called there), failing what waits on
  // them. Idempotent.
  Status Close() const;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace varnholt::redis
