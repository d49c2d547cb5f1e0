// One client connection with its prepared-statement cache. Internal to platform/sql; not
// thread safe (the pool hands a connection to one borrower at a time).
#pragma once

#include <mysql.h>

#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/base/error.h"
#include "platform/sql/dsn.h"
#include "platform/sql/sql.h"

namespace varnholt::sql {

class Connection {
 public:
  static Result<std::unique_ptr<Connection>> Connect(const Dsn& dsn,
                                                     std::chrono::seconds connect_timeout,
                                                     size_t statement_cache_size);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a prepared statement. With `rows` the result set is read into it and rows_affected
  // counts the rows returned.
  Result<ExecResult> Run(std::string_view sql, const Params& args, Rows* rows);
  // A statement without arguments over the text protocol (transaction control).
  Status Simple(std::string_view sql);
  Status Ping();

  // Set after an error that leaves the connection unusable (lost, killed, out of sync).
  bool broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }
  // False when the idle connection's socket shows the server has gone (EOF or data waiting).
  bool LooksAlive() const;

  std::chrono::steady_clock::time_point created;
  std::chrono::steady_clock::time_point returned;

 private:
  explicit Connection(MYSQL* mysql, size_t cache_size) : mysql_(mysql), cache_size_(cache_size) {}
  Error Fail(unsigned code, const char* state, const char* message);
  Error FailConn();
  Error FailStmt(MYSQL_STMT* stmt);
  Result<MYSQL_STMT*> Prepare(std::string_view sql);
  void Forget(std::string_view sql);
  Result<ExecResult> Execute(MYSQL_STMT* stmt, const Params& args, Rows* rows);

  MYSQL* mysql_;
  size_t cache_size_;
  bool broken_ = false;
  // Most recently used statement first.
  std::list<std::pair<std::string, MYSQL_STMT*>> lru_;
  std::unordered_map<std::string_view, std::list<std::pair<std::string, MYSQL_STMT*>>::iterator>
      cache_;
};

}  // namespace varnholt::sql
