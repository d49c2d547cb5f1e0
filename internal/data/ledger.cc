#include "internal/data/ledger.h"

#include <unistd.h>

#include <algorithm>

#include "pkg/orderid/orderid.h"
#include "platform/sql/retry.h"

namespace varnholt::data {
namespace {

constexpr std::string_view kColumns =
    "LOWER(HEX(`id`)), `user_id`, `openid`, `delta`, `balance`, `reason`, "
    "COALESCE(`reference`, ''), COALESCE(`idempotency_key`, ''), `instance_id`, "
    "DATE_FORMAT(`created_at`, '%Y-%m-%d %H:%i:%s.%f'), "
    "TIMESTAMPDIFF(SECOND, `created_at`, NOW(6))";

Result<std::vector<LedgerRow>> ScanRows(const sql::Rows& rows) {
  std::vector<LedgerRow> out;
  out.reserve(rows.size());
  for (const sql::Row& r : rows.rows) {
    LedgerRow row;
    Status s = sql::ScanText(r[0], row.Id);
    if (s.ok()) s = sql::ScanUint(r[1], row.UserId);
    if (s.ok()) s = sql::ScanText(r[2], row.Openid);
    if (s.ok()) s = sql::ScanText(r[3], row.Delta);
    if (s.ok()) s = sql::ScanUint(r[4], row.Balance);
    if (s.ok()) s = sql::ScanText(r[5], row.Reason);
    if (s.ok()) s = sql::ScanText(r[6], row.Reference);
    if (s.ok()) s = sql::ScanText(r[7], row.IdempotencyKey);
    if (s.ok()) s = sql::ScanInt(r[8], row.InstanceId);
    if (s.ok()) s = sql::ScanText(r[9], row.CreatedAt);
    if (s.ok()) s = sql::ScanInt(r[10], row.AgeSeconds);
    if (!s.ok()) return s.error();
    out.push_back(std::move(row));
  }
  return out;
}

Result<std::optional<LedgerRow>> First(Result<sql::Rows> rows) {
  if (!rows.ok()) return rows.error();
  Result<std::vector<LedgerRow>> scanned = ScanRows(*rows);
  if (!scanned.ok()) return scanned.error();
  if (scanned->empty()) return std::optional<LedgerRow>();
  return std::optional<LedgerRow>(std::move(scanned->front()));
}

sql::Param OrNull(const std::string& s) { return s.empty() ? sql::Param(nullptr) : sql::Param(s); }

// An opening row sorts before the change made with it.
constexpr std::string_view kOrder = " ORDER BY `created_at`, `reason` <> 'opening', `id`";

}  // namespace

int64_t LedgerInstanceId() {
  const int64_t id = orderid::InstanceId();
  return id >= 0 ? id : static_cast<int64_t>(getpid()) % 1000;
}

LedgerChange NewLedgerChange(std::string_view why, int64_t delta) {
  LedgerChange c;
  c.id = sql::NewWriteId();
  c.opening_id = sql::NewWriteId();
  c.delta = delta;
  c.reason = why;
  return c;
}

std::string LedgerStatements(const LedgerChange& c, std::string_view guard, sql::Params& args) {
  const bool by_id = c.user_id != 0;
  const std::string player = by_id ? "`user`.`id` = ?" : "`user`.`openid` = ?";
  const sql::Param who = by_id ? sql::Param(c.user_id) : sql::Param(c.openid);
  const std::string cond = guard.empty() ? std::string() : " AND " + std::string(guard);
  // The balance before is the balance now less the delta; the column is unsigned, so the sum
  // is taken in DECIMAL.
  std::string sql =
      "INSERT INTO `bean_ledger` (`id`,`user_id`,`openid`,`delta`,`balance`,`reason`,"
      "`instance_id`) SELECT UNHEX(?), `id`, `openid`, CAST(`bean` AS DECIMAL(20,0)) - ?, "
      "CAST(`bean` AS DECIMAL(20,0)) - ?, 'opening', ? FROM `user` WHERE " +
      player + cond +
      " AND CAST(`bean` AS DECIMAL(20,0)) <> ? AND NOT EXISTS (SELECT 1 FROM `bean_ledger` l "
      "WHERE l.`user_id` = `user`.`id`);"
      "INSERT INTO `bean_ledger` (`id`,`user_id`,`openid`,`delta`,`balance`,`reason`,"
      "`reference`,`idempotency_key`,`instance_id`) SELECT UNHEX(?), `id`, `openid`, ?, `bean`, "
      "?, ?, ?, ? FROM `user` WHERE " +
      player + cond;
  const int64_t instance = LedgerInstanceId();
  args.insert(args.end(), {c.opening_id, c.delta, c.delta, instance, who, c.delta});
  args.insert(args.end(), {c.id, c.delta, std::string(c.reason), OrNull(c.reference),
                           OrNull(c.idempotency_key), instance, who});
  return sql;
}

Status AppendLedger(sql::Tx& tx, const LedgerChange& c, SourceLocation where) {
  sql::Params args;
  const std::string both = LedgerStatements(c, "", args);
  const size_t split = both.find(';');
  const std::string_view opening = std::string_view(both).substr(0, split);
  const std::string_view change = std::string_view(both).substr(split + 1);
  const size_t opening_args = static_cast<size_t>(std::count(opening.begin(), opening.end(), '?'));
  const sql::Params first(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(opening_args));
  const sql::Params second(args.begin() + static_cast<std::ptrdiff_t>(opening_args), args.end());
  if (auto r = tx.Exec(opening, first, where); !r.ok()) return r.error();
  if (auto r = tx.Exec(change, second, where); !r.ok()) return r.error();
  return Ok();
}

Result<std::vector<LedgerRow>> LedgerOfPlayer(const sql::Db& db, uint64_t user_id, size_t limit,
                                              SourceLocation where) {
  const std::string sql = "SELECT " + std::string(kColumns) +
                          " FROM `bean_ledger` WHERE `user_id` = ?" + std::string(kOrder) +
                          " LIMIT ?";
  Result<sql::Rows> rows = db.Query(sql, {user_id, static_cast<uint64_t>(limit)}, where);
  if (!rows.ok()) return rows.error();
  return ScanRows(*rows);
}

Result<std::vector<LedgerRow>> LatestLedgerOfPlayer(const sql::Db& db, uint64_t user_id,
                                                    size_t limit, SourceLocation where) {
  const std::string sql = "SELECT " + std::string(kColumns) +
                          " FROM `bean_ledger` WHERE `user_id` = ? ORDER BY `created_at` DESC, "
                          "`reason` = 'opening', `id` DESC LIMIT ?";
  Result<sql::Rows> rows = db.Query(sql, {user_id, static_cast<uint64_t>(limit)}, where);
  if (!rows.ok()) return rows.error();
  return ScanRows(*rows);
}

Result<std::vector<LedgerRow>> LedgerBetween(const sql::Db& db, std::string_view from,
                                             std::string_view to, size_t limit,
                                             SourceLocation where) {
  const std::string sql = "SELECT " + std::string(kColumns) +
                          " FROM `bean_ledger` WHERE `created_at` >= ? AND `created_at` < ?" +
                          std::string(kOrder) + " LIMIT ?";
  Result<sql::Rows> rows = db.Query(sql, {from, to, static_cast<uint64_t>(limit)}, where);
  if (!rows.ok()) return rows.error();
  return ScanRows(*rows);
}

Result<std::optional<LedgerRow>> CommittedLedgerRow(const sql::Db& db, std::string_view id,
                                                    SourceLocation where) {
  const std::string sql =
      "SELECT " + std::string(kColumns) + " FROM `bean_ledger` WHERE `id` = UNHEX(?)";
  return First(sql::QueryCommitted(db, sql, {id}, std::chrono::seconds(10), where));
}

Result<std::optional<LedgerRow>> CommittedLedgerRowByKey(const sql::Db& db, uint64_t user_id,
                                                         std::string_view key,
                                                         SourceLocation where) {
  const std::string sql = "SELECT " + std::string(kColumns) +
                          " FROM `bean_ledger` WHERE `user_id` = ? AND `idempotency_key` = ?";
  return First(sql::QueryCommitted(db, sql, {user_id, key}, std::chrono::seconds(10), where));
}

}  // namespace varnholt::data
