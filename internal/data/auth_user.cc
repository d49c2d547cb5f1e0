#include "internal/data/auth_user.h"

#include "platform/sql/record.h"
#include "platform/sql/retry.h"
#include "platform/text/form.h"

namespace varnholt::data {
namespace {

const sql::Mapping<AuthUser>& Map() {
  static const sql::Mapping<AuthUser> m("auth_user");
  return m;
}

}  // namespace

Status AuthUser::Save(const sql::Db& db, SourceLocation where) {
  return Map().Save(db, *this, where);
}

Result<int64_t> AuthUser::Count(const sql::Db& db, SourceLocation where) const {
  // The values are bound; the statement log shows them filled in, in decimal.
  return sql::Count(db, TableName(), "channel_id = ? and app_id = ? and user_id = ?",
                    {ChannelId, AppId, UserId}, where);
}

Result<bool> AuthUser::Record(const sql::Db& db, SourceLocation where) {
  // IGNORE turns only the duplicate into "no row": the three BIGINT values cannot be
  // truncated, so nothing else is silenced. The insert is idempotent, so it is tried again
  // after a conflict or a lost connection; a duplicate right after a lost answer is most
  // likely our own first try.
  return sql::RetryWrite<bool>([&](sql::WriteTry& t) -> Result<bool> {
    t.committing = true;  // one autocommit insert
    auto r =
        db.Exec("INSERT IGNORE INTO `auth_user` (`channel_id`,`app_id`,`user_id`) VALUES (?,?,?)",
                {ChannelId, AppId, UserId}, where);
    if (!r.ok()) return r.error();
    if (r->rows_affected == 0) return t.earlier_unseen;
    Id = r->insert_id;
    return true;
  });
}

text::Value AuthUser::Form(bool by_reference) const { return text::FormOf(*this, by_reference); }

}  // namespace varnholt::data
