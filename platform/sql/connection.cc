/*
 * Drives MariaDB Connector/C through its non-blocking start/cont calls, so that waits for the
 * socket go through the async layer and not through the library. Connect, Run, Simple, Ping,
 * Script and the destructor each open an Exchange, which lends the connection a socket waiter;
 * Drive then alternates between the client's call and Await until the call is finished. Await
 * leaves its verdict in cut_ and broken_, and Fail turns these and the client's code into the
 * Error returned. Run uses prepared statements kept in an LRU cache, while Script sends one text
 * with the arguments written into it as literals.
 */
#include "platform/sql/connection.h"

#include <errmsg.h>
#include <mysqld_error.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/sql/literal.h"
#include "platform/text/hex.h"

namespace varnholt::sql {
namespace {

using async::Deadline;

// Connector/C must be initialised once before threads create connections.
void LibraryInit() {
  // Concurrent first callers wait here until the one initialisation has finished.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Errors after which the connection cannot be trusted with another statement.
bool BreaksConnection(unsigned code) {
  // The whole range of client codes counts, but only four server codes do: a duplicate key (1062)
  // leaves the connection in use.
  return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) || code == ER_CONNECTION_KILLED ||
         code == ER_SERVER_SHUTDOWN || code == ER_NET_READ_ERROR || code == ER_NET_ERROR_ON_WRITE;
}

// Client errors keep their bare message; server errors read like "Error 1062 (23000): Duplicate
// entry ...", without the brackets when there is no state.
std::string ErrorText(unsigned code, const char* state, const char* message) {
  if (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) return message;
  std::string t = "Error " + std::to_string(code);
  if (state != nullptr && *state != '\0') t += std::string(" (") + state + ")";
  t += ": ";
  t += message;
  return t;
}

// The kind of a failure by its client or server code: the one place the codes are read.
ErrorKind KindOf(int code) {
  switch (code) {
    case ER_DUP_ENTRY:  // 1062
      return ErrorKind::kDuplicate;
    case ER_WARN_DATA_OUT_OF_RANGE:           // 1264 out of range for the column
    case ER_TRUNCATED_WRONG_VALUE:            // 1292 a truncated value
    case ER_TRUNCATED_WRONG_VALUE_FOR_FIELD:  // 1366 bytes the character set cannot hold
    case ER_DATA_TOO_LONG:                    // 1406 too long for the column
    case ER_DATA_OUT_OF_RANGE:                // 1690 arithmetic out of range (an unsigned credit)
      return ErrorKind::kValueRefused;
    case CR_SERVER_GONE_ERROR:  // 2006
    case CR_SERVER_LOST:        // 2013
    case CR_CONN_HOST_ERROR:    // 2003
    case CR_CONNECTION_ERROR:   // 2002
    case CR_COMMANDS_OUT_OF_SYNC:
    case 2055:  // lost connection at a system call
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
    case ER_NET_READ_ERROR:
    case ER_NET_ERROR_ON_WRITE:
    case ER_NET_READ_INTERRUPTED:
    case ER_NET_WRITE_INTERRUPTED:
      return ErrorKind::kConnectionLost;
    default:
      return ErrorKind::kOther;
  }
}

// A limit of zero or less means no deadline at all, not one that has already passed.
Deadline Within(std::chrono::nanoseconds d) {
  return d.count() > 0 ? async::After(d) : async::kNoDeadline;
}

// Bytes bound per result column before the lengths are known; Execute fetches longer values a
// second time.
constexpr size_t kInitialCell = 64;
// The socket events among the client's wait flags, without MYSQL_WAIT_TIMEOUT, which Await must
// hand back only when it gives up.
constexpr int kWaitIo = MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT;

}  // namespace

Error ErrorFromCode(int code, std::string text) {
  return Error(KindOf(code), std::move(text), code);
}

// Picks the largest unit that divides evenly: 2000 ms gives "2s", 1500 ms gives "1500ms", zero
// gives "0s".
std::string WholeUnitText(std::chrono::nanoseconds d) {
  if (d.count() % 1'000'000'000 == 0) return std::to_string(d.count() / 1'000'000'000) + "s";
  if (d.count() % 1'000'000 == 0) return std::to_string(d.count() / 1'000'000) + "ms";
  if (d.count() % 1'000 == 0) return std::to_string(d.count() / 1'000) + "µs";
  return std::to_string(d.count()) + "ns";
}

// The socket waiter of one public operation. It lives on the caller's stack for that
// operation only: an idle connection then keeps no registration with any I/O loop, and a
// socket the client closed on an error is never waited on again. Nested uses share the outer.
class Connection::Exchange {
 public:
  explicit Exchange(Connection& c) : c_(c) {
    // A nested Exchange leaves its own waiter_ empty, which tells its destructor not to clear the
    // pointer the outer one still needs.
    if (c_.waiter_ != nullptr) return;
    waiter_.emplace(mysql_get_socket(c_.mysql_));
    c_.waiter_ = &*waiter_;
    // A time-out noted by an earlier operation must not colour the errors of this one. broken_ is
    // not reset, since a broken connection stays so.
    c_.cut_ = 0;
  }
  ~Exchange() {
    if (waiter_) c_.waiter_ = nullptr;
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

 private:
  Connection& c_;
  std::optional<async::FdWaiter> waiter_;
};

// Taken afresh for each client call, so the limits bound a step and not the statement: with a read
// limit of 5 s, a prepare of 3 s followed by an execute of 3 s passes.
Connection::Round Connection::NextRound() const {
  return Round{Within(timeouts_.read), Within(timeouts_.write)};
}

// Performs one wait for the events in `status` and returns the flags to hand to the next cont
// call. It needs an open Exchange for socket waits: without a waiter the wait counts as failed and
// breaks the connection.
int Connection::Await(int status, const Round& round) {
  const bool reading = (status & MYSQL_WAIT_READ) != 0;
  const bool writing = (status & (MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT)) != 0;
  // A wait for either direction gets the later of the two deadlines.
  Deadline deadline = reading && writing ? std::max(round.read, round.write)
                      : reading          ? round.read
                                         : round.write;
  // Tells our limit from one the client asked for. If ours ends in 5 s and the client's in 3 s,
  // the wait ends after 3 s and cut_ stays unset, so the client's own error text is reported.
  bool ours = true;
  if ((status & MYSQL_WAIT_TIMEOUT) != 0) {
    const Deadline theirs =
        async::After(std::chrono::milliseconds(mysql_get_timeout_value_ms(mysql_)));
    if (theirs < deadline) {
      deadline = theirs;
      ours = false;
    }
  }
  async::Ready ready = async::Ready::kFailed;
  if (!reading && !writing) {
    // Only a time-out asked for; none of the calls used here does that, but honour it.
    if (deadline != async::kNoDeadline) async::SleepUntil(deadline);
  } else if (const my_socket fd = mysql_get_socket(mysql_);
             fd != MARIADB_INVALID_SOCKET && waiter_ != nullptr) {
    // While connecting, the client may close a socket and open the next under the same
    // number, so the registration is renewed at every wait.
    if (fresh_socket_ || waiter_->fd() != fd) waiter_->Reset(fd);
    const async::Io io = reading && writing ? async::Io::kBoth
                         : reading          ? async::Io::kRead
                                            : async::Io::kWrite;
    ready = waiter_->Wait(io, deadline);
  }
  switch (ready) {
    case async::Ready::kReady:
      // Reports every event asked for, not the one that occurred: READ with TIMEOUT comes back as
      // READ. The client tries the socket itself and asks for another wait if it would still
      // block.
      return status & kWaitIo;
    case async::Ready::kTimedOut:
      // Remembered for Fail, which words the error by direction; a wait for both counts as a read.
      // Time-outs while connecting are left out because Connect reports the client's error
      // directly.
      if (ours && !fresh_socket_) cut_ = reading ? 'r' : 'w';
      break;
    case async::Ready::kFailed:
      // The call is abandoned midway, so the protocol state is unknown and the connection must not
      // carry another statement.
      broken_ = true;
      break;
  }
  // The client gives up the call it was in and reports it as an error of its own.
  return MYSQL_WAIT_TIMEOUT;
}

// Runs one client call to its end. `start` and `cont` return 0 when finished, with the result in
// `ret`, or else the events to wait for. All waits of the call share one Round, so a reply that
// trickles in does not extend its deadline.
template <typename R, typename Start, typename Cont>
R Connection::Drive(const Round& round, Start&& start, Cont&& cont) {
  R ret{};
  int status = start(&ret);
  while (status != 0) status = cont(&ret, Await(status, round));
  return ret;
}

Result<std::unique_ptr<Connection>> Connection::Connect(const Dsn& dsn, const Timeouts& timeouts,
                                                        size_t statement_cache_size,
                                                        int wsrep_sync_wait) {
  LibraryInit();
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return Error("sql: out of memory creating a connection");
  // The Connection owns `m` from here on, so every early return below closes it through the
  // destructor.
  std::unique_ptr<Connection> c(new Connection(m, statement_cache_size, timeouts));
  if (mysql_optionsv(m, MYSQL_OPT_NONBLOCK, nullptr) != 0) {
    return Error("sql: cannot set up a non-blocking connection");
  }
  // Rounded up, so 1500 ms becomes 2 s and the client does not give up before our own deadline.
  if (timeouts.connect.count() > 0) {
    // The client's own limit per wait while connecting, in whole seconds; ours is exact.
    unsigned secs =
        static_cast<unsigned>(std::chrono::ceil<std::chrono::seconds>(timeouts.connect).count());
    mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &secs);
  }
  my_bool reconnect = 0;  // a silent reconnect would lose session state mid-transaction
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &reconnect);
  // With this off the client refuses a server's request to send it a local file.
  unsigned local_infile = 0;
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  const std::string charset = dsn.charset.empty() ? "utf8mb4" : dsn.charset;
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, charset.c_str());
  // Strict mode whatever the server's default, so that an oversized or badly encoded text is
  // refused instead of being stored cut short or mangled.
  mysql_optionsv(m, MYSQL_INIT_COMMAND,
                 "SET SESSION sql_mode = CONCAT_WS(',', NULLIF(@@SESSION.sql_mode, ''), "
                 "'STRICT_TRANS_TABLES')");
  // A negative value leaves the server's setting alone; 0 is a real value and is sent. Init
  // commands add up, so this one runs after the sql_mode command.
  if (wsrep_sync_wait >= 0) {
    const std::string sync = "SET SESSION wsrep_sync_wait = " + std::to_string(wsrep_sync_wait);
    mysql_optionsv(m, MYSQL_INIT_COMMAND, sync.c_str());
  }
  MYSQL* ret = nullptr;
  {
    Exchange ex(*c);
    c->fresh_socket_ = true;
    // One limit for the whole opening: the TCP connection, the login and the init commands all
    // happen inside this single call.
    const Round round{Within(timeouts.connect), Within(timeouts.connect)};
    ret = c->Drive<MYSQL*>(
        round,
        [&](MYSQL** r) {
          return mysql_real_connect_start(
              r, m, dsn.host.c_str(), dsn.user.c_str(), dsn.password.c_str(),
              dsn.db.empty() ? nullptr : dsn.db.c_str(), dsn.port, nullptr, 0);
        },
        [&](MYSQL** r, int events) { return mysql_real_connect_cont(r, m, events); });
    c->fresh_socket_ = false;
  }
  if (ret == nullptr) {
    const unsigned code = mysql_errno(m);
    // Without a client code the failure is still filed under kConnectionLost, by way of
    // CR_CONN_HOST_ERROR.
    return ErrorFromCode(code != 0 ? static_cast<int>(code) : CR_CONN_HOST_ERROR,
                         ErrorText(code, mysql_sqlstate(m), mysql_error(m)));
  }
  // From now on the destructor says goodbye to the server, with waits, instead of only freeing the
  // handle.
  c->connected_ = true;
  // Idle connections have no deadline, so let the kernel notice a peer that disappeared
  // silently.
  const int on = 1;
  setsockopt(mysql_get_socket(m), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  c->created = c->returned = std::chrono::steady_clock::now();
  return c;
}

