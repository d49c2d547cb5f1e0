/*
 * Audits the bean ledger against balances, orders and refunds with a series of queries that return
 * only the rows in disagreement. CheckLedger first resolves the given openids to row ids, then
 * runs the checks in turn, each adding readable lines to the report. Contradictions go to
 * `mismatches`, while gaps that may simply predate the ledger go to `unopened`; strict mode moves
 * the second list into the first. A database error at any step ends the check, and the error is
 * returned in place of a partial report.
 */
#include "internal/data/ledger_check.h"

#include <cstdint>
#include <string_view>

namespace varnholt::data {
namespace {

// A NULL value shows as "NULL", and a column the row does not have as an empty text.
std::string Cell(const sql::Row& r, size_t i) { return r.size() > i ? r[i].value_or("NULL") : ""; }

// The players asked for: their openids (for the orders, which name no row id) and their row
// ids (the ledger's index leads with it). Empty: every player.
struct Scope {
  // Held by reference, so the caller's list must outlive the scope; `ids` is filled in later, once
  // the openids have been looked up.
  const std::vector<std::string>& openids;
  std::vector<uint64_t> ids;
  // "`column` IN (...)" of the openids, or of the ids with `by_id`; TRUE for all.
  std::string On(std::string_view column, sql::Params& args, bool by_id) const {
    // Whether everyone is meant is decided by the openids, not the ids. If openids were given but
    // matched no player, `ids` is empty and the answer must be FALSE; TRUE would widen the check
    // to every player.
    if (openids.empty()) return "TRUE";
    if (by_id && ids.empty()) return "FALSE";
    std::string sql = std::string(column) + " IN (";
    const size_t n = by_id ? ids.size() : openids.size();
    // One placeholder per value, so three values give "IN (?,?,?)". The values are appended to
    // `args` and nothing is cleared, so each call adds its own set.
    for (size_t i = 0; i < n; ++i) {
      sql += i == 0 ? "?" : ",?";
      if (by_id) {
        args.emplace_back(ids[i]);
      } else {
        args.emplace_back(openids[i]);
      }
    }
    return sql + ")";
  }
};

// Runs `sql` and adds one line per row, made by `line`.
template <typename Line>
Status Collect(const sql::Db& db, std::string_view sql, const sql::Params& args,
               std::vector<std::string>& out, Line line) {
  // `args` has to be a reference: callers fill it through Scope::On while building `sql` in the
  // same call, and it is read only here, when that is done.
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
  Scope scope{openids, {}};
  // One list per query, because Scope::On only appends; a shared list would carry the values of
  // one query into the next.
  sql::Params a0, a1, a2, a3, a4, a5;
  if (!openids.empty()) {
    Result<sql::Rows> rows =
        db.Query("SELECT `id` FROM `user` WHERE " + scope.On("`openid`", a0, false), a0);
    if (!rows.ok()) return rows.error();
    for (const sql::Row& r : rows->rows) {
      uint64_t id = 0;
      if (Status st = sql::ScanUint(r[0], id); !st.ok()) return st.error();
      scope.ids.push_back(id);
    }
  }
  // Compares each balance with the sum of its deltas: a balance of 120 against rows of 100 and 50
  // is reported. The scope appears twice, inside to narrow the grouping and outside on the
  // players, so `a1` holds the ids twice. The inner join passes over players without rows; a later
  // check takes those.
  Status s = Collect(
      db,
      "SELECT u.`id`, u.`openid`, u.`bean`, t.`total` FROM `user` u JOIN (SELECT `user_id`, "
      "SUM(`delta`) AS `total` FROM `bean_ledger` WHERE " +
          scope.On("`user_id`", a1, true) +
          " GROUP BY `user_id`) t ON t.`user_id` = u.`id` WHERE CAST(u.`bean` AS DECIMAL(20,0)) "
          "<> t.`total` AND " +
          scope.On("u.`id`", a1, true) + " ORDER BY u.`id`",
      a1, c.mismatches, [](const sql::Row& r) {
        return "player " + Cell(r, 0) + " (openid " + Cell(r, 1) + "): balance " + Cell(r, 2) +
               ", ledger sum " + Cell(r, 3);
      });
  if (s.ok()) {
    // Rows whose player no longer exists drop out of the join above, so they are looked for from
    // the ledger's side.
    s = Collect(
        db,
        "SELECT l.`user_id`, COUNT(*) FROM `bean_ledger` l LEFT JOIN `user` u ON u.`id` = "
        "l.`user_id` WHERE u.`id` IS NULL AND " +
            scope.On("l.`user_id`", a2, true) + " GROUP BY l.`user_id` ORDER BY l.`user_id`",
        a2, c.mismatches, [](const sql::Row& r) {
          return "player " + Cell(r, 0) + ": " + Cell(r, 1) + " ledger rows, but no such player";
        });
  }
  if (s.ok()) {
    // Settled before the ledger began: no transaction record, or one older than the ledger.
    Result<sql::Rows> rows = db.Query(
        // The record's time is whole seconds: one from the ledger's first second counts as after.
        "SELECT o.`order_id`, o.`openid`, (t.`created_at` IS NOT NULL AND t.`created_at` + "
        "INTERVAL 1 SECOND > " +
            std::string(kLedgerStart) +
            ") FROM `apple_order` o LEFT JOIN `apple_transaction` t ON t.`order_id` = o.`order_id` "
            "WHERE o.`status` = 1 AND NOT EXISTS (SELECT 1 FROM `bean_ledger` l WHERE "
            "l.`reference` "
            "= o.`order_id` AND l.`reason` = 'settlement') AND " +
            scope.On("o.`openid`", a3, false) + " ORDER BY o.`order_id`",
        a3);
    if (!rows.ok()) return rows.error();
    for (const sql::Row& r : rows->rows) {
      const std::string line = "order " + Cell(r, 0) + " (openid " + Cell(r, 1) +
                               "): settled, no settlement row in the ledger";
      // "1" means the transaction record falls after the ledger's start. A record at 10:00:05
      // against a first row at 10:00:05.4 counts, since 10:00:06 is later. No record gives 0 and
      // an empty ledger can give NULL; both land in `unopened`.
      if (Cell(r, 2) == "1") {
        c.mismatches.push_back(line);
      } else {
        c.unopened.push_back(line + " (settled before the ledger began)");
      }
    }
  }
  if (s.ok()) {
    // The reverse view, from settlement rows to orders: each reference needs exactly one row, an
    // order with status 1, and a delta equal to element 1 of the award. The left join keeps rows
    // without an order; their status is NULL, which "<> 1" alone would not catch.
    s = Collect(db,
                "SELECT l.`reference`, COUNT(*), MAX(o.`status`), MAX(o.`award`), MAX(l.`delta`), "
                "MIN(LOWER(HEX(l.`id`))) FROM `bean_ledger` l LEFT JOIN `apple_order` o ON "
                "o.`order_id` = l.`reference` WHERE l.`reason` = 'settlement' AND " +
                    scope.On("l.`user_id`", a4, true) +
                    " GROUP BY l.`reference` "
                    "HAVING COUNT(*) <> 1 OR MAX(o.`status`) IS NULL OR MAX(o.`status`) <> 1 OR "
                    "MAX(CAST(JSON_VALUE(o.`award`, '$[1]') AS DECIMAL(20,0))) <> MAX(l.`delta`) "
                    "ORDER BY l.`reference`",
                a4, c.mismatches, [](const sql::Row& r) {
                  return "order " + Cell(r, 0) + ": " + Cell(r, 1) + " settlement rows (first " +
                         Cell(r, 5) + ", up to " + Cell(r, 4) + " beans); order status " +
                         Cell(r, 2) + ", award " + Cell(r, 3);
                });
  }
  if (s.ok()) {
    // A balance without any row may date from before the ledger, so it is not yet a contradiction.
    // Zero balances are left out because they get no opening row.
    s = Collect(db,
                "SELECT u.`id`, u.`openid`, u.`bean` FROM `user` u WHERE u.`bean` <> 0 AND NOT "
                "EXISTS (SELECT 1 FROM `bean_ledger` l WHERE l.`user_id` = u.`id`) AND " +
                    scope.On("u.`id`", a5, true) + " ORDER BY u.`id`",
                a5, c.unopened, [](const sql::Row& r) {
                  return "player " + Cell(r, 0) + " (openid " + Cell(r, 1) + "): balance " +
                         Cell(r, 2) + ", no ledger row";
                });
  }
  if (s.ok()) {
    // A refund and its order's credit net to zero: what it took plus its shortfall is the
    // award, and its ledger rows took what it says; a reversed one's rows net to zero.
    sql::Params a6;
    // With an award of 100, 70 taken and a shortfall of 30, the ledger rows must sum to -70, and
    // to 0 once reversed. The left join with COALESCE lets a refund that took nothing pass without
    // a row, and GREATEST counts a negative award as 0.
    s = Collect(
        db,
        "SELECT r.`transaction_id`, r.`order_id`, r.`taken`, r.`shortfall`, "
        "r.`reversed_at` IS NOT NULL, o.`award`, COALESCE(SUM(l.`delta`), 0) "
        "FROM `appstore_refund` r JOIN `apple_order` o ON o.`order_id` = r.`order_id` "
        "LEFT JOIN `bean_ledger` l ON l.`reference` = r.`transaction_id` AND "
        "l.`reason` IN ('refund', 'refund reversed') WHERE " +
            scope.On("r.`user_id`", a6, true) +
            " GROUP BY r.`transaction_id`, r.`order_id`, r.`taken`, r.`shortfall`, "
            "r.`reversed_at`, o.`award` HAVING (r.`reversed_at` IS NULL AND (COALESCE(SUM("
            "l.`delta`), 0) <> -CAST(r.`taken` AS DECIMAL(20,0)) OR r.`taken` + r.`shortfall` <> "
            "GREATEST(CAST(JSON_VALUE(o.`award`, '$[1]') AS DECIMAL(20,0)), 0))) OR "
            "(r.`reversed_at` IS NOT NULL AND COALESCE(SUM(l.`delta`), 0) <> 0) "
            "ORDER BY r.`transaction_id`",
        a6, c.mismatches, [](const sql::Row& r) {
          return "refund of transaction " + Cell(r, 0) + " (order " + Cell(r, 1) + ", award " +
                 Cell(r, 5) + "): took " + Cell(r, 2) + ", shortfall " + Cell(r, 3) +
                 (Cell(r, 4) == "1" ? ", reversed" : "") + ", ledger rows " + Cell(r, 6);
        });
  }
  if (!s.ok()) return s.error();
  if (strict) {
    // Copied first and cleared after, so that no line is reported in both lists.
    c.mismatches.insert(c.mismatches.end(), c.unopened.begin(), c.unopened.end());
    c.unopened.clear();
  }
  return c;
}

}  // namespace varnholt::data
