#include "platform/sql/connection.h"

#include <errmsg.h>
#include <mysqld_error.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace varnholt::sql {
namespace {

// Connector/C must be initialised once before threads create connections.
void LibraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Errors after which the connection cannot be trusted with another statement.
bool BreaksConnection(unsigned code) {
  return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) || code == ER_CONNECTION_KILLED ||
         code == ER_SERVER_SHUTDOWN || code == ER_NET_READ_ERROR || code == ER_NET_ERROR_ON_WRITE;
}

std::string ErrorText(unsigned code, const char* state, const char* message) {
  if (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) return message;
  std::string t = "Error " + std::to_string(code);
  if (state != nullptr && *state != '\0') t += std::string(" (") + state + ")";
  t += ": ";
  t += message;
  return t;
}

constexpr size_t kInitialCell = 64;

}  // namespace

Result<std::unique_ptr<Connection>> Connection::Connect(const Dsn& dsn,
                                                        std::chrono::seconds connect_timeout,
                                                        size_t statement_cache_size) {
  LibraryInit();
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return Error("sql: out of memory creating a connection");
  unsigned timeout = static_cast<unsigned>(connect_timeout.count());
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  my_bool reconnect = 0;  // a silent reconnect would lose session state mid-transaction
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &reconnect);
  unsigned local_infile = 0;
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  const std::string charset = dsn.charset.empty() ? "utf8mb4" : dsn.charset;
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, charset.c_str());
  // Strict mode whatever the server's default, so that an oversized or badly encoded text is
  // refused instead of being stored cut short or mangled.
  mysql_optionsv(m, MYSQL_INIT_COMMAND,
                 "SET SESSION sql_mode = CONCAT_WS(',', NULLIF(@@SESSION.sql_mode, ''), "
                 "'STRICT_TRANS_TABLES')");
  if (mysql_real_connect(m, dsn.host.c_str(), dsn.user.c_str(), dsn.password.c_str(),
                         dsn.db.empty() ? nullptr : dsn.db.c_str(), dsn.port, nullptr,
                         0) == nullptr) {
    Error e(ErrorText(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)));
    mysql_close(m);
    return e;
  }
  // No read time limit, so let the kernel notice a peer that disappeared silently.
  const int on = 1;
  setsockopt(mysql_get_socket(m), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  std::unique_ptr<Connection> c(new Connection(m, statement_cache_size));
  c->created = c->returned = std::chrono::steady_clock::now();
  return c;
}

Connection::~Connection() {
  for (auto& entry : lru_) mysql_stmt_close(entry.second);
  mysql_close(mysql_);
}

Error Connection::Fail(unsigned code, const char* state, const char* message) {
  if (BreaksConnection(code)) broken_ = true;
  return Error(ErrorText(code, state, message));
}

Error Connection::FailConn() {
  return Fail(mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_));
}

Error Connection::FailStmt(MYSQL_STMT* stmt) {
  return Fail(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

Result<MYSQL_STMT*> Connection::Prepare(std::string_view sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return lru_.front().second;
  }
  MYSQL_STMT* st = mysql_stmt_init(mysql_);
  if (st == nullptr) return FailConn();
  if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) {
    Error e = FailStmt(st);
    mysql_stmt_close(st);
    return e;
  }
  if (cache_size_ == 0) return st;
  while (lru_.size() >= cache_size_) {
    cache_.erase(lru_.back().first);
    mysql_stmt_close(lru_.back().second);
    lru_.pop_back();
  }
  lru_.emplace_front(std::string(sql), st);
  cache_.emplace(lru_.front().first, lru_.begin());
  return st;
}

void Connection::Forget(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) return;
  auto pos = it->second;
  cache_.erase(it);
  mysql_stmt_close(pos->second);
  lru_.erase(pos);
}

Result<ExecResult> Connection::Run(std::string_view sql, const Params& args, Rows* rows) {
  for (int attempt = 0;; ++attempt) {
    auto st = Prepare(sql);
    if (!st.ok()) return st.error();
    auto r = Execute(*st, args, rows);
    const unsigned code = r.ok() ? 0 : mysql_stmt_errno(*st);
    if (cache_size_ == 0) mysql_stmt_close(*st);
    // A table changed under a cached statement: prepare it afresh once.
    if (code == ER_NEED_REPREPARE && attempt == 0 && !broken_ && cache_size_ != 0) {
      Forget(sql);
      if (rows != nullptr) *rows = Rows{};
      continue;
    }
    return r;
  }
}

Result<ExecResult> Connection::Execute(MYSQL_STMT* stmt, const Params& args, Rows* rows) {
  const unsigned long count = mysql_stmt_param_count(stmt);
  if (count != args.size()) {
    return Error("sql: statement expects " + std::to_string(count) + " arguments, got " +
                 std::to_string(args.size()));
  }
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
  if (mysql_stmt_execute(stmt) != 0) return FailStmt(stmt);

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
  out.columns.clear();
  for (unsigned i = 0; i < n; ++i) out.columns.emplace_back(fields[i].name, fields[i].name_length);
  mysql_free_result(meta);

  std::vector<MYSQL_BIND> rb(n);
  std::vector<std::vector<char>> buf(n, std::vector<char>(kInitialCell));
  std::vector<unsigned long> len(n);
  std::vector<my_bool> is_null(n), err(n);
  for (unsigned i = 0; i < n; ++i) {
    std::memset(&rb[i], 0, sizeof rb[i]);
    rb[i].buffer_type = MYSQL_TYPE_STRING;
    rb[i].buffer = buf[i].data();
    rb[i].buffer_length = buf[i].size();
    rb[i].length = &len[i];
    rb[i].is_null = &is_null[i];
    rb[i].error = &err[i];
  }
  if (n > 0 && mysql_stmt_bind_result(stmt, rb.data()) != 0) {
    Error e = FailStmt(stmt);
    mysql_stmt_free_result(stmt);
    return e;
  }
  std::vector<char> big;
  for (;;) {
    const int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) {
      Error e = FailStmt(stmt);
      mysql_stmt_free_result(stmt);
      return e;
    }
    Row row(n);
    for (unsigned i = 0; i < n; ++i) {
      if (is_null[i]) continue;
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
      if (mysql_stmt_fetch_column(stmt, &one, i, 0) != 0) {
        Error e = FailStmt(stmt);
        mysql_stmt_free_result(stmt);
        return e;
      }
      row[i] = std::string(big.data(), std::min<size_t>(got, big.size()));
    }
    out.rows.push_back(std::move(row));
  }
  mysql_stmt_free_result(stmt);
  return ExecResult{out.rows.size(), 0};
}

Status Connection::Simple(std::string_view sql) {
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) return FailConn();
  if (mysql_field_count(mysql_) > 0) {
    MYSQL_RES* res = mysql_store_result(mysql_);
    if (res == nullptr) return FailConn();
    mysql_free_result(res);
  }
  return std::nullopt;
}

Status Connection::Ping() {
  if (mysql_ping(mysql_) != 0) return FailConn();
  return std::nullopt;
}

bool Connection::LooksAlive() const {
  if (broken_) return false;
  const my_socket fd = mysql_get_socket(mysql_);
  if (fd == MARIADB_INVALID_SOCKET) return false;
  pollfd p{fd, POLLIN, 0};
  // An idle connection has nothing to read; anything there is EOF or the server's farewell.
  return poll(&p, 1, 0) == 0;
}

}  // namespace varnholt::sql
