// MySQL access: connection pools over MariaDB Connector/C's non-blocking API, prepared
// statements with bound parameters, transactions and the statement log.
//
// A Db is a cheap handle (copy it freely) over one shared pool. Every statement borrows a
// connection from the pool for its own length; a Tx keeps one connection until it commits or
// rolls back. All operations are safe to call from many threads at once.
//
// Waiting: on a request coroutine (platform/async) a statement suspends only its coroutine
// while the server works, so many statements of one I/O thread interleave. Anywhere else the
// same calls block the calling thread. Each I/O thread has a pool of its own, used without a
// lock; callers off the I/O threads share one locked pool. A connection belongs to the pool
// that opened (or adopted) it and must be given back on the same thread.
//
// Every statement is prepared and its arguments bound, so no argument ever becomes SQL text.
// Prepared statements are kept per connection, keyed by their SQL text.
//
// Statement log (standard output, one write per entry): every failed statement (a Find that
// finds no row included, as "record not found"), every statement slower than the slow
// threshold (200 ms, marked "SLOW SQL >= 200ms"), and in the statement-logging form (Debug())
// every statement. An entry carries the caller's source location, the elapsed milliseconds with
// three decimals, the rows affected (rows returned for a query) and the statement with its
// arguments filled in.
//
// Errors: server errors read "Error <code> (<state>): <message>", client errors carry the
// client's message (e.g. "Lost connection to server during query"); their kind follows the code
// (ErrorFromCode). A round trip cut short by the read or write time-out reads "sql: no answer
// from the server within 5s (<client text>)" or "sql: could not send to the server within 5s
// (...)", kind kTimeout with the client's code; the connection is then discarded. A borrower
// that finds no free connection within the pool time-out gets "sql: no free connection within
// 5s (...)", kind kTimeout without a code. A Find without a row: "record not found", kNotFound.
// After Close every call returns an error of kind kClosed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/source_location.h"

namespace varnholt::sql {

class Pool;
class Lease;

// The text of the error a Find returns when no row matched (kind kNotFound).
inline constexpr std::string_view kRecordNotFound = "record not found";
// True when a lookup failed for a reason other than finding no row: no row leaves the record
// empty, which callers treat as an answer, not as a store failure.
inline bool LookupFailed(const Status& s) { return !s.ok() && !s.Is(ErrorKind::kNotFound); }

// An error with the kind its client or server code means: 1062 kDuplicate; 1264, 1292, 1366,
// 1406 and 1690 kValueRefused (a value the column cannot hold: says nothing about the store's
// health); a lost, refused or killed connection kConnectionLost; anything else kOther.
Error ErrorFromCode(int code, std::string text);

// One bound argument: NULL, a signed or unsigned 64-bit integer, a double or a text.
class Param {
 public:
  using Value = std::variant<std::monostate, int64_t, uint64_t, double, std::string>;

  Param() = default;
  Param(std::nullptr_t) {}           // NOLINT
  Param(std::nullopt_t) {}           // NOLINT
  Param(bool b) : v_(int64_t{b}) {}  // NOLINT
  template <typename I,
            std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Param(I i) {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      v_ = static_cast<int64_t>(i);
    } else {
      v_ = static_cast<uint64_t>(i);
    }
  }
  Param(double d) : v_(d) {}                         // NOLINT
  Param(std::string s) : v_(std::move(s)) {}         // NOLINT
  Param(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Param(const char* s) : v_(std::string(s)) {}       // NOLINT
  template <typename T>
  Param(const std::optional<T>& o) {  // NOLINT
    if (o) *this = Param(*o);
  }

  const Value& value() const { return v_; }

 private:
  Value v_;
};

using Params = std::vector<Param>;

// One result row: a text per column, std::nullopt for NULL.
using Row = std::vector<std::optional<std::string>>;

struct Rows {
  std::vector<std::string> columns;
  std::vector<Row> rows;