Connection::~Connection() {
  if (closed_counter != nullptr) closed_counter->fetch_add(1);
  if (!connected_) {
    mysql_close(mysql_);  // never connected: nothing to send
    return;
  }
  // Closing may have to wait for the socket too, and Await needs a waiter for that.
  Exchange ex(*this);
  // Statements go first, while the connection that carries their close messages still exists.
  for (auto& entry : lru_) CloseStatement(entry.second);
  const Round round = NextRound();
  int status = mysql_close_start(mysql_);
  while (status != 0) status = mysql_close_cont(mysql_, Await(status, round));
}

// The result is ignored because the handle is freed either way; `stmt` must not be touched
// afterwards.
void Connection::CloseStatement(MYSQL_STMT* stmt) {
  Drive<my_bool>(
      NextRound(), [&](my_bool* r) { return mysql_stmt_close_start(r, stmt); },
      [&](my_bool* r, int events) { return mysql_stmt_close_cont(r, stmt, events); });
}

void Connection::FreeResult(MYSQL_STMT* stmt) {
  Drive<my_bool>(
      NextRound(), [&](my_bool* r) { return mysql_stmt_free_result_start(r, stmt); },
      [&](my_bool* r, int events) { return mysql_stmt_free_result_cont(r, stmt, events); });
}

