// One client connection with its prepared-statement cache. Internal to platform/sql; not
// thread safe (the pool hands a connection to one borrower at a time).
//
// Every exchange with the server goes through Connector/C's non-blocking calls and waits on
// the socket through async::FdWaiter: on a coroutine only that coroutine waits, elsewhere the
// thread polls. Each round trip has a deadline (the read or write time-out); one cut short
// leaves the connection broken, so the pool closes it.
#pragma once

#include <mysql.h>

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/async/async.h"
#include "platform/base/error.h"
#include "platform/sql/dsn.h"
#include "platform/sql/sql.h"

namespace varnholt::sql {

// "5s", "200ms", "1500µs" (the largest whole unit): for thresholds and time-outs in statement-log
// entries and errors. Log fields print durations with log::DurationText.
std::string WholeUnitText(std::chrono::nanoseconds d);

struct Timeouts {
  std::chrono::nanoseconds connect{0};  // <= 0: none of our own
  std::chrono::nanoseconds read{0};
  std::chrono::nanoseconds write{0};
};

class Connection {
 public:
  // `wsrep_sync_wait` >= 0 is set on the session beside the strict mode.
  static Result<std::unique_ptr<Connection>> Connect(const Dsn& dsn, const Timeouts& timeouts,
                                                     size_t statement_cache_size,
                                                     int wsrep_sync_wait = -1);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a prepared statement. With `rows` the result set is read into it and rows_affected
  // counts the rows returned.
  Result<ExecResult> Run(std::string_view sql, const Params& args, Rows* rows);
  // A statement without arguments over the text protocol (transaction control).
  Status Simple(std::string_view sql);
  // Statements separated by ';' over the text protocol in one exchange, '?' replaced by the
  // arguments as literals (see Db::Script). After a failure whatever the statements left open
  // is rolled back.
  Result<std::vector<StepResult>> Script(std::string_view sql, const Params& args);
  Status Ping();

  // Set after an error that leaves the connection unusable (lost, killed, out of sync, cut
  // short by a time-out).
  bool broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }
  // False when the idle connection's socket shows the server has gone (EOF or data waiting).
  bool LooksAlive() const;

  int node = 0;  // index of its address in the list
  std::chrono::steady_clock::time_point created;
  std::chrono::steady_clock::time_point returned;
  // Bumped when the connection is destroyed (the pool's count of closed connections).
  std::atomic<uint64_t>* closed_counter = nullptr;

  // Deadlines of one round trip. Internal.
  struct Round {
    async::Deadline read;
    async::Deadline write;
  };

 private:
  class Exchange;
  Connection(MYSQL* mysql, size_t cache_size, const Timeouts& timeouts)
      : mysql_(mysql), cache_size_(cache_size), timeouts_(timeouts) {}
  Error Fail(unsigned code, const char* state, const char* message);
  Error FailConn();
  Error FailStmt(MYSQL_STMT* stmt);
  Result<MYSQL_STMT*> Prepare(std::string_view sql);
  void Forget(std::string_view sql);
  void CloseStatement(MYSQL_STMT* stmt);
  void FreeResult(MYSQL_STMT* stmt);
  Result<ExecResult> Execute(MYSQL_STMT* stmt, const Params& args, Rows* rows);
  Round NextRound() const;
  Result<std::string> Render(std::string_view sql, const Params& args) const;
  Status EnableMultiStatements();
  Status ReadStep(StepResult& step);
  // Runs one non-blocking call to its end: `start(&ret)`, then `cont(&ret, events)` after
  // each wait, within one round of deadlines. The arguments of both stay alive meanwhile.
  template <typename R, typename Start, typename Cont>
  R Drive(const Round& round, Start&& start, Cont&& cont);
  // One wait of a suspended call: the events it asked for (MYSQL_WAIT_*), bounded by the
  // round's deadline and the client's own time-out; returns the events that occurred.
  int Await(int status, const Round& round);

  MYSQL* mysql_;
  size_t cache_size_;
  Timeouts timeouts_;
  bool connected_ = false;
  bool broken_ = false;
  // Set when one of our deadlines cut the current exchange short: 'r' reading, 'w' writing.
  char cut_ = 0;
  // The socket waiter of the exchange in progress (see Exchange), null between exchanges so
  // that an idle connection holds nothing of any I/O loop.
  async::FdWaiter* waiter_ = nullptr;
  bool fresh_socket_ = false;  // connecting: the client may replace its socket at any wait
  // Several statements per query are allowed only once a script needs them.
  bool multi_statements_ = false;
  // Most recently used statement first.
  std::list<std::pair<std::string, MYSQL_STMT*>> lru_;
  std::unordered_map<std::string_view, std::list<std::pair<std::string, MYSQL_STMT*>>::iterator>
      cache_;
};

}  // namespace varnholt::sql