  // Index of the column named `name`, or -1.
  int Column(std::string_view name) const;
  bool empty() const { return rows.empty(); }
  size_t size() const { return rows.size(); }
};

struct ExecResult {
  uint64_t rows_affected = 0;
  uint64_t insert_id = 0;
};

// The answer of one statement of a script (Db::Script): rows for a statement that returns them.
struct StepResult {
  uint64_t rows_affected = 0;
  uint64_t insert_id = 0;
  Rows rows;
};

// Cell conversions for mapping rows onto records; NULL reads as the zero value.
Status ScanInt(const std::optional<std::string>& cell, int64_t& out);
Status ScanUint(const std::optional<std::string>& cell, uint64_t& out);
Status ScanText(const std::optional<std::string>& cell, std::string& out);

// Where statement-log entries go: empty = standard output. Tests only; returns the previous.
using LogSink = std::function<void(std::string_view entry)>;
LogSink SetLogSink(LogSink sink);

// The statement with its arguments written in as literals (texts quoted); for the log only.
std::string Interpolate(std::string_view sql, const Params& args);

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

struct Options {
  // Idle connections kept for reuse, per pool; more are closed when returned.
  int max_idle_conns = 128;
  // Connections open at once (borrowed or idle) for the whole handle; 0 = no limit. It is
  // split across the I/O threads (their number at the first use from a thread), at least one
  // each; the pool of callers off the I/O threads may hold up to all of it. A borrower beyond
  // it waits, first come first served, for at most pool_timeout.
  int max_open_conns = 64;
  // <= 0: no limit.
  std::chrono::nanoseconds conn_max_idle_time{0};
  std::chrono::nanoseconds conn_max_lifetime{0};
  // Prepared statements kept per connection.
  size_t statement_cache_size = 64;
  std::chrono::nanoseconds slow_threshold = std::chrono::milliseconds(200);
  // Opening a connection, handshake and session set-up included. <= 0: the client's own.
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(10);
  // One round trip of a statement (sending it / waiting for its answer), counted from its
  // start. <= 0: no limit.
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(5);
  // Longest wait for a free connection at the cap. <= 0: no limit.
  std::chrono::nanoseconds pool_timeout = std::chrono::seconds(5);
  SteadyClock clock;  // empty: std::chrono::steady_clock
  // >= 0: "SET SESSION wsrep_sync_wait = N" on every new connection (read-your-writes across
  // the nodes of a cluster); < 0: the server's own.
  int wsrep_sync_wait = -1;
  // > 0: every address of the list is checked at this interval over a connection of its own
  // (a cluster node must be Synced and ready; a server that is no cluster node only has to
  // answer), and the first healthy one in the order given is the only node the handle uses:
  // new connections open there, idle or returned ones on another node are closed, so all the
  // handle's writes go to one node and come back to the first when it is healthy again (two
  // checks in a row decide a change). Instances given the same list pick the same node. When
  // no node is healthy, the node in use stays. <= 0: no check; each new connection goes to the
  // first address that answers.
  std::chrono::nanoseconds node_check_interval{0};
  // Called when a new connection lands on another address of the list than the previous one
  // (`failover` false for the very first), from the thread that opened it.
  std::function<void(const std::string& addr, bool failover)> on_address;
};

// Summed over the handle's pools.
struct PoolStats {
  int open = 0;  // borrowed + idle
  int idle = 0;
  int waiting = 0;            // borrowers waiting for a free connection at the cap
  uint64_t opened_total = 0;  // connections ever opened
  uint64_t closed_total = 0;  // connections ever closed
  std::string addr;           // address of the latest connection opened, "host:port"
  int node = -1;              // with the node check: the index in the list of the node in use
  uint64_t failovers = 0;     // changes of that address
};

class Tx;

class Db {
 public:
  // A handle that is not open: every call returns an error.
  Db() = default;