Error Connection::Fail(unsigned code, const char* state, const char* message) {
  if (BreaksConnection(code)) broken_ = true;
  // Takes precedence over the client's code: what would be kConnectionLost becomes kTimeout, for
  // example "sql: no answer from the server within 5s (...)", with the client's text kept in the
  // brackets.
  if (cut_ != 0) {
    // The client's text for an abandoned call is about a lost connection; say why.
    broken_ = true;
    // The request's budget may have ended the wait before the statement's own bound.
    const std::string bound = async::BudgetSpent()
                                  ? std::string("the request's budget")
                                  : WholeUnitText(cut_ == 'r' ? timeouts_.read : timeouts_.write);
    return Error(ErrorKind::kTimeout,
                 std::string(cut_ == 'r' ? "sql: no answer from the server within "
                                         : "sql: could not send to the server within ") +
                     bound + " (" + ErrorText(code, state, message) + ")",
                 code != 0 ? static_cast<int>(code) : CR_SERVER_LOST);
  }
  return ErrorFromCode(static_cast<int>(code), ErrorText(code, state, message));
}

Error Connection::FailConn() {
  return Fail(mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_));
}

// A statement handle keeps its error apart from the connection's, so failed statement calls must
// be read here and not through FailConn.
Error Connection::FailStmt(MYSQL_STMT* stmt) {
  return Fail(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

// Returns a statement ready to execute. The cache owns it, except when cache_size_ is 0: then the
// caller must close it.
Result<MYSQL_STMT*> Connection::Prepare(std::string_view sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) {
    // Moves the entry to the front as most recently used. Splicing keeps list iterators valid, so
    // the one stored in cache_ still points at it.
    lru_.splice(lru_.begin(), lru_, it->second);
    return lru_.front().second;
  }
  MYSQL_STMT* st = mysql_stmt_init(mysql_);
  if (st == nullptr) return FailConn();
  const int rc = Drive<int>(
      NextRound(), [&](int* r) { return mysql_stmt_prepare_start(r, st, sql.data(), sql.size()); },
      [&](int* r, int events) { return mysql_stmt_prepare_cont(r, st, events); });
  if (rc != 0) {
    // Copied before the close, which frees the handle that holds the message.
    Error e = FailStmt(st);
    CloseStatement(st);
    return e;
  }
  if (cache_size_ == 0) return st;
  while (lru_.size() >= cache_size_) {
    // Evicts from the back: with room for two and the list at A, B, preparing C closes B and
    // leaves C, A. The map entry goes while the list node holding its key text still exists.
    cache_.erase(lru_.back().first);
    CloseStatement(lru_.back().second);
    lru_.pop_back();
  }
  lru_.emplace_front(std::string(sql), st);
  cache_.emplace(lru_.front().first, lru_.begin());
  return st;
}

void Connection::Forget(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) return;
  // Copied out because erasing the map entry invalidates `it`.
  auto pos = it->second;
  cache_.erase(it);
  CloseStatement(pos->second);
  lru_.erase(pos);
}

