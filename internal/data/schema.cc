/*
 * Compares a fixed list of tables and columns with what `information_schema` reports for the
 * current database. CheckOwnSchema reads everything in one query, then walks the list and gathers
 * each gap into a single error, so an operator sees them all at once. IsSchemaMissing tells that
 * error apart from a failed query by its code and text prefix together.
 */
#include "internal/data/schema.h"

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnholt::data {
namespace {

// Marks the error of a missing table or column (the server's own code for a missing table).
constexpr int kMissingCode = 1146;

struct Table {
  std::string_view name;
  std::vector<std::string_view> columns;
};

// Every column some statement of this version names.
const std::vector<Table>& OwnTables() {
  // A column that a statement begins to use has to be added here too, or its absence goes
  // unnoticed until that statement runs.
  static const std::vector<Table> tables{
      {"apple_transaction", {"transaction_id", "order_id", "created_at"}},
      {"bean_ledger",
       {"id", "user_id", "openid", "delta", "balance", "reason", "reference", "idempotency_key",
        "instance_id", "created_at", "shortfall"}},
      {"apple_order_key", {"user_id", "idempotency_key", "order_id", "created_at"}},
      {"appstore_notification",
       {"notification_uuid", "notification_type", "subtype", "transaction_id", "environment",
        "signed_date", "outcome", "created_at"}},
      {"appstore_refund",
       {"transaction_id", "order_id", "user_id", "openid", "amount", "taken", "shortfall",
        "notification_uuid", "refunded_at", "reversed_at"}},
      {"admin_audit",
       {"id", "created_at", "operator", "action", "target", "arguments", "outcome", "peer"}},
  };
  return tables;
}

}  // namespace

// MySQL shows an account only the columns it has some privilege on, so a table it may not access
// is reported as missing too.
Status CheckOwnSchema(const sql::Db& db, SourceLocation where) {
  std::string sql =
      "SELECT `TABLE_NAME`, `COLUMN_NAME` FROM `information_schema`.`COLUMNS` WHERE "
      "`TABLE_SCHEMA` = DATABASE() AND `TABLE_NAME` IN (";
  sql::Params args;
  for (const Table& t : OwnTables()) {
    // Tests `args` before the name is appended, so only the first placeholder goes without a
    // comma.
    sql += args.empty() ? "?" : ",?";
    args.emplace_back(t.name);
  }
  sql += ")";
  Result<sql::Rows> rows = db.Query(sql, args, where);
  if (!rows.ok()) return rows.error();
  std::set<std::pair<std::string, std::string>> present;
  std::set<std::string> tables;
  for (const sql::Row& r : rows->rows) {
    // Table names are kept apart from the pairs so that an absent table is reported once, not
    // again for each of its columns.
    tables.insert(r[0].value_or(""));
    present.emplace(r[0].value_or(""), r[1].value_or(""));
  }
  std::string missing;
  auto add = [&](const std::string& what) { missing += (missing.empty() ? "" : ", ") + what; };
  for (const Table& t : OwnTables()) {
    const std::string name(t.name);
    if (!tables.contains(name)) {
      add("table `" + name + "`");
      continue;
    }
    for (std::string_view c : t.columns) {
      if (!present.contains({name, std::string(c)})) {
        add("column `" + name + "`.`" + std::string(c) + "`");
      }
    }
  }
  if (missing.empty()) return Ok();
  return Error("schema: missing " + missing + "; apply deploy/schema.sql", kMissingCode);
}

bool IsSchemaMissing(const Status& st) {
  // The code alone is not enough, because the server uses it for its own errors; the prefix marks
  // the text built above.
  return !st.ok() && st.error().code == kMissingCode && st.error().text.starts_with("schema: ");
}

}  // namespace varnholt::data