  // Parses "user:pass@tcp(host:port)/db?charset=x" (or "tcp(a:1,b:2,...)": each new connection
  // goes to the first of the list that answers, in order), connects once (server version query and
  // ping) and keeps that connection as the pool's first idle one. Error: the client's text,
  // also written on the statement log as "failed to initialize database, got error <text>".
  static Result<Db> Open(std::string_view dsn, Options options = {},
                         SourceLocation where = SourceLocation::current());

  // The statement-logging form: the same pool, logging every statement.
  Db Debug() const {
    Db d = *this;
    d.log_all_ = true;
    return d;
  }
  bool logs_all() const { return log_all_; }
  // The same pool, whose Query and Find run once more on `other` when they fail before the
  // server could answer (lost or refused connection, a node not ready): for a handle of reads
  // that any node may serve, with the writer's handle as `other`.
  Db WithFallback(const Db& other) const {
    Db d = *this;
    d.fallback_ = other.pool_;
    return d;
  }
  bool is_open() const;
  // Identity of the pool, for printing the handle.
  const void* address() const { return pool_.get(); }

  // <= 0: no limit. Applies to connections already open as well.
  void SetConnMaxIdleTime(std::chrono::nanoseconds d) const;
  void SetConnMaxLifetime(std::chrono::nanoseconds d) const;
  PoolStats Stats() const;

  Result<ExecResult> Exec(std::string_view sql, const Params& args = {},
                          SourceLocation where = SourceLocation::current()) const;
  Result<Rows> Query(std::string_view sql, const Params& args = {},
                     SourceLocation where = SourceLocation::current()) const;
  // Query whose empty result is the error "record not found" (logged as a failure).
  Result<Rows> Find(std::string_view sql, const Params& args = {},
                    SourceLocation where = SourceLocation::current()) const;

  // Several statements separated by ';' in one exchange with the server, e.g. a whole
  // transaction. Each '?' of `sql` (which must hold no other '?') becomes its argument written
  // as a literal that can only ever be a value: integers in decimal, texts in hexadecimal
  // with the connection's character set, NULL. The answer has one step per statement; the
  // server stops at the first that fails, and what the script left open is rolled back before
  // the connection is used again. One entry in the statement log for the whole script.
  Result<std::vector<StepResult>> Script(std::string_view sql, const Params& args = {},
                                         SourceLocation where = SourceLocation::current()) const;

  // Starts a transaction on one connection of the pool.
  Result<Tx> Begin(SourceLocation where = SourceLocation::current()) const;

  // Closes the handle: idle connections of the calling thread's pool and of the pool off the
  // I/O threads now, borrowed ones when they come back, those idle in another I/O thread's
  // pool when that thread next touches it or when the last handle goes. Idempotent.
  Status Close() const;

 private:
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Pool> fallback_;
  bool log_all_ = false;
  friend class Tx;
};

// A transaction; rolled back on destruction unless committed. Move-only. After Commit or
// Rollback every call returns an error.
class Tx {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx();

  Result<ExecResult> Exec(std::string_view sql, const Params& args = {},
                          SourceLocation where = SourceLocation::current());
  Result<Rows> Query(std::string_view sql, const Params& args = {},
                     SourceLocation where = SourceLocation::current());
  Result<Rows> Find(std::string_view sql, const Params& args = {},
                    SourceLocation where = SourceLocation::current());
  // A failed COMMIT is written on the statement log (the server may or may not have applied it).
  Status Commit(SourceLocation where = SourceLocation::current());
  Status Rollback();

 private:
  friend class Db;
  Tx(std::shared_ptr<Pool> pool, std::unique_ptr<Lease> lease, bool log_all);
  Result<ExecResult> Run(int kind, std::string_view sql, const Params& args, Rows* rows,
                         const SourceLocation& where);
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Lease> lease_;
  bool log_all_ = false;
};

}  // namespace varnholt::sql