// Prepares and executes, with at most one retry. `rows` may be null when the caller does not want
// the result.
Result<ExecResult> Connection::Run(std::string_view sql, const Params& args, Rows* rows) {
  Exchange ex(*this);
  for (int attempt = 0;; ++attempt) {
    auto st = Prepare(sql);
    if (!st.ok()) return st.error();
    auto r = Execute(*st, args, rows);
    // Read before the statement may be closed on the next line.
    const unsigned code = r.ok() ? 0 : mysql_stmt_errno(*st);
    if (cache_size_ == 0) CloseStatement(*st);
    // A table changed under a cached statement: prepare it afresh once.
    if (code == ER_NEED_REPREPARE && attempt == 0 && !broken_ && cache_size_ != 0) {
      Forget(sql);
      // Drops whatever the failed attempt left behind, so the retry starts from an empty result.
      if (rows != nullptr) *rows = Rows{};
      continue;
    }
    return r;
  }
}

Result<ExecResult> Connection::Execute(MYSQL_STMT* stmt, const Params& args, Rows* rows) {
  const unsigned long count = mysql_stmt_param_count(stmt);
  // Checked before binding, because the loop below indexes `args` up to `count`.
  if (count != args.size()) {
    return Error("sql: statement expects " + std::to_string(count) + " arguments, got " +
                 std::to_string(args.size()));
  }
  // The client keeps pointers into `binds`, `lengths` and `args` until the execute call ends. The
  // vectors get their full size here so that the addresses stay put.
  std::vector<MYSQL_BIND> binds(count);
  std::vector<unsigned long> lengths(count);
  for (size_t i = 0; i < count; ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    const Param::Value& v = args[i].value();
    switch (v.index()) {
      case 0:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case 1:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<int64_t*>(&std::get<1>(v));
        break;
      case 2:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<uint64_t*>(&std::get<2>(v));
        // Without this flag 18446744073709551615 would reach the server as -1.
        b.is_unsigned = 1;
        break;
      case 3:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = const_cast<double*>(&std::get<3>(v));
        break;
      default: {
        const std::string& s = std::get<4>(v);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(s.data());
        b.buffer_length = s.size();
        lengths[i] = s.size();
        b.length = &lengths[i];
        break;
      }
    }
  }
  if (count > 0 && mysql_stmt_bind_param(stmt, binds.data()) != 0) return FailStmt(stmt);
  const int rc = Drive<int>(
      NextRound(), [&](int* r) { return mysql_stmt_execute_start(r, stmt); },
      [&](int* r, int events) { return mysql_stmt_execute_cont(r, stmt, events); });
  if (rc != 0) return FailStmt(stmt);

  // No metadata means either a statement without a result set, such as an INSERT, or a failure;
  // the error number tells them apart.
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  if (meta == nullptr) {
    if (mysql_stmt_errno(stmt) != 0) return FailStmt(stmt);
    return ExecResult{mysql_stmt_affected_rows(stmt), mysql_stmt_insert_id(stmt)};
  }
  // The result must be read to the end before the connection can run anything else.
  Rows local;
  Rows& out = rows != nullptr ? *rows : local;
  const unsigned n = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  // Columns are replaced but rows are appended, and the returned count is that of out.rows, so
  // `rows` must come in empty for the count to be this statement's.
  out.columns.clear();
  for (unsigned i = 0; i < n; ++i) out.columns.emplace_back(fields[i].name, fields[i].name_length);
  mysql_free_result(meta);

  std::vector<MYSQL_BIND> rb(n);
  std::vector<std::vector<char>> buf(n, std::vector<char>(kInitialCell));
  std::vector<unsigned long> len(n);
  std::vector<my_bool> is_null(n), err(n);
  for (unsigned i = 0; i < n; ++i) {
    std::memset(&rb[i], 0, sizeof rb[i]);
    // Every column is fetched as text, whatever its type; the client converts numbers and dates.
    rb[i].buffer_type = MYSQL_TYPE_STRING;
    rb[i].buffer = buf[i].data();
    rb[i].buffer_length = buf[i].size();
    rb[i].length = &len[i];
    rb[i].is_null = &is_null[i];
    rb[i].error = &err[i];
  }
  if (n > 0 && mysql_stmt_bind_result(stmt, rb.data()) != 0) {
    Error e = FailStmt(stmt);
    FreeResult(stmt);
    return e;
  }
  // The whole result in one go; fetching then reads from memory.
  const int stored = Drive<int>(
      NextRound(), [&](int* r) { return mysql_stmt_store_result_start(r, stmt); },
      [&](int* r, int events) { return mysql_stmt_store_result_cont(r, stmt, events); });
  if (stored != 0) {
    Error e = FailStmt(stmt);
    FreeResult(stmt);
    return e;
  }
  std::vector<char> big;
  for (;;) {
    const int fetched = Drive<int>(
        NextRound(), [&](int* r) { return mysql_stmt_fetch_start(r, stmt); },
        [&](int* r, int events) { return mysql_stmt_fetch_cont(r, stmt, events); });
    if (fetched == MYSQL_NO_DATA) break;
    // Only 1 is an error. MYSQL_DATA_TRUNCATED goes on to the copy below, which spots long values
    // by their length.
    if (fetched == 1) {
      Error e = FailStmt(stmt);
      FreeResult(stmt);
      return e;
    }
    Row row(n);
    for (unsigned i = 0; i < n; ++i) {
      if (is_null[i]) continue;
      // `len` holds the full length even when the cell was cut: 64 bytes are copied from here, 65
      // go to the second fetch.
      if (len[i] <= buf[i].size()) {
        row[i] = std::string(buf[i].data(), len[i]);
        continue;
      }
      // Longer than the bound cell: fetch this column again into a buffer of its size.
      big.resize(len[i]);
      MYSQL_BIND one;
      std::memset(&one, 0, sizeof one);
      unsigned long got = 0;
      my_bool one_null = 0;
      one.buffer_type = MYSQL_TYPE_STRING;
      one.buffer = big.data();
      one.buffer_length = big.size();
      one.length = &got;
      one.is_null = &one_null;
      // The row is in memory: no exchange with the server.
      if (mysql_stmt_fetch_column(stmt, &one, i, 0) != 0) {
        Error e = FailStmt(stmt);
        FreeResult(stmt);
        return e;
      }
      row[i] = std::string(big.data(), std::min<size_t>(got, big.size()));
    }
    out.rows.push_back(std::move(row));
  }
  // Lets go of the stored rows, so a cached statement can be executed again.
  FreeResult(stmt);
  return ExecResult{out.rows.size(), 0};
}

