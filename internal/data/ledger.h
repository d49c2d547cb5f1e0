// The bean ledger, table `bean_ledger`: one row for every change of a balance, written in the
// same transaction as the change, kept as the audit trail (nothing prunes it).
//
// For every player the deltas of their rows sum to their balance: a player whose balance
// predates the ledger gets an opening row (reason "opening", delta = the balance before) with
// their first change. A row's random id is the proof that a change whose COMMIT answer was
// lost did commit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/source_location.h"
#include "platform/sql/sql.h"

namespace varnholt::data {

// The reasons a row may give; stored as these texts.
namespace reason {
inline constexpr std::string_view kOpening = "opening";
inline constexpr std::string_view kWallet = "wallet";  // the bean route
inline constexpr std::string_view kSettlement = "settlement";
inline constexpr std::string_view kRefund = "refund";
inline constexpr std::string_view kRefundReversed = "refund reversed";
inline constexpr std::string_view kAdjustment = "adjustment";  // by an operator
}  // namespace reason

// One change to write. The ids stay the same for every try of the change, so a try can never
// write it twice (the primary key stops it).
struct LedgerChange {
  std::string id;          // 32 hexadecimal digits, time first (sql::NewWriteId())
  std::string opening_id;  // for the opening row, should this be the player's first change
  uint64_t user_id = 0;    // the player's row id; 0: the player is the `user` row of `openid`
  std::string openid;
  int64_t delta = 0;
  std::string_view reason;
  std::string reference;        // order number or App Store transaction id; empty: none
  std::string idempotency_key;  // the client's retry key; empty: none
  // The player has rows already (LedgerOpened): no opening row is looked for.
  bool known_opened = false;
};

// A new change with fresh ids.
LedgerChange NewLedgerChange(std::string_view why, int64_t delta);

// The statements (separated by ';', no trailing one) that append the change's rows right after
// the statement that moved the player's `bean` by `delta` in the same transaction: whether the
// player has a row yet (into @vh_opened; skipped when known_opened), the opening row (only when
// not and the balance before was not zero), then the change's own row with the balance after.
// `guard`, when not empty, is an SQL condition both rows also need (a script's "the update
// applied"). `balance`, when not empty, is an SQL expression of the balance after as a DECIMAL
// (e.g. a variable the script set): the statements then read no table but the ledger, and
// user_id and openid must be set; empty: they read the player's `user` row (by user_id, else by
// openid). Appends the arguments of the '?' to `args`. For Db::Script as well as for prepared
// statements one at a time.
std::string LedgerStatements(const LedgerChange& c, std::string_view guard,
                             std::string_view balance, sql::Params& args);

// The ledger's statements for a script, right after an UPDATE of the player's `user` row (one
// row at most) that set `bean` = LAST_INSERT_ID(<new balance>): the rows are written only when
// that UPDATE changed the row, and read no table but the ledger. user_id and openid must be set.
std::string LedgerAfterUpdate(const LedgerChange& c, sql::Params& args);

// This process's memory of players known to have rows (rows are never removed), so that their
// changes skip the look for an opening row. Bounded (a fixed table; a collision only costs the
// look) and thread safe.
bool LedgerOpened(uint64_t user_id);
void NoteLedgerOpened(uint64_t user_id);

// Appends the change's rows in a caller's transaction, right after its change of the balance.
Status AppendLedger(sql::Tx& tx, const LedgerChange& c,
                    SourceLocation where = SourceLocation::current());

// One stored row.
struct LedgerRow {
  std::string Id;  // 32 hexadecimal digits, lower case
  uint64_t UserId = 0;
  std::string Openid;
  std::string Delta;  // decimal; an opening row may pass the signed 64-bit range
  uint64_t Balance = 0;
  std::string Reason;
  std::string Reference;
  std::string IdempotencyKey;
  int64_t InstanceId = 0;
  std::string CreatedAt;   // "YYYY-MM-DD hh:mm:ss.ffffff" in the session's time zone
  int64_t AgeSeconds = 0;  // by the server's clock, when read
  uint64_t Shortfall = 0;  // a refund's beans the balance did not cover
};

// The rows of one player, oldest first (an opening row before the change that made it), at
// most `limit`.
Result<std::vector<LedgerRow>> LedgerOfPlayer(const sql::Db& db, uint64_t user_id,
                                              size_t limit = 1000,
                                              SourceLocation where = SourceLocation::current());
// The newest `limit` rows of one player, newest first.
Result<std::vector<LedgerRow>> LatestLedgerOfPlayer(
    const sql::Db& db, uint64_t user_id, size_t limit,
    SourceLocation where = SourceLocation::current());
// The rows written from `from` (inclusive) to `to` (exclusive), times as "YYYY-MM-DD hh:mm:ss"
// in the session's time zone, oldest first, at most `limit`.
Result<std::vector<LedgerRow>> LedgerBetween(const sql::Db& db, std::string_view from,
                                             std::string_view to, size_t limit = 1000,
                                             SourceLocation where = SourceLocation::current());
// The row of a change by its id; std::nullopt when there is none. Reads on a connection of its
// own that sees every committed write (sql::QueryCommitted), for settling a lost COMMIT answer.
Result<std::optional<LedgerRow>> CommittedLedgerRow(
    const sql::Db& db, std::string_view id, SourceLocation where = SourceLocation::current());
// The row a player's retry key is stored with, read the same way; std::nullopt without one.
Result<std::optional<LedgerRow>> CommittedLedgerRowByKey(
    const sql::Db& db, uint64_t user_id, std::string_view key,
    SourceLocation where = SourceLocation::current());

// This instance's id as the rows record it: instance_id, else pid % 1000.
int64_t LedgerInstanceId();

}  // namespace varnholt::data
