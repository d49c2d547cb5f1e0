#include "internal/data/user.h"

#include "internal/data/ledger.h"
#include "platform/sql/record.h"
#include "platform/sql/retry.h"
#include "platform/text/form.h"

namespace varnholt::data {
namespace {

const sql::Mapping<User>& Map() {
  static const sql::Mapping<User> m("user");
  return m;
}

// The magnitude of INT64_MIN does not fit in int64_t.
uint64_t Magnitude(int64_t amount) {
  return amount < 0 ? uint64_t{0} - static_cast<uint64_t>(amount) : static_cast<uint64_t>(amount);
}

// The whole change as one script: the conditional update hands back the balance it produced
// through LAST_INSERT_ID(expr) in its answer, and the ledger rows follow only when it applied
// (LedgerAfterUpdate). Steps: 0 START, 1 UPDATE, then the ledger's, COMMIT last.
constexpr size_t kUpdateStep = 1;

std::string ChangeScript(const LedgerChange& c, int64_t amount, sql::Params& args) {
  std::string sql = "START TRANSACTION;";
  if (amount > 0) {
    sql += "UPDATE `user` SET `bean` = LAST_INSERT_ID(`bean` + ?) WHERE `id` = ?;";
    args.insert(args.end(), {Magnitude(amount), c.user_id});
  } else {
    sql += "UPDATE `user` SET `bean` = LAST_INSERT_ID(`bean` - ?) WHERE `id` = ? AND `bean` >= ?;";
    args.insert(args.end(), {Magnitude(amount), c.user_id, Magnitude(amount)});
  }
  sql += LedgerAfterUpdate(c, args);
  sql += ";COMMIT";
  return sql;
}

BeanChange FromRow(const LedgerRow& row, int64_t amount, std::chrono::seconds window) {
  if (row.Delta != std::to_string(amount)) return {BeanChange::Outcome::kKeyReused, 0};
  if (row.AgeSeconds > window.count()) return {BeanChange::Outcome::kKeyExpired, 0};
  return {BeanChange::Outcome::kReplayed, row.Balance};
}

}  // namespace

Status User::One(const sql::Db& db, SourceLocation where) {
  static const std::string sql = Map().FirstSql("openid = ?");
  const std::string asked = Openid;
  Status s = Map().First(db, *this, sql, {asked}, where);
  Openid = asked;
  return s;
}

Status User::Save(const sql::Db& db, SourceLocation where) { return Map().Save(db, *this, where); }

text::Value User::Form(bool by_reference) const { return text::FormOf(*this, by_reference); }

Result<std::optional<BeanChange>> FindBeanKey(const sql::Db& db, uint64_t user_id,
                                              std::string_view key, int64_t amount,
                                              std::chrono::seconds window, SourceLocation where) {
  Result<std::optional<LedgerRow>> row = CommittedLedgerRowByKey(db, user_id, key, where);
  if (!row.ok()) return row.error();
  if (!row->has_value()) return std::optional<BeanChange>();
  return std::optional<BeanChange>(FromRow(**row, amount, window));
}

Result<BeanChange> ChangeBeans(const sql::Db& db, uint64_t user_id, std::string_view openid,
                               int64_t amount, std::string_view key, std::chrono::seconds window,
                               SourceLocation where) {
  return ChangeBeansAs(db, user_id, openid, amount, reason::kWallet, "", key, window, where);
}

Result<BeanChange> ChangeBeansAs(const sql::Db& db, uint64_t user_id, std::string_view openid,
                                 int64_t amount, std::string_view why, std::string reference,
                                 std::string_view key, std::chrono::seconds window,
                                 SourceLocation where) {
  if (amount == 0) {
    auto rows = db.Query("SELECT `bean` FROM `user` WHERE `id` = ?", {user_id}, where);
    if (!rows.ok()) return rows.error();
    if (rows->empty()) return BeanChange{};
    BeanChange now{BeanChange::Outcome::kApplied, 0};
    if (Status s = sql::ScanUint(rows->rows[0][0], now.balance); !s.ok()) return s.error();
    return now;
  }
  // The same ids for every try: a try can then never apply a second time, even when an
  // earlier one whose answer was lost commits late (its row stops this one on the key).
  LedgerChange change = NewLedgerChange(why, amount);
  change.user_id = user_id;
  change.openid = std::string(openid);
  change.reference = std::move(reference);
  change.idempotency_key = std::string(key);
  change.known_opened = LedgerOpened(user_id);
  sql::Params args;
  const std::string script = ChangeScript(change, amount, args);
  return sql::RetryWrite<BeanChange>(
      [&](sql::WriteTry& t) -> Result<BeanChange> {
        // The COMMIT travels with the script, so any lost answer may hide a commit.
        t.committing = true;
        Result<std::vector<sql::StepResult>> r = db.Script(script, args, where);
        if (!r.ok()) {
          t.look = r.Is(ErrorKind::kDuplicate);  // this change's id, or the key
          return r.error();
        }
        const sql::StepResult& update = (*r)[kUpdateStep];
        if (update.rows_affected != 0) {
          NoteLedgerOpened(user_id);
          return BeanChange{BeanChange::Outcome::kApplied, update.insert_id};
        }
        // No change: too few beans now, unless the key's change is what took them.
        if (key.empty()) return BeanChange{};
        Result<std::optional<BeanChange>> earlier =
            FindBeanKey(db, user_id, key, amount, window, where);
        if (!earlier.ok()) return earlier.error();
        return earlier->value_or(BeanChange{});
      },
      [&](BeanChange& out) -> Result<bool> {
        Result<std::optional<LedgerRow>> ours = CommittedLedgerRow(db, change.id, where);
        if (!ours.ok()) return ours.error();
        if (ours->has_value()) {
          out = BeanChange{BeanChange::Outcome::kApplied, (*ours)->Balance};
          return true;
        }
        if (key.empty()) return false;
        Result<std::optional<BeanChange>> earlier =
            FindBeanKey(db, user_id, key, amount, window, where);
        if (!earlier.ok()) return earlier.error();
        if (!earlier->has_value()) return false;
        out = **earlier;
        return true;
      });
}

Status MarkAuthenticated(const sql::Db& db, std::string_view openid, SourceLocation where) {
  // Setting the mark twice is harmless, so even a lost answer is simply tried again.
  return sql::RetryWrite([&](sql::WriteTry&) {
    return db
        .Exec(
            "INSERT INTO `user` (`openid`,`nickname`,`bean`,`is_auth`) VALUES "
            "(?,'',0,1) ON DUPLICATE KEY UPDATE `is_auth` = 1",
            {openid}, where)
        .status();
  });
}

}  // namespace varnholt::data