Status Connection::Simple(std::string_view sql) {
  Exchange ex(*this);
  const int rc = Drive<int>(
      NextRound(),
      [&](int* r) { return mysql_real_query_start(r, mysql_, sql.data(), sql.size()); },
      [&](int* r, int events) { return mysql_real_query_cont(r, mysql_, events); });
  if (rc != 0) return FailConn();
  // A result set nobody asked for must still be read, or the next command would be out of sync.
  if (mysql_field_count(mysql_) > 0) {
    MYSQL_RES* res = Drive<MYSQL_RES*>(
        NextRound(), [&](MYSQL_RES** r) { return mysql_store_result_start(r, mysql_); },
        [&](MYSQL_RES** r, int events) { return mysql_store_result_cont(r, mysql_, events); });
    if (res == nullptr) return FailConn();
    mysql_free_result(res);  // a stored result: memory only
  }
  return Ok();
}

// Automatic reconnect is off, so a lost connection shows up here as an error instead of being
// silently replaced.
Status Connection::Ping() {
  Exchange ex(*this);
  const int rc = Drive<int>(
      NextRound(), [&](int* r) { return mysql_ping_start(r, mysql_); },
      [&](int* r, int events) { return mysql_ping_cont(r, mysql_, events); });
  if (rc != 0) return FailConn();
  return Ok();
}

