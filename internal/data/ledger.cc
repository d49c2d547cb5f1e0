/*
 * Builds the SQL that appends ledger rows beside a balance change, runs it inside a transaction,
 * and reads stored rows back. LedgerStatements produces the text and its arguments in step;
 * LedgerAfterUpdate wraps it for scripts and AppendLedger runs it one statement at a time. The
 * look for earlier rows, the opening row and the change's row must run in that order on one
 * connection, since they share session variables. The readers share one column list, decoded by
 * position in ScanRows. A process-wide slot table remembers players who already have rows.
 */
#include "internal/data/ledger.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>

#include "pkg/orderid/orderid.h"
#include "platform/sql/retry.h"

namespace varnholt::data {
namespace {

// ScanRows reads these by position, 0 to 11, so a column added or moved here must be added or
// moved there as well. COALESCE gives the nullable columns a plain value to scan.
constexpr std::string_view kColumns =
    "LOWER(HEX(`id`)), `user_id`, `openid`, `delta`, `balance`, `reason`, "
    "COALESCE(`reference`, ''), COALESCE(`idempotency_key`, ''), `instance_id`, "
    "DATE_FORMAT(`created_at`, '%Y-%m-%d %H:%i:%s.%f'), "
    "TIMESTAMPDIFF(SECOND, `created_at`, NOW(6)), COALESCE(`shortfall`, 0)";

Result<std::vector<LedgerRow>> ScanRows(const sql::Rows& rows) {
  std::vector<LedgerRow> out;
  out.reserve(rows.size());
  for (const sql::Row& r : rows.rows) {
    LedgerRow row;
    // The first column that fails to scan stops the chain, and the whole read then fails; a
    // partial list is not returned.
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
    if (s.ok()) s = sql::ScanUint(r[11], row.Shortfall);
    if (!s.ok()) return s.error();
    out.push_back(std::move(row));
  }
  return out;
}

// Keeps three outcomes apart: a failed read or scan is an error, no row is a success holding
// nullopt, and otherwise the first row is returned.
Result<std::optional<LedgerRow>> First(Result<sql::Rows> rows) {
  if (!rows.ok()) return rows.error();
  Result<std::vector<LedgerRow>> scanned = ScanRows(*rows);
  if (!scanned.ok()) return scanned.error();
  if (scanned->empty()) return std::optional<LedgerRow>();
  return std::optional<LedgerRow>(std::move(scanned->front()));
}

// An absent reference or key is stored as NULL; the COALESCE in kColumns turns it back into an
// empty string on reading.
sql::Param OrNull(const std::string& s) { return s.empty() ? sql::Param(nullptr) : sql::Param(s); }

// An opening row sorts before the change made with it.
constexpr std::string_view kOrder = " ORDER BY `created_at`, `reason` <> 'opening', `id`";

}  // namespace

int64_t LedgerInstanceId() {
  const int64_t id = orderid::InstanceId();
  return id >= 0 ? id : static_cast<int64_t>(getpid()) % 1000;
}

// 64 bits of the time in microseconds, then 64 random bits: rows then land near the end of the
// primary key instead of anywhere in it, and two ids still never meet.
std::string TimeOrderedId() {
  static constexpr char kHex[] = "0123456789abcdef";
  auto micros = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  std::string id(16, '0');
  // Fills the digits from the last to the first, four bits each. The width stays at 16 with
  // leading zeros, so the order of the texts is the order of the times.
  for (int i = 15; i >= 0; --i, micros >>= 4) id[static_cast<size_t>(i)] = kHex[micros & 0xf];
  return id + sql::NewWriteId().substr(0, 16);
}

// The caller still has to fill in the player. `reason` is a view, so the text behind `why` must
// outlive the change; the constants in namespace reason do.
LedgerChange NewLedgerChange(std::string_view why, int64_t delta) {
  LedgerChange c;
  c.id = TimeOrderedId();
  c.opening_id = TimeOrderedId();
  c.delta = delta;
  c.reason = why;
  return c;
}

// Each '?' added to the text needs its argument appended at the same place in the order. `guard`
// and `balance` are pasted in as SQL, not bound, so a '?' inside either would shift the arguments
// that follow.
std::string LedgerStatements(const LedgerChange& c, std::string_view guard,
                             std::string_view balance, sql::Params& args) {
  const bool by_id = c.user_id != 0;
  const std::string cond = guard.empty() ? std::string() : " AND " + std::string(guard);
  const int64_t instance = LedgerInstanceId();
  std::string sql;
  if (!balance.empty()) {
    // Everything is known: no table is read.
    if (!c.known_opened) {
      // Whether the player has a row yet, asked apart: an INSERT that reads its own table in a
      // subquery goes through a temporary table.
      sql +=
          "SELECT EXISTS (SELECT 1 FROM `bean_ledger` WHERE `user_id` = ?) INTO @vh_opened;"
          "INSERT INTO `bean_ledger` (`id`,`user_id`,`openid`,`delta`,`balance`,`reason`,"
          "`instance_id`) SELECT UNHEX(?), ?, ?, " +
          std::string(balance) + " - ?, " + std::string(balance) +
          " - ?, 'opening', ? FROM DUAL WHERE @vh_opened = 0 AND " + std::string(balance) +
          " <> ?" + cond + ";";
      // Eight arguments: one for the look, seven for the opening row. With a balance after of 150
      // and a delta of 50, the opening row gets delta 100 and balance 100. With 50 and 50 the
      // balance before was zero, the last comparison fails and no opening row is written.
      args.insert(args.end(), {c.user_id, c.opening_id, c.user_id, c.openid, c.delta, c.delta,
                               instance, c.delta});
    }
    // "WHERE TRUE" is there so that the guard, which begins with " AND ", can follow. With
    // known_opened this is the only statement, which lets a guard read ROW_COUNT() of the
    // statement before it.
    sql +=
        "INSERT INTO `bean_ledger` (`id`,`user_id`,`openid`,`delta`,`balance`,`reason`,"
        "`reference`,`idempotency_key`,`instance_id`) SELECT UNHEX(?), ?, ?, ?, " +
        std::string(balance) + ", ?, ?, ?, ? FROM DUAL WHERE TRUE" + cond;
    args.insert(args.end(), {c.id, c.user_id, c.openid, c.delta, std::string(c.reason),
                             OrNull(c.reference), OrNull(c.idempotency_key), instance});
    return sql;
  }
  // From here on the `user` row supplies the balance, so these statements must run after the
  // update: `bean` is taken as the balance after the change. The look is made on this path
  // whatever known_opened says.
  const std::string player = by_id ? "`user`.`id` = ?" : "`user`.`openid` = ?";
  const sql::Param who = by_id ? sql::Param(c.user_id) : sql::Param(c.openid);
  sql = by_id ? "SELECT EXISTS (SELECT 1 FROM `bean_ledger` WHERE `user_id` = ?) INTO @vh_opened;"
              : "SELECT EXISTS (SELECT 1 FROM `bean_ledger` l JOIN `user` ON l.`user_id` = "
                "`user`.`id` WHERE `user`.`openid` = ?) INTO @vh_opened;";
  // The balance before is the balance now less the delta; the column is unsigned, so the sum
  // is taken in DECIMAL.
  sql +=
      "INSERT INTO `bean_ledger` (`id`,`user_id`,`openid`,`delta`,`balance`,`reason`,"
      "`instance_id`) SELECT UNHEX(?), `id`, `openid`, CAST(`bean` AS DECIMAL(20,0)) - ?, "
      "CAST(`bean` AS DECIMAL(20,0)) - ?, 'opening', ? FROM `user` WHERE " +
      player + cond +
      " AND @vh_opened = 0 AND CAST(`bean` AS DECIMAL(20,0)) <> ?;"
      "INSERT INTO `bean_ledger` (`id`,`user_id`,`openid`,`delta`,`balance`,`reason`,"
      "`reference`,`idempotency_key`,`instance_id`) SELECT UNHEX(?), `id`, `openid`, ?, `bean`, "
      "?, ?, ?, ? FROM `user` WHERE " +
      player + cond;
  // `who` is bound three times, once in each statement: for the look, the opening row and the
  // change's row. If `bean` is now 70 after a delta of -30, the opening row records 100 and the
  // change's row -30 with balance 70.
  args.push_back(who);
  args.insert(args.end(), {c.opening_id, c.delta, c.delta, instance, who, c.delta});
  args.insert(args.end(), {c.id, c.delta, std::string(c.reason), OrNull(c.reference),
                           OrNull(c.idempotency_key), instance, who});
  return sql;
}

std::string LedgerAfterUpdate(const LedgerChange& c, sql::Params& args) {
  // LAST_INSERT_ID() reads as signed, and an unsigned value casts to DECIMAL as signed again:
  // a balance past 2^63 needs both casts.
  static constexpr std::string_view kProduced =
      "CAST(CAST(LAST_INSERT_ID() AS UNSIGNED) AS DECIMAL(20,0))";
  // A lone row reads both straight after the update (of the statement before); otherwise a SET
  // keeps them for the look for an opening row and the rows.
  if (c.known_opened) return LedgerStatements(c, "ROW_COUNT() = 1", kProduced, args);
  // The statements in between set ROW_COUNT() anew, so both values are saved first. An UPDATE that
  // changed no row leaves @vh_n at 0, and neither insert then writes anything.
  return "SET @vh_n = ROW_COUNT(), @vh_balance = " + std::string(kProduced) + ";" +
         LedgerStatements(c, "@vh_n = 1", "@vh_balance", args);
}

namespace {

// Players known to have rows, one slot per hash of the id: a collision only costs a check.
constexpr size_t kOpenedSlots = 16384;
std::array<std::atomic<uint64_t>, kOpenedSlots>& OpenedSlots() {
  static std::array<std::atomic<uint64_t>, kOpenedSlots> slots{};
  return slots;
}
std::atomic<uint64_t>& SlotOf(uint64_t user_id) {
  // The shift keeps the top 14 bits of the product, 0 to 16383, which is exactly kOpenedSlots;
  // change the two together or the index can leave the array.
  return OpenedSlots()[(user_id * 0x9E3779B97F4A7C15ull) >> 50];
}

}  // namespace

// The slot holds the full id, so a player whose slot another one took reads as unknown, never as
// opened by mistake. An unused slot holds 0, hence the test for id 0. Relaxed order is enough
// because a slot guards no other data.
bool LedgerOpened(uint64_t user_id) {
  return user_id != 0 && SlotOf(user_id).load(std::memory_order_relaxed) == user_id;
}

// Replaces whoever held the slot. Note a player only once their rows are committed: after a
// rollback, a note would make the next change skip an opening row it still needs.
void NoteLedgerOpened(uint64_t user_id) {
  SlotOf(user_id).store(user_id, std::memory_order_relaxed);
}

Status AppendLedger(sql::Tx& tx, const LedgerChange& c, SourceLocation where) {
  sql::Params args;
  const std::string all = LedgerStatements(c, "", "", args);
  // One statement at a time, each with its own share of the arguments.
  size_t from = 0;
  // Splitting at ';' and counting '?' works because the values are bound and the SQL text has
  // neither character inside a literal. The three statements take 1, 6 and 7 of the 14 arguments.
  auto arg = args.begin();
  while (from < all.size()) {
    size_t end = all.find(';', from);
    if (end == std::string::npos) end = all.size();
    const std::string_view one = std::string_view(all).substr(from, end - from);
    const auto n = static_cast<std::ptrdiff_t>(std::count(one.begin(), one.end(), '?'));
    // A failure returns at once with the earlier statements already run in the transaction, so the
    // caller must not commit after an error.
    if (auto r = tx.Exec(one, sql::Params(arg, arg + n), where); !r.ok()) return r.error();
    arg += n;
    from = end + 1;
  }
  return Ok();
}

// The order is ascending, so when a player has more than `limit` rows it is the newest that are
// cut off.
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
  // The exact reverse of kOrder: among rows of equal time, the comparison with 'opening' is 1 for
  // the opening row and puts it after its change.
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
  // The half-open range lets adjoining periods be read one after the other without a row showing
  // up in both.
  const std::string sql = "SELECT " + std::string(kColumns) +
                          " FROM `bean_ledger` WHERE `created_at` >= ? AND `created_at` < ?" +
                          std::string(kOrder) + " LIMIT ?";
  Result<sql::Rows> rows = db.Query(sql, {from, to, static_cast<uint64_t>(limit)}, where);
  if (!rows.ok()) return rows.error();
  return ScanRows(*rows);
}

Result<std::optional<LedgerRow>> CommittedLedgerRow(const sql::Db& db, std::string_view id,
                                                    SourceLocation where) {
  // UNHEX is applied to the argument and not to the column, so the stored binary id is compared
  // directly.
  const std::string sql =
      "SELECT " + std::string(kColumns) + " FROM `bean_ledger` WHERE `id` = UNHEX(?)";
  return First(sql::QueryCommitted(db, sql, {id}, std::chrono::seconds(10), where));
}

Result<std::optional<LedgerRow>> CommittedLedgerRowByKey(const sql::Db& db, uint64_t user_id,
                                                         std::string_view key,
                                                         SourceLocation where) {
  // An empty key finds nothing written here, since OrNull stores it as NULL and NULL equals no
  // value.
  const std::string sql = "SELECT " + std::string(kColumns) +
                          " FROM `bean_ledger` WHERE `user_id` = ? AND `idempotency_key` = ?";
  return First(sql::QueryCommitted(db, sql, {user_id, key}, std::chrono::seconds(10), where));
}

}  // namespace varnholt::data
