/*
 * Applies one App Store notification to the database inside a single transaction, which RetryWrite
 * may run more than once. ApplyOnce inserts the notification row, sends refunds and reversals
 * through MoveBeans, then writes the outcome and commits. MoveBeans locks the settled order, and
 * Refund or Reverse lock the player after it, so notifications of one purchase queue on the order.
 * The `appstore_refund` row carries the state from one notification to the next: absent, standing
 * (`reversed_at` is NULL) or reversed. Ordinary dead ends, such as a duplicate or an unknown
 * transaction, are outcomes; Error is left for failures of the store or of reading its values.
 */
#include "internal/data/refund.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "internal/data/appstore.h"
#include "internal/data/ledger.h"
#include "platform/sql/retry.h"

namespace varnholt::data {
namespace {

// MoveBeans treats whatever does not match here as a reversal, so a type added to the filter in
// ApplyOnce has to be placed on the right side here as well.
bool IsRefund(std::string_view type) { return type == "REFUND" || type == "REVOKE"; }

sql::Param OrNull(const std::string& s) {
  if (s.empty()) return sql::Param();
  return sql::Param(s);
}

// The settled order a transaction paid for, locked for the length of the transaction so that
// every notification of one purchase is applied one after the other.
struct Settled {
  std::string order_id;
  std::string openid;
  // With 0 a refund takes nothing but still writes its ledger and refund rows.
  int64_t award = 0;
};

// Joins the transaction to its order and locks the rows it reads. An order whose status is not 1
// gives the same empty optional as an id nobody knows, so both end as kUnknownTransaction.
Result<std::optional<Settled>> LockSettled(sql::Tx& tx, const std::string& transaction_id,
                                           const SourceLocation& where) {
  Result<sql::Rows> rows = tx.Query(
      "SELECT o.order_id, o.openid, o.award FROM apple_transaction t "
      "JOIN apple_order o ON o.order_id = t.order_id "
      "WHERE t.transaction_id = ? AND o.status = 1 FOR UPDATE",
      {transaction_id}, where);
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<Settled>();
  const sql::Row& r = rows->rows.front();
  Settled s;
  s.order_id = r[0].value_or("");
  s.openid = r[1].value_or("");
  // An award that does not read as a credit has nothing to take back.
  Result<int64_t> beans = AwardBeans(r[2].value_or(""));
  // A failed parse is not passed on as an error, because that would undo the recording of the
  // notification; the refund goes on with an amount of 0.
  s.award = beans ? *beans : 0;
  return std::optional<Settled>(std::move(s));
}

struct Player {
  uint64_t id = 0;
  uint64_t bean = 0;
};

// Reads the balance under a row lock, so the figure Refund computes with is still true when
// MoveBalance subtracts from it. A missing player is an empty optional, not an error.
Result<std::optional<Player>> LockPlayer(sql::Tx& tx, const std::string& openid,
                                         const SourceLocation& where) {
  Result<sql::Rows> rows =
      tx.Query("SELECT `id`, `bean` FROM `user` WHERE `openid` = ? FOR UPDATE", {openid}, where);
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<Player>();
  Player p;
  if (Status st = sql::ScanUint(rows->rows.front()[0], p.id); !st.ok()) return st.error();
  if (Status st = sql::ScanUint(rows->rows.front()[1], p.bean); !st.ok()) return st.error();
  return std::optional<Player>(p);
}

// Moves the player's balance by `delta` and writes its ledger row.
Status MoveBalance(sql::Tx& tx, const Player& player, const std::string& openid, int64_t delta,
                   std::string_view why, const std::string& reference, uint64_t shortfall,
                   const SourceLocation& where) {
  // A delta of 0 leaves `user` alone but still gets a ledger row, for instance a refund of 80 that
  // could take nothing, whose shortfall of 80 is noted on that row.
  if (delta != 0) {
    // The sign picks the statement and only the magnitude is bound, since the column is unsigned:
    // a delta of -50 binds 50 to the subtraction.
    Result<sql::ExecResult> moved =
        delta > 0 ? tx.Exec("UPDATE `user` SET `bean` = `bean` + ? WHERE `id` = ?",
                            {static_cast<uint64_t>(delta), player.id}, where)
                  : tx.Exec("UPDATE `user` SET `bean` = `bean` - ? WHERE `id` = ?",
                            {static_cast<uint64_t>(-delta), player.id}, where);
    if (!moved) return moved.error();
  }
  LedgerChange change = NewLedgerChange(why, delta);
  change.user_id = player.id;
  change.openid = openid;
  change.reference = reference;
  if (Status st = AppendLedger(tx, change, where); !st.ok()) return st;
  if (shortfall == 0) return Ok();
  // Has to follow AppendLedger, because it finds the row just written by its id.
  Result<sql::ExecResult> noted =
      tx.Exec("UPDATE `bean_ledger` SET `shortfall` = ? WHERE `id` = UNHEX(?)",
              {shortfall, change.id}, where);
  return noted.status();
}

// Takes the award back when no refund stands. With no row it inserts one; a reversed row is
// refunded anew and reused; a standing row ends at kAlreadyRefunded with both counts at 0 and the
// player untouched.
Result<NotificationEffect> Refund(sql::Tx& tx, const AppStoreNotification& n,
                                  const Settled& settled, RefundPolicy policy,
                                  const SourceLocation& where) {
  NotificationEffect effect;
  // The order lock from LockSettled is held by now, so no other notification that came through it
  // can change this purchase's refund row before this transaction ends.
  Result<sql::Rows> earlier =
      tx.Query("SELECT `reversed_at` IS NOT NULL FROM `appstore_refund` WHERE `transaction_id` = ?",
               {n.transaction_id}, where);
  if (!earlier) return earlier.error();
  const bool again = !earlier->empty();
  // The query yields 1 for a reversed refund and 0 for one that still stands; only the latter
  // stops here.
  if (again && earlier->rows.front()[0].value_or("0") == "0") {
    effect.outcome = outcome::kAlreadyRefunded;
    return effect;
  }
  // The player is locked after the order, here and in Reverse alike. Keeping that one order
  // prevents the two from deadlocking on each other.
  Result<std::optional<Player>> player = LockPlayer(tx, settled.openid, where);
  if (!player) return player.error();
  // A negative award would turn into a huge number in the cast to unsigned, so it counts as 0.
  const uint64_t amount = static_cast<uint64_t>(std::max<int64_t>(0, settled.award));
  uint64_t take = 0;
  // When the player row is gone, take stays 0, the whole amount becomes the shortfall, no ledger
  // row is written, and the refund row below stores user id 0.
  if (*player) {
    const uint64_t bean = (*player)->bean;
    // Example with an award of 80 and a balance of 50: kClamp takes 50 and leaves a shortfall of
    // 30, while the other policy takes 0 and leaves 80. With a balance of 100 both take 80. In
    // every case take is at most both the balance and the amount, so neither subtraction can wrap.
    take = policy == RefundPolicy::kClamp ? std::min(bean, amount) : (bean >= amount ? amount : 0);
  }
  effect.outcome = outcome::kRefunded;
  effect.taken = take;
  effect.shortfall = amount - take;
  if (*player) {
    // The negation cannot overflow: take is no larger than amount, which came from a non-negative
    // int64_t.
    Status moved = MoveBalance(tx, **player, settled.openid, -static_cast<int64_t>(take),
                               reason::kRefund, n.transaction_id, effect.shortfall, where);
    if (!moved.ok()) return moved.error();
  }
  // Listed in the column order of the INSERT. The UPDATE picks the same values by index and moves
  // the transaction id to the end for its WHERE, so a change of order here must be carried over
  // there.
  const sql::Params row{n.transaction_id,
                        settled.order_id,
                        *player ? (*player)->id : uint64_t{0},
                        settled.openid,
                        amount,
                        take,
                        effect.shortfall,
                        n.uuid};
  // Reusing a reversed row overwrites its figures and clears `reversed_at`, so the refund stands
  // again and a later reversal returns the new `taken`, not the old one.
  Result<sql::ExecResult> marked =
      again ? tx.Exec(
                  "UPDATE `appstore_refund` SET `order_id` = ?, `user_id` = ?, `openid` = ?, "
                  "`amount` = ?, `taken` = ?, `shortfall` = ?, `notification_uuid` = ?, "
                  "`refunded_at` = CURRENT_TIMESTAMP(6), `reversed_at` = NULL "
                  "WHERE `transaction_id` = ?",
                  {row[1], row[2], row[3], row[4], row[5], row[6], row[7], row[0]}, where)
            : tx.Exec(
                  "INSERT INTO `appstore_refund` (`transaction_id`, `order_id`, `user_id`, "
                  "`openid`, `amount`, `taken`, `shortfall`, `notification_uuid`) "
                  "VALUES (?,?,?,?,?,?,?,?)",
                  row, where);
  if (!marked) return marked.error();
  return effect;
}

// Returns the stored `taken`, not the award: if a refund of 80 could take only 50, the reversal
// credits 50. An absent or already reversed refund gives kNotRefunded, which keeps a second
// reversal from crediting again.
Result<NotificationEffect> Reverse(sql::Tx& tx, const AppStoreNotification& n,
                                   const Settled& settled, const SourceLocation& where) {
  NotificationEffect effect;
  Result<sql::Rows> refund = tx.Query(
      "SELECT `taken` FROM `appstore_refund` WHERE `transaction_id` = ? AND `reversed_at` IS "
      "NULL",
      {n.transaction_id}, where);
  if (!refund) return refund.error();
  if (refund->empty()) {
    effect.outcome = outcome::kNotRefunded;
    return effect;
  }
  uint64_t taken = 0;
  if (Status st = sql::ScanUint(refund->rows.front()[0], taken); !st.ok()) return st.error();
  Result<std::optional<Player>> player = LockPlayer(tx, settled.openid, where);
  if (!player) return player.error();
  effect.outcome = outcome::kReversed;
  effect.taken = taken;
  if (*player) {
    Status moved = MoveBalance(tx, **player, settled.openid, static_cast<int64_t>(taken),
                               reason::kRefundReversed, n.transaction_id, 0, where);
    if (!moved.ok()) return moved.error();
  }
  // This mark is what makes the next reversal find nothing and lets a later refund of the same
  // transaction start anew.
  Result<sql::ExecResult> marked = tx.Exec(
      "UPDATE `appstore_refund` SET `reversed_at` = CURRENT_TIMESTAMP(6) "
      "WHERE `transaction_id` = ?",
      {n.transaction_id}, where);
  if (!marked) return marked.error();
  return effect;
}

// A refund or its reversal: of the settled order the transaction paid for, when there is one.
Result<NotificationEffect> MoveBeans(sql::Tx& tx, const AppStoreNotification& n,
                                     RefundPolicy policy, const SourceLocation& where) {
  Result<std::optional<Settled>> settled = LockSettled(tx, n.transaction_id, where);
  if (!settled) return settled.error();
  // An outcome and not an error, so ApplyOnce still commits the notification row.
  if (!*settled) return NotificationEffect{std::string(outcome::kUnknownTransaction), 0, 0};
  if (IsRefund(n.type)) return Refund(tx, n, **settled, policy, where);
  return Reverse(tx, n, **settled, where);
}

// One try of the whole notification.
Result<NotificationEffect> ApplyOnce(const sql::Db& db, const AppStoreNotification& n,
                                     RefundPolicy policy, sql::WriteTry& t,
                                     const SourceLocation& where) {
  Result<sql::Tx> tx = db.Begin(where);
  if (!tx) return tx.error();
  // First, so that a duplicate stops before anything is looked at; the outcome follows below.
  Result<sql::ExecResult> recorded = tx->Exec(
      "INSERT INTO `appstore_notification` (`notification_uuid`, `notification_type`, "
      "`subtype`, `transaction_id`, `environment`, `signed_date`, `outcome`) "
      "VALUES (?,?,?,?,?,?,'') "
      // A duplicate changes no row: Apple's retries are expected, not failures to log.
      "ON DUPLICATE KEY UPDATE `notification_uuid` = `notification_uuid`",
      {n.uuid, n.type, OrNull(n.subtype), OrNull(n.transaction_id), n.environment, n.signed_date},
      where);
  if (!recorded) return recorded.error();
  // Returns without a commit, since nothing was changed. The counts are 0 here even if the first
  // delivery moved beans.
  if (recorded->rows_affected == 0) {
    return NotificationEffect{std::string(outcome::kDuplicate), 0, 0};
  }
  // Stands for the types that move no beans, and for a refund or reversal that carries no
  // transaction id.
  Result<NotificationEffect> effect = NotificationEffect{std::string(outcome::kRecorded), 0, 0};
  if (!n.transaction_id.empty() && (IsRefund(n.type) || n.type == "REFUND_REVERSED")) {
    effect = MoveBeans(*tx, n, policy, where);
  }
  if (!effect) return effect.error();
  // Replaces the empty outcome of the INSERT within the same transaction, so Stored never reads a
  // committed row that still lacks its outcome.
  Result<sql::ExecResult> told =
      tx->Exec("UPDATE `appstore_notification` SET `outcome` = ? WHERE `notification_uuid` = ?",
               {effect->outcome, n.uuid}, where);
  if (!told) return told.error();
  // Must be set before Commit: a failure up to here cannot have stored anything, while one from
  // here on may hide a commit and needs the lookup by uuid.
  t.committing = true;
  if (Status st = tx->Commit(); !st.ok()) return st.error();
  return effect;
}

// What was stored for `uuid`, when a try whose answer was lost did commit.
Result<std::optional<NotificationEffect>> Stored(const sql::Db& db, const std::string& uuid,
                                                 const SourceLocation& where) {
  // The LEFT JOIN keeps notifications that have no refund row; their counts read as 0. No row at
  // all means that no try was committed.
  Result<sql::Rows> rows = sql::QueryCommitted(
      db,
      "SELECT n.`outcome`, COALESCE(r.`taken`, 0), COALESCE(r.`shortfall`, 0) "
      "FROM `appstore_notification` n LEFT JOIN `appstore_refund` r "
      "ON r.`transaction_id` = n.`transaction_id` WHERE n.`notification_uuid` = ?",
      {uuid}, std::chrono::seconds(10), where);
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<NotificationEffect>();
  NotificationEffect e;
  const sql::Row& r = rows->rows.front();
  Status st = sql::ScanText(r[0], e.outcome);
  if (st.ok()) st = sql::ScanUint(r[1], e.taken);
  if (st.ok()) st = sql::ScanUint(r[2], e.shortfall);
  if (!st.ok()) return st.error();
  return std::optional<NotificationEffect>(std::move(e));
}

}  // namespace

Result<NotificationEffect> ApplyNotification(const sql::Db& db, const AppStoreNotification& n,
                                             RefundPolicy policy, SourceLocation where) {
  // The uuid's key makes another try safe; a lost COMMIT answer is settled by looking it up.
  return sql::RetryWrite<NotificationEffect>(
      [&](sql::WriteTry& t) { return ApplyOnce(db, n, policy, t, where); },
      [&](NotificationEffect& out) -> Result<bool> {
        // Three answers: an error when the lookup itself failed, false when the uuid is not
        // stored, true with `out` filled from the committed rows.
        Result<std::optional<NotificationEffect>> stored = Stored(db, n.uuid, where);
        if (!stored) return stored.error();
        if (!*stored) return false;
        out = std::move(**stored);
        return true;
      });
}

}  // namespace varnholt::data
