/*
 * Runs SQL statements over a fresh connection each and hands the first column back as text.
 * Column, Scalar and Exec all go through Rows, which copies the result before its connection
 * closes; they differ in how a failure reaches the test.
 */
#include "tests/support/test_db.h"

#include <gtest/gtest.h>
#include <mysql.h>

#include <memory>
#include <optional>

namespace varnholt::testing {
namespace {

struct Closer {
  void operator()(MYSQL* c) const { mysql_close(c); }
};
using Conn = std::unique_ptr<MYSQL, Closer>;

Conn Connect(const StackSettings& s) {
  // The handle is owned from here on, so the early return below closes it too, after mysql_error
  // has read its message.
  Conn c(mysql_init(nullptr));
  if (!mysql_real_connect(c.get(), s.MysqlHost().c_str(), s.mysql_user.c_str(),
                          s.mysql_password.c_str(), s.mysql_db.c_str(),
                          static_cast<unsigned>(s.MysqlPort()), nullptr, 0)) {
    ADD_FAILURE() << "connect " << s.mysql_addr << ": " << mysql_error(c.get());
    return nullptr;
  }
  mysql_set_character_set(c.get(), "utf8mb4");
  return c;
}

// Rows of the first column; nullopt when the statement fails (with `error` set).
std::optional<std::vector<std::string>> Rows(const StackSettings& s, const std::string& sql,
                                             std::string& error) {
  Conn c = Connect(s);
  if (!c) {
    error = "connect";
    return std::nullopt;
  }
  if (mysql_query(c.get(), sql.c_str()) != 0) {
    error = mysql_error(c.get());
    return std::nullopt;
  }
  std::vector<std::string> out;
  // A statement without a result set, such as an INSERT, gives null here and leaves the list
  // empty, which Exec still counts as success.
  if (MYSQL_RES* res = mysql_store_result(c.get())) {
    while (MYSQL_ROW row = mysql_fetch_row(res)) out.emplace_back(row[0] ? row[0] : "NULL");
    mysql_free_result(res);
  }
  return out;
}

}  // namespace

std::vector<std::string> TestDb::Column(const std::string& sql) const {
  std::string error;
  auto rows = Rows(s_, sql, error);
  if (!rows) {
    ADD_FAILURE() << sql << ": " << error;
    return {};
  }
  return *rows;
}

// A failed statement only changes the returned text, but a failed connection has already been
// recorded as a test failure by Connect.
std::string TestDb::Scalar(const std::string& sql) const {
  std::string error;
  auto rows = Rows(s_, sql, error);
  if (!rows) return "<error " + error + ">";
  return rows->empty() ? "<none>" : (*rows)[0];
}

bool TestDb::Exec(const std::string& sql) const {
  std::string error;
  if (Rows(s_, sql, error)) return true;
  ADD_FAILURE() << sql << ": " << error;
  return false;
}

}  // namespace varnholt::testing
