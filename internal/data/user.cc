#include "internal/data/user.h"

#include "platform/log/redact.h"
#include "platform/sql/record.h"

namespace varnholt::data {
namespace {

const sql::Mapping<User>& Map() {
  static const sql::Mapping<User> m("user", {{"id", &User::Id},
                                             {"openid", &User::Openid},
                                             {"nickname", &User::Nickname},
                                             {"bean", &User::Bean},
                                             {"is_auth", &User::IsAuth}});
  return m;
}

}  // namespace

Status User::One(const sql::Db& db, std::source_location where) {
  static const std::string sql = Map().FirstSql("openid = ?");
  const std::string asked = Openid;
  Status s = Map().First(db, *this, sql, {asked}, where);
  Openid = asked;
  return s;
}

Status User::Save(const sql::Db& db, std::source_location where) {
  return Map().Save(db, *this, where);
}

text::Value User::Form(bool by_reference) const {
  return text::Record({{"Id", Id},
                       {"Token", log::MaskToken(Token)},
                       {"Openid", Openid},
                       {"Nickname", Nickname},
                       {"Bean", Bean},
                       {"IsAuth", IsAuth}},
                      by_reference);
}

Result<std::optional<uint64_t>> AddBeans(const sql::Db& db, std::string_view openid, int64_t amount,
                                         std::source_location where) {
  if (amount == 0) {
    auto rows = db.Query("SELECT `bean` FROM `user` WHERE `openid` = ?", {openid}, where);
    if (!rows.ok()) return rows.error();
    if (rows->empty()) return std::optional<uint64_t>();
    uint64_t bean = 0;
    if (Status s = sql::ScanUint(rows->rows[0][0], bean)) return *s;
    return std::optional<uint64_t>(bean);
  }
  // LAST_INSERT_ID(expr) hands the balance this statement produced back in the statement's own
  // answer, so the change and its result take one round trip and no transaction.
  Result<sql::ExecResult> r =
      amount > 0
          ? db.Exec("UPDATE `user` SET `bean` = LAST_INSERT_ID(`bean` + ?) WHERE `openid` = ?",
                    {static_cast<uint64_t>(amount), openid}, where)
          : db.Exec(
                "UPDATE `user` SET `bean` = LAST_INSERT_ID(`bean` - ?) WHERE `openid` = ? AND "
                "`bean` >= ?",
                // The magnitude of INT64_MIN does not fit in int64_t.
                {static_cast<uint64_t>(-(amount + 1)) + 1, openid,
                 static_cast<uint64_t>(-(amount + 1)) + 1},
                where);
  if (!r.ok()) return r.error();
  if (r->rows_affected == 0) return std::optional<uint64_t>();
  return std::optional<uint64_t>(r->insert_id);
}

Status MarkAuthenticated(const sql::Db& db, std::string_view openid, std::source_location where) {
  return db
      .Exec(
          "INSERT INTO `user` (`openid`,`nickname`,`bean`,`is_auth`) VALUES (?,'',0,1) "
          "ON DUPLICATE KEY UPDATE `is_auth` = 1",
          {openid}, where)
      .status();
}

}  // namespace varnholt::data
