#include "internal/data/ledger_check.h"

#include <string_view>

namespace varnholt::data {
namespace {

std::string Cell(const sql::Row& r, size_t i) { return r.size() > i ? r[i].value_or("NULL") : ""; }

// The condition "`column` is one of the players asked for" with its arguments; TRUE for all.
struct Scope {
  const std::vector<std::string>& openids;
  std::string On(std::string_view column, sql::Params& args) const {
    if (openids.empty()) return "TRUE";
    std::string sql = std::string(column) + " IN (";
    for (size_t i = 0; i < openids.size(); ++i) {
      sql += i == 0 ? "?" : ",?";
      args.emplace_back(openids[i]);
    }
    return sql + ")";
  }
};

// Runs `sql` and adds one line per row, made by `line`.
template <typename Line>
Status Collect(const sql::Db& db, std::string_view sql, const sql::Params& args,
               std::vector<std::string>& out, Line line) {
  Result<sql::Rows> rows = db.Query(sql, args);
  if (!rows.ok()) return rows.error();
  for (const sql::Row& r : rows->rows) out.push_back(line(r));
  return Ok();
}

// When the ledger began: its oldest row.
constexpr std::string_view kLedgerStart = "(SELECT MIN(`created_at`) FROM `bean_ledger`)";

}  // namespace

Result<LedgerCheck> CheckLedger(const sql::Db& db, bool strict,
                                const std::vector<std::string>& openids) {
  LedgerCheck c;
  const Scope scope{openids};
  sql::Params a1, a2, a3, a4, a5;
  Status s = Collect(
      db,
      "SELECT u.`id`, u.`openid`, u.`bean`, t.`total` FROM `user` u JOIN (SELECT `user_id`, "
      "SUM(`delta`) AS `total` FROM `bean_ledger` GROUP BY `user_id`) t ON t.`user_id` = u.`id` "
      "WHERE CAST(u.`bean` AS DECIMAL(20,0)) <> t.`total` AND " +
          scope.On("u.`openid`", a1) + " ORDER BY u.`id`",
      a1, c.mismatches, [](const sql::Row& r) {
        return "player " + Cell(r, 0) + " (openid " + Cell(r, 1) + "): balance " + Cell(r, 2) +
               ", ledger sum " + Cell(r, 3);
      });
  if (s.ok()) {
    s = Collect(db,
                "SELECT l.`user_id`, COUNT(*) FROM `bean_ledger` l LEFT JOIN `user` u ON u.`id` = "
                "l.`user_id` WHERE u.`id` IS NULL AND " +
                    scope.On("l.`openid`", a2) + " GROUP BY l.`user_id` ORDER BY l.`user_id`",
                a2, c.mismatches, [](const sql::Row& r) {
                  return "player " + Cell(r, 0) + ": " + Cell(r, 1) +
                         " ledger rows, but no such player";
                });
  }
  if (s.ok()) {
    // Settled before the ledger began: no transaction record, or one older than the ledger.
    Result<sql::Rows> rows = db.Query(
        "SELECT o.`order_id`, o.`openid`, (t.`created_at` IS NOT NULL AND t.`created_at` >= " +
            std::string(kLedgerStart) +
            ") FROM `apple_order` o LEFT JOIN `apple_transaction` t ON t.`order_id` = o.`order_id` "
            "WHERE o.`status` = 1 AND NOT EXISTS (SELECT 1 FROM `bean_ledger` l WHERE "
            "l.`reference` "
            "= o.`order_id` AND l.`reason` = 'settlement') AND " +
            scope.On("o.`openid`", a3) + " ORDER BY o.`order_id`",
        a3);
    if (!rows.ok()) return rows.error();
    for (const sql::Row& r : rows->rows) {
      const std::string line = "order " + Cell(r, 0) + " (openid " + Cell(r, 1) +
                               "): settled, no settlement row in the ledger";
      if (Cell(r, 2) == "1") {
        c.mismatches.push_back(line);
      } else {
        c.unopened.push_back(line + " (settled before the ledger began)");
      }
    }
  }
  if (s.ok()) {
    s = Collect(
        db,
        "SELECT l.`reference`, COUNT(*), MAX(o.`status`), MAX(o.`award`), GROUP_CONCAT(l.`delta`), "
        "GROUP_CONCAT(LOWER(HEX(l.`id`))) FROM `bean_ledger` l LEFT JOIN `apple_order` o ON "
        "o.`order_id` = l.`reference` WHERE l.`reason` = 'settlement' AND " +
            scope.On("l.`openid`", a4) +
            " GROUP BY l.`reference` "
            "HAVING COUNT(*) <> 1 OR MAX(o.`status`) IS NULL OR MAX(o.`status`) <> 1 OR "
            "MAX(CAST(JSON_VALUE(o.`award`, '$[1]') AS DECIMAL(20,0))) <> MAX(l.`delta`) "
            "ORDER BY l.`reference`",
        a4, c.mismatches, [](const sql::Row& r) {
          return "order " + Cell(r, 0) + ": " + Cell(r, 1) + " settlement rows (" + Cell(r, 5) +
                 ") of " + Cell(r, 4) + " beans; order status " + Cell(r, 2) + ", award " +
                 Cell(r, 3);
        });
  }
  if (s.ok()) {
    s = Collect(db,
                "SELECT u.`id`, u.`openid`, u.`bean` FROM `user` u WHERE u.`bean` <> 0 AND NOT "
                "EXISTS (SELECT 1 FROM `bean_ledger` l WHERE l.`user_id` = u.`id`) AND " +
                    scope.On("u.`openid`", a5) + " ORDER BY u.`id`",
                a5, c.unopened, [](const sql::Row& r) {
                  return "player " + Cell(r, 0) + " (openid " + Cell(r, 1) + "): balance " +
                         Cell(r, 2) + ", no ledger row";
                });
  }
  if (!s.ok()) return s.error();
  if (strict) {
    c.mismatches.insert(c.mismatches.end(), c.unopened.begin(), c.unopened.end());
    c.unopened.clear();
  }
  return c;
}

}  // namespace varnholt::data
