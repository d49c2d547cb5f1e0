#include "internal/data/user.h"

#include "platform/sql/record.h"
#include "platform/sql/retry.h"
#include "platform/text/form.h"

namespace varnholt::data {
namespace {

// Outcome rows are only read within seconds of their write; about one change in 256 removes a
// bounded batch of those older than a day, outside the change's own transaction.
void PruneOutcomes(const sql::Db& db) {
  thread_local uint32_t n = 0;
  if ((++n & 0xff) != 0) return;
  // Best effort: rows a failed prune leaves are removed by a later one.
  (void)db.Exec(
      "DELETE FROM `write_outcome` WHERE `created_at` < NOW() - INTERVAL 1 DAY LIMIT 1000");
}

const sql::Mapping<User>& Map() {
  static const sql::Mapping<User> m("user");
  return m;
}

// One try of a change: its outcome row and the conditional update in one transaction. The row
// goes first, so a try whose earlier twin did commit (its answer lost) stops on the key.
// LAST_INSERT_ID(expr) hands back the balance the update produced in its own answer.
Result<std::optional<uint64_t>> ChangeOnce(const sql::Db& db, std::string_view openid,
                                           int64_t amount, const std::string& id, sql::WriteTry& t,
                                           const SourceLocation& where) {
  Result<sql::Tx> tx = db.Begin(where);
  if (!tx.ok()) return tx.error();
  Result<sql::ExecResult> noted =
      tx->Exec("INSERT INTO `write_outcome` (`id`) VALUES (UNHEX(?))", {id}, where);
  if (!noted.ok()) {
    t.look = noted.Is(ErrorKind::kDuplicate);
    return noted.error();
  }
  Result<sql::ExecResult> r =
      amount > 0
          ? tx->Exec("UPDATE `user` SET `bean` = LAST_INSERT_ID(`bean` + ?) WHERE `openid` = ?",
                     {static_cast<uint64_t>(amount), openid}, where)
          : tx->Exec(
                "UPDATE `user` SET `bean` = LAST_INSERT_ID(`bean` - ?) WHERE `openid` = ? AND "
                "`bean` >= ?",
                // The magnitude of INT64_MIN does not fit in int64_t.
                {static_cast<uint64_t>(-(amount + 1)) + 1, openid,
                 static_cast<uint64_t>(-(amount + 1)) + 1},
                where);
  if (!r.ok()) return r.error();
  if (r->rows_affected == 0) return std::optional<uint64_t>();  // rolled back: nothing changed
  const uint64_t balance = r->insert_id;
  t.committing = true;
  if (Status err = tx->Commit(); !err.ok()) return err.error();
  PruneOutcomes(db);
  return std::optional<uint64_t>(balance);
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

Result<std::optional<uint64_t>> AddBeans(const sql::Db& db, std::string_view openid, int64_t amount,
                                         SourceLocation where) {
  if (amount == 0) {
    auto rows = db.Query("SELECT `bean` FROM `user` WHERE `openid` = ?", {openid}, where);
    if (!rows.ok()) return rows.error();
    if (rows->empty()) return std::optional<uint64_t>();
    uint64_t bean = 0;
    if (Status s = sql::ScanUint(rows->rows[0][0], bean); !s.ok()) return s.error();
    return std::optional<uint64_t>(bean);
  }
  // Each try is one transaction that also records a fresh id in write_outcome, so that when
  // the answer to COMMIT is lost the id tells whether the change is in.
  // The same id for every try: a try can then never apply a second time, even when an earlier
  // one whose answer was lost commits late.
  const std::string id = sql::NewWriteId();
  using Balance = std::optional<uint64_t>;
  return sql::RetryWrite<Balance>(
      [&](sql::WriteTry& t) { return ChangeOnce(db, openid, amount, id, t, where); },
      [&](Balance& out) -> Result<bool> {
        Result<sql::Rows> found = sql::QueryCommitted(
            db,
            "SELECT `bean` FROM `user` WHERE `openid` = ? AND EXISTS (SELECT 1 FROM "
            "`write_outcome` WHERE `id` = UNHEX(?))",
            {openid, id}, std::chrono::seconds(10), where);
        if (!found.ok()) return found.error();
        if (found->empty()) return false;
        uint64_t bean = 0;
        if (Status s = sql::ScanUint(found->rows[0][0], bean); !s.ok()) return s.error();
        out = bean;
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