bool Connection::LooksAlive() const {
  if (broken_) return false;
  // The check sends nothing and does not block. Pending data, a hang-up or a failing poll all
  // count as dead, but a peer that vanished silently still looks alive.
  const my_socket fd = mysql_get_socket(mysql_);
  if (fd == MARIADB_INVALID_SOCKET) return false;
  pollfd p{fd, POLLIN, 0};
  // An idle connection has nothing to read; anything there is EOF or the server's farewell.
  return poll(&p, 1, 0) == 0;
}

}  // namespace varnholt::sql

namespace varnholt::sql {

// Writes `args` in place of the question marks of `sql`, in order. Each '?' counts, also one
// inside a quoted string or a comment, so a script must not contain any other.
Result<std::string> Connection::Render(std::string_view sql, const Params& args) const {
  const char* charset = mysql_character_set_name(mysql_);
  std::string out;
  out.reserve(sql.size() + 24 * args.size());
  size_t next = 0;
  for (const char ch : sql) {
    if (ch != '?') {
      out += ch;
      continue;
    }
    if (next >= args.size()) break;
    const Param::Value& v = args[next++].value();
    const Literal written = AppendNonText(out, v);
    if (written == Literal::kUnwritable) return Error("sql: cannot write a number into a script");
    if (written == Literal::kText) {
      // Hexadecimal digits cannot end the literal early, whatever the text holds.
      const std::string& s = std::get<4>(v);
      // The character set prefix makes the server read the bytes as text and not as a binary
      // string: "Hé" becomes _utf8mb4 X'48C3A9' on a utf8mb4 connection.
      out += '_';
      out += charset;
      out += " X'";
      for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        text::AppendHex(out, b, text::kHexUpper);
      }
      out += '\'';
    }
  }
  // Counted over the whole text, so both too few and too many arguments are refused; the loop
  // above only stops early when they run out.
  size_t marks = 0;
  for (const char ch : sql) marks += ch == '?' ? 1 : 0;
  if (marks != args.size()) {
    return Error("sql: script expects " + std::to_string(marks) + " arguments, got " +
                 std::to_string(args.size()));
  }
  return out;
}

// Set by the first script and remembered, so later ones skip the round trip. It opens no Exchange
// and relies on the caller's.
Status Connection::EnableMultiStatements() {
  if (multi_statements_) return Ok();
  const int rc = Drive<int>(
      NextRound(),
      [&](int* r) {
        return mysql_set_server_option_start(r, mysql_, MYSQL_OPTION_MULTI_STATEMENTS_ON);
      },
      [&](int* r, int events) { return mysql_set_server_option_cont(r, mysql_, events); });
  if (rc != 0) return FailConn();
  multi_statements_ = true;
  return Ok();
}

Status Connection::ReadStep(StepResult& step) {
  // No columns means the step produced no result set, so only its counters are taken.
  if (mysql_field_count(mysql_) == 0) {
    step.rows_affected = mysql_affected_rows(mysql_);
    step.insert_id = mysql_insert_id(mysql_);
    return Ok();
  }
  MYSQL_RES* res = Drive<MYSQL_RES*>(
      NextRound(), [&](MYSQL_RES** r) { return mysql_store_result_start(r, mysql_); },
      [&](MYSQL_RES** r, int events) { return mysql_store_result_cont(r, mysql_, events); });
  if (res == nullptr) return FailConn();
  // A stored result: the rows are read from memory.
  const unsigned n = mysql_num_fields(res);
  MYSQL_FIELD* fields = mysql_fetch_fields(res);
  for (unsigned i = 0; i < n; ++i) {
    step.rows.columns.emplace_back(fields[i].name, fields[i].name_length);
  }
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    // Lengths belong to the current row only, and are needed because a value may contain zero
    // bytes.
    const unsigned long* len = mysql_fetch_lengths(res);
    Row out(n);
    for (unsigned i = 0; i < n; ++i) {
      if (row[i] != nullptr) out[i] = std::string(row[i], len[i]);
    }
    step.rows.rows.push_back(std::move(out));
  }
  step.rows_affected = step.rows.rows.size();
  mysql_free_result(res);
  return Ok();
}

Result<std::vector<StepResult>> Connection::Script(std::string_view sql, const Params& args) {
  // Rendered before anything is sent, so a wrong argument count fails without touching the server.
  // `text` must outlive `query`, which only views it.
  Result<std::string> text = Render(sql, args);
  if (!text.ok()) return text.error();
  const std::string_view query = *text;
  Exchange ex(*this);
  if (Status s = EnableMultiStatements(); !s.ok()) return s.error();
  std::vector<StepResult> steps;
  Status failed;
  int rc = Drive<int>(
      NextRound(),
      [&](int* r) { return mysql_real_query_start(r, mysql_, query.data(), query.size()); },
      [&](int* r, int events) { return mysql_real_query_cont(r, mysql_, events); });
  for (;;) {
    if (rc != 0) {
      // Captured at once, because the ROLLBACK below overwrites the error held by the connection.
      failed = FailConn();
      break;
    }
    steps.emplace_back();
    if (failed = ReadStep(steps.back()); !failed.ok()) break;
    // Asked after each step, so "INSERT ...; SELECT ..." goes round twice and gives two steps.
    if (!mysql_more_results(mysql_)) break;
    rc = Drive<int>(
        NextRound(), [&](int* r) { return mysql_next_result_start(r, mysql_); },
        [&](int* r, int events) { return mysql_next_result_cont(r, mysql_, events); });
  }
  // Results are all or nothing: after a failure the steps already read are dropped and only the
  // error is returned.
  if (failed.ok()) return steps;
  // The server runs nothing after a failed statement, but a transaction the script began
  // may still be open.
  if (!broken_ && !Simple("ROLLBACK").ok()) broken_ = true;
  return failed.error();
}

}  // namespace varnholt::sql
